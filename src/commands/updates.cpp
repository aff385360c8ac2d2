#include "commands/updates.h"

#include "updater/check.h"

namespace tarvex::commands {

rt::Task<CommandResult> check_for_updates(std::shared_ptr<updater::UpdateManager> manager) {
  std::string current = manager->check_config().running_version;
  auto check = updater::check_now(std::move(manager));
  auto phase = co_await std::move(check);
  if (!phase) co_return std::unexpected(phase.error());
  json::Value reply = json::Value::object();
  reply.add("current_version", current);
  reply.add("phase", updater::to_json(*phase));
  co_return reply;
}

rt::Task<CommandResult> get_update_status(std::shared_ptr<updater::UpdateManager> manager) {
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
  co_return json::Value(nullptr);
}

std::expected<std::optional<std::uint32_t>, std::string> read_postpone_hours(const json::Value& args) {
  const json::Value* hours = args.is_object() ? args.find("hours") : nullptr;
  if (!hours) return std::nullopt;
  auto read = json::decode<std::optional<std::uint32_t>>(*hours);
  if (!read) return std::unexpected("invalid args `hours` for command `postpone_update`: " + read.error().to_string());
  return *read;
}

CommandResult postpone_update(updater::UpdateManager& manager, const json::Value& args) {
  auto hours = read_postpone_hours(args);
  if (!hours) return std::unexpected(hours.error());
  return json::Value(manager.postpone(hours->value_or(updater::DEFAULT_POSTPONE_HOURS)));
}

}  // namespace tarvex::commands
