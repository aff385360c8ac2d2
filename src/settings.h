#pragma once
// The user's settings: the record, its JSON form on the command interface,
// its keys in the settings store (`settings.json`, shared with the cached
// cutoff policy, whose key this module never touches), and the service that
// loads them once, hands out snapshots and publishes every update to its
// listeners through a watch channel.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "platform/autostart.h"
#include "platform/runtime.h"

namespace tarvex {

inline constexpr std::string_view SETTINGS_STORE_FILE = "settings.json";

struct Settings {
  std::optional<std::string> replay_directory;
  bool launch_on_startup = false;
  bool desktop_notifications = true;
  bool run_in_background = true;
  bool auto_open_lobby_scout = true;
  bool lobby_scout_enabled = false;
  bool lobby_scout_notice_dismissed = false;
  bool upgraded_from_v03_lobby_scout = false;
  std::optional<std::vector<std::string>> selected_owner_toons;

  // The command interface's reader (`set_config`): launch_on_startup,
  // desktop_notifications and run_in_background are required, the rest
  // default as above; unknown keys are ignored, repeated keys fail; a
  // folder holding a NUL is refused.
  static json::Result<Settings> from_json(const json::Value& v);
  friend bool operator==(const Settings&, const Settings&) = default;
};
// `replay_directory` as string or null, the seven flags, then
// `selected_owner_toons` only when there is a selection.
json::Value to_json(const Settings& s);

// A game account identifier: at most 32 bytes, four parts joined by "-": a
// region digit 1 to 5, "Hero" in exactly this case, and two runs of ASCII
// digits ("1-Hero-1-12345").
bool looks_like_toon_handle(std::string_view text);

// Trims each entry, keeps valid toon handles only and drops repeats (compared
// with ASCII letters in lower case), keeping order and letter case. None stays
// none; a list that loses every entry becomes empty, not none.
std::optional<std::vector<std::string>> normalize_owner_toons(const std::optional<std::vector<std::string>>& list);

// Adds each entry, trimmed and with ASCII letters in lower case, to `out`;
// blank entries are skipped, nothing else is checked.
void owner_toon_set(const std::vector<std::string>& list, std::set<std::string>& out);

// How replay folders are found on this machine: the discovery of the default
// folder (documents folder, Wine prefixes) and the resolution of a configured
// Wine prefix to its accounts folder. The watcher's discovery is in place from
// the start; a test may put its own in, and a member left empty means that
// discovery finds nothing or that a configured folder is taken as it is.
struct ReplayFolderLocator {
  std::function<std::optional<std::filesystem::path>()> discover;
  std::function<std::filesystem::path(const std::string& trimmed_folder)> resolve;
};
// The watcher's discovery and resolution.
ReplayFolderLocator system_replay_folder_locator();
void set_replay_folder_locator(ReplayFolderLocator locator);

// The configured folder (trimmed, resolved) when one is set and not blank,
// otherwise the discovered one, which may be none.
std::optional<std::filesystem::path> effective_replay_directory(const Settings& settings);
// A path as the system takes it ends at its first NUL, so a text holding one
// names some other path than the one it shows. The readers of path texts
// (the folder in Settings, the commands' path arguments) refuse it with
// this error; none for any other value.
std::optional<json::Error> nul_in_path_text(const json::Value& v);
// The discovered folder as text (invalid UTF-8 becomes U+FFFD), or "Could not
// determine default replay directory".
std::expected<std::string, std::string> default_replay_directory();

// What the settings service needs of the running application.
struct SettingsHost {
  // The data folder that holds `settings.json`.
  std::filesystem::path app_data_dir;
  // Launch at login; none leaves it alone.
  std::shared_ptr<platform::LaunchAtLogin> launch_at_login;
  // Restarts, keeps or stops the live lobby poller after an update.
  std::function<void()> restart_lobby_poller;
  // Emits a front-end event (`config-changed`); failures are the host's.
  std::function<void(std::string_view event, const json::Value& payload)> emit;
};

class SettingsService {
 public:
  // Reads the settings from the store (defaults when it cannot be opened,
  // with a warning), migrating the settings of an older version once.
  static std::shared_ptr<SettingsService> load(SettingsHost host);

  // A snapshot of the current settings.
  Settings get() const { return channel_.borrow(); }
  // A listener's side of the watch channel: woken on every update.
  rt::WatchReceiver<Settings> subscribe() const { return channel_.subscribe(); }

  // Normalises the account selection, writes all nine keys and saves the
  // store, brings launch at login in line, publishes the record, restarts
  // the lobby poller and emits `config-changed`. On a store failure the
  // error text is returned and nothing is published.
  std::expected<void, std::string> update(Settings settings);

  // Closes the watch channel: listeners end.
  void close() { channel_.close(); }

  SettingsService(SettingsHost host, Settings initial);

 private:
  SettingsHost host_;
  std::mutex update_mutex_;  // one update at a time, so store and channel agree
  rt::WatchSender<Settings> channel_;
};

}  // namespace tarvex
