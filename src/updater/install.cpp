/*
 * Installs a pending update and hands over to the shell for the restart. `install_update_now`
 * takes the pending update from the manager, marks the status installing, may notify the user, and
 * passes the update to the SelfUpdater; if that fails, the update is put back and the error
 * recorded. After a successful install it calls hooks.restart and waits for a failure reply. Every
 * path past a successful install records an error naming why the restart did not happen.
 */
#include "updater/install.h"

#include <fmt/format.h>

#include "logging.h"

namespace tarvex::updater {

namespace {

// Answers the waiting install once: with the restart's failure text, or (when
// the shell drops the callback unanswered) with none.
struct RestartFailed {
  std::shared_ptr<rt::ReplySender<std::string>> sender;
  void operator()(std::string reason) const { sender->send(std::move(reason)); }
};

}  // namespace

std::string update_notification_body(std::string_view version) {
  return fmt::format("Updating to v{}. The uploader will restart automatically.", version);
}

rt::Task<std::expected<void, std::string>> install_update_now(std::shared_ptr<UpdateManager> manager,
                                                              std::shared_ptr<const SelfUpdater> self_updater,
                                                              InstallHooks hooks) {
  // The postponement is reset to 0 whether or not an update turns out to be pending.
  manager->postponed_until_ms.exchange(0);
  auto take = manager->take_pending();
  std::optional<PendingUpdate> update = co_await std::move(take);
  // With nothing pending, the status is left untouched.
  if (!update) co_return std::unexpected(std::string(NOTHING_PENDING_TEXT));

  manager->set_status(UpdatePhase::installing(update->version));
  // Notifying needs both hooks and notifications_enabled returning true.
  if (hooks.notify && hooks.notifications_enabled && hooks.notifications_enabled())
    hooks.notify(UPDATE_NOTIFICATION_TITLE, update_notification_body(update->version));
  TLOG_INFO("updater", "Installing update v{}", update->version);

  std::expected<void, std::string> installed =
      self_updater ? self_updater->install(*update)
                   : std::unexpected(std::string("No self-updater is configured"));
  if (!installed) {
    // The update is put back so a later install can try it again.
    auto put = manager->put_pending(std::move(*update));
    co_await std::move(put);
    manager->set_status(UpdatePhase::error(installed.error()));
    co_return std::unexpected(installed.error());
  }

  // The new program is in place; from here only the restart is left. When
  // it cannot happen the status must not stay "installing".
  std::string failure = "Restarting is not supported here";
  if (hooks.restart) {
    auto reply = rt::make_reply<std::string>();
    hooks.restart(RestartFailed{std::make_shared<rt::ReplySender<std::string>>(std::move(reply.first))});
    auto wait = reply.second.wait();
    std::optional<std::string> reason = co_await std::move(wait);
    // An empty reply means the callback was dropped without being called.
    failure = reason.value_or("the shell gave up the restart");
  }
  std::string message = fmt::format("Update v{} was installed but the restart failed: {}", update->version, failure);
  TLOG_ERROR("updater", "{}", message);
  manager->set_status(UpdatePhase::error(message));
  co_return std::unexpected(message);
}

}  // namespace tarvex::updater
