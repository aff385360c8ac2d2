#pragma once
// Installing the pending update at once, whatever the install gate says:
// take it out of the slot, tell the user, hand the package to the
// self-updater and restart the program.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/runtime.h"
#include "updater/manager.h"
#include "updater/self_updater.h"

namespace tarvex::updater {

inline constexpr std::string_view NOTHING_PENDING_TEXT = "No downloaded update is waiting to be installed";
inline constexpr std::string_view UPDATE_NOTIFICATION_TITLE = "TARVEX Replay Uploader";
std::string update_notification_body(std::string_view version);

struct InstallHooks {
  // The `desktop_notifications` setting, read at the moment of the install.
  std::function<bool()> notifications_enabled;
  std::function<void(std::string_view title, std::string_view body)> notify;
  // The shell's restart: replaces the process and never comes back, or calls
  // the callback with the reason it could not.
  std::function<void(std::function<void(std::string)> failed)> restart;
};

// On success the program restarts and this never completes; otherwise the
// error text, which is also left in the update status.
rt::Task<std::expected<void, std::string>> install_update_now(std::shared_ptr<UpdateManager> manager,
                                                              std::shared_ptr<const SelfUpdater> self_updater,
                                                              InstallHooks hooks);

}  // namespace tarvex::updater
