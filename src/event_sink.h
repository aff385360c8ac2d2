#pragma once
// The two callbacks that let long-lived services reach the front end and the
// settings without holding the shell: the event sink, which also turns the
// pipeline's internal signals into a fresh watcher status, and the
// owner-toon provider, which tells the service client which game accounts
// belong to this installation.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "json/json.h"
#include "platform/shell.h"

namespace tarvex {

// Thread-safe; never fails towards its caller.
using EventSink = std::function<void(std::string_view name, const json::Value& payload)>;

// What the sink needs besides the shell. An empty hook means the subsystem
// behind it is not part of this build yet; the sink then drops what needs it.
struct EventSinkHooks {
  // The current watcher status, built at the moment of the call.
  std::function<json::Value()> current_watcher_status;
  // Starts one update check in the background without waiting for it.
  std::function<void()> start_update_check;
};

inline constexpr std::string_view WATCHER_STATUS_EVENT = "watcher-status-changed";

void emit_app_event(platform::Shell& shell, const EventSinkHooks& hooks, std::string_view name,
                    const json::Value& payload);
EventSink make_event_sink(platform::Shell& shell, EventSinkHooks hooks);

// The most account folders reported when the user has selected none.
inline constexpr std::size_t AUTO_OWNER_TOONS_MAX = 10;

struct OwnerToonSources {
  // From a snapshot of the settings: the effective replay folder, and the
  // user's selection (none when the user never made one).
  std::function<std::optional<std::filesystem::path>()> effective_replay_directory;
  std::function<std::optional<std::vector<std::string>>()> selected_owner_toons;
  // Distinct lower-case toon handles of the account folders under a folder.
  std::function<std::vector<std::string>(const std::filesystem::path&)> toon_handles_under;
};

using OwnerToonProviderFn = std::function<std::vector<std::string>()>;

std::vector<std::string> owner_toon_provider(const OwnerToonSources& sources);
OwnerToonProviderFn make_owner_toon_provider(OwnerToonSources sources);

// Inserts each text, ASCII letters lower-cased and nothing trimmed.
void owner_toon_lookup_set(const std::vector<std::string>& texts, std::unordered_set<std::string>& set);
// The listed handles whose ASCII-lower-cased form is in the set, unchanged
// and in listed order.
std::vector<std::string> retain_selected_toons(const std::vector<std::string>& handles,
                                               const std::unordered_set<std::string>& set);

}  // namespace tarvex
