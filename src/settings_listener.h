#pragma once
// The task that follows saved settings: a new replay folder restarts the
// folder watcher and the lobby poller, a new account selection refreshes the
// owner-toon filter and the watcher status, and either starts a scan of the
// folder. Changes to the other settings do nothing here.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime.h"
#include "settings.h"

namespace tarvex {

// What the listener drives; filled by the start-up step, by fakes in tests.
struct SettingsListenerHost {
  std::function<void(const std::filesystem::path& folder)> refresh_owner_toon_filter;
  // The folder is gone: the account-folder limit record no longer applies.
  std::function<void()> clear_toon_limit;
  std::function<void(std::optional<std::filesystem::path> folder)> restart_folder_watcher;
  std::function<void()> restart_lobby_poller;
  // Builds the watcher status and emits `watcher-status-changed`.
  std::function<void()> emit_watcher_status;
  // Starts a scan of the folder (as text) and waits for the start.
  std::function<rt::Task<void>(std::string folder)> start_scan;
};

// Equal when both are absent or both name the same components: a trailing
// or doubled separator makes no difference.
bool same_folder(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b);
// Equal when both are absent or hold the same texts in the same order.
bool same_selection(const std::optional<std::vector<std::string>>& a, const std::optional<std::vector<std::string>>& b);

// Runs until the settings channel closes. `first` is the subscription's
// value taken (and marked seen) when the caller subscribed, not when the
// task first runs: a change saved in between is then still a change.
rt::Task<void> settings_listener(rt::WatchReceiver<Settings> subscription, Settings first, SettingsListenerHost host);

}  // namespace tarvex
