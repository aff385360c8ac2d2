/*
 * Implements the update commands on top of the update manager: a check, the status, installing
 * with a restart, and postponing. The plain functions take the manager and give their reply as
 * JSON or as an error text. The *_command wrappers look up the manager, and for install also the
 * self-updater, in the shell's state, and fail with one shared text when either is missing.
 */
#include "commands/updates.h"

#include "settings.h"
#include "updater/check.h"
#include "updater/self_updater.h"

namespace tarvex::commands {

rt::Task<CommandResult> check_for_updates(std::shared_ptr<updater::UpdateManager> manager) {
  // The running version is read before the manager is moved into check_now; after the move this
  // pointer is empty.
  std::string current = manager->check_config().running_version;
  auto check = updater::check_now(std::move(manager));
  auto phase = co_await std::move(check);
  // A failed check passes its error text on unchanged.
  if (!phase) co_return std::unexpected(phase.error());
  json::Value reply = json::Value::object();
  reply.add("current_version", current);
  reply.add("phase", updater::to_json(*phase));
  co_return reply;
}

rt::Task<CommandResult> get_update_status(std::shared_ptr<updater::UpdateManager> manager) {
  // Only a ready update probes for the running game; the install gate is worked out from that
  // probe, and any other status is returned as it stands.
  if (manager->status().is_ready()) {
    auto probe = manager->probe_game_running();
    bool game = co_await std::move(probe);
    co_return updater::to_json(manager->evaluate_install_gate(game));
  }
  co_return updater::to_json(manager->status());
}

rt::Task<CommandResult> install_update_now(std::shared_ptr<updater::UpdateManager> manager,
                                           std::shared_ptr<const updater::SelfUpdater> self_updater,
                                           updater::InstallHooks hooks) {
  auto install = updater::install_update_now(std::move(manager), std::move(self_updater), std::move(hooks));
  auto done = co_await std::move(install);
  if (!done) co_return std::unexpected(done.error());
  // Reached only if the install returns without restarting the process; the reply is then null.
  co_return json::Value(nullptr);
}

CommandResult postpone_update(updater::UpdateManager& manager, const json::Value& args) {
  // Reads the hours from the raw arguments itself, so a bad value becomes this call's error text.
  auto hours = read_hours_arg("postpone_update", args);
  if (!hours) return std::unexpected(hours.error());
  return json::Value(manager.postpone(hours->hours));
}

namespace {
// One text for every case where the manager, or for install the self-updater, is not registered
// with the shell.
constexpr const char* kNoUpdater = "The updater is not available";
}  // namespace

rt::Task<Outcome> check_for_updates_command(Context ctx, NoArgs) {
  auto manager = ctx.shell->state().get<updater::UpdateManager>();
  if (!manager) co_return std::unexpected(kNoUpdater);
  auto job = check_for_updates(std::move(manager));
  co_return co_await std::move(job);
}

rt::Task<Outcome> get_update_status_command(Context ctx, NoArgs) {
  auto manager = ctx.shell->state().get<updater::UpdateManager>();
  if (!manager) co_return std::unexpected(kNoUpdater);
  auto job = get_update_status(std::move(manager));
  co_return co_await std::move(job);
}

rt::Task<Outcome> install_update_now_command(Context ctx, NoArgs) {
  auto manager = ctx.shell->state().get<updater::UpdateManager>();
  auto self_updater = ctx.shell->state().get<updater::SelfUpdater>();
  if (!manager || !self_updater) co_return std::unexpected(kNoUpdater);
  // The hooks capture the raw shell pointer, so they assume the shell outlives the install.
  platform::Shell* shell = ctx.shell;
  auto settings = ctx.settings();
  updater::InstallHooks hooks{
      .notifications_enabled = [settings] { return settings && settings->get().desktop_notifications; },
      .notify = [shell](std::string_view title, std::string_view body) { shell->notify(title, body); },
      .restart = [shell](std::function<void(std::string)> failed) { shell->restart_app(std::move(failed)); },
  };
  auto job = commands::install_update_now(std::move(manager), std::move(self_updater), std::move(hooks));
  co_return co_await std::move(job);
}

Outcome postpone_update_command(const Context& ctx, HoursArg arg) {
  auto manager = ctx.shell->state().get<updater::UpdateManager>();
  if (!manager) return std::unexpected(kNoUpdater);
  return json::Value(manager->postpone(arg.hours));
}

}  // namespace tarvex::commands
