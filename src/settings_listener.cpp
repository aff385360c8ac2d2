/*
 * Follows the settings watch channel and reacts only to changes in the effective replay folder or
 * the account selection. The previous values are kept as task-local state and compared after each
 * wake-up. A change then drives the host's hooks in a fixed order: the filter or limit first, then
 * the watcher and poller restarts, the status emit and finally the scan.
 */
#include "settings_listener.h"

#include <system_error>

#include "logging.h"
#include "records.h"
#include "unicode.h"

namespace tarvex {

namespace fs = std::filesystem;

namespace {

// Formats the message only when Info is enabled for this target, so skipped logs cost no
// formatting.
#define LISTENER_INFO(...)                                                                 \
  do {                                                                                     \
    if (::tarvex::logging::enabled(::tarvex::logging::Level::Info, "tarvex_uploader_lib")) \
      ::tarvex::logging::log(::tarvex::logging::Level::Info, "tarvex_uploader_lib",        \
                             ::fmt::format(__VA_ARGS__));                                  \
  } while (0)

// Empty components are dropped: iterating "a/b/" yields "a", "b" and an empty name, so it compares
// equal to "a/b".
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p)
    if (!part.empty()) out.push_back(part.string());
  return out;
}

std::string folder_debug(const std::optional<fs::path>& folder) {
  return debug_optional(folder ? std::optional<std::string>(folder->string()) : std::nullopt);
}

// The error_code overload makes an unreadable path count as not a directory instead of throwing.
bool existing_directory(const std::optional<fs::path>& folder) {
  std::error_code ec;
  return folder && fs::is_directory(*folder, ec);
}

}  // namespace

bool same_folder(const std::optional<fs::path>& a, const std::optional<fs::path>& b) {
  if (!a || !b) return !a && !b;
  return components(*a) == components(*b);
}

bool same_selection(const std::optional<std::vector<std::string>>& a,
                    const std::optional<std::vector<std::string>>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

rt::Task<void> settings_listener(rt::WatchReceiver<Settings> subscription, Settings first, SettingsListenerHost host) {
  std::optional<fs::path> folder = effective_replay_directory(first);
  std::optional<std::vector<std::string>> toons = first.selected_owner_toons;

  for (;;) {
    auto next = subscription.changed();
    // A false result means the channel closed, which ends the task.
    if (!co_await std::move(next)) co_return;
    Settings now = subscription.borrow_and_update();
    // Recomputed on every wake-up with the current locator, so a discovered folder can change even
    // when the saved settings do not.
    std::optional<fs::path> new_folder = effective_replay_directory(now);
    std::optional<std::vector<std::string>> new_toons = now.selected_owner_toons;

    const bool folder_changed = !same_folder(folder, new_folder);
    const bool toons_changed = !same_selection(toons, new_toons);
    if (!folder_changed && !toons_changed) continue;

    if (folder_changed) {
      LISTENER_INFO("Replay folder changed: {} -> {}", folder_debug(folder), folder_debug(new_folder));
      folder = new_folder;
      // A folder that exists refreshes the filter; a missing one clears the limit record instead.
      if (existing_directory(folder)) {
        if (host.refresh_owner_toon_filter) host.refresh_owner_toon_filter(*folder);
      } else if (host.clear_toon_limit) {
        host.clear_toon_limit();
      }
      if (host.restart_folder_watcher) host.restart_folder_watcher(folder);
      if (host.restart_lobby_poller) host.restart_lobby_poller();
    }
    if (toons_changed) {
      LISTENER_INFO("Selected HotS account folders updated: {}", debug_optional_list(new_toons));
      toons = new_toons;
      if (existing_directory(new_folder) && host.refresh_owner_toon_filter) host.refresh_owner_toon_filter(*new_folder);
      if (host.emit_watcher_status) host.emit_watcher_status();
    }
    // The scan is awaited before the next change is taken, so changes saved meanwhile merge into
    // one later wake-up.
    if (existing_directory(new_folder) && host.start_scan) {
      auto scan = host.start_scan(unicode::to_valid_utf8(new_folder->native()));
      co_await std::move(scan);
    }
  }
}

}  // namespace tarvex
