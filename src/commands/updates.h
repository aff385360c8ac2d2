#pragma once
// The four update commands, as plain functions the command table calls:
// each takes what it needs and gives its reply as JSON or its error text.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "commands/table.h"
#include "json/json.h"
#include "platform/runtime.h"
#include "updater/install.h"
#include "updater/manager.h"
#include "commands/arguments.h"

namespace tarvex::commands {

using CommandResult = std::expected<json::Value, std::string>;

// Task: one update check; replies {current_version, phase}.
rt::Task<CommandResult> check_for_updates(std::shared_ptr<updater::UpdateManager> manager);

// Task: the update status; a ready one with its wait reason worked out now
// (the game probe runs on the blocking pool). Nothing is stored or emitted.
rt::Task<CommandResult> get_update_status(std::shared_ptr<updater::UpdateManager> manager);

// Task: installs the pending update and restarts; only failures reply.
rt::Task<CommandResult> install_update_now(std::shared_ptr<updater::UpdateManager> manager,
                                           std::shared_ptr<const updater::SelfUpdater> self_updater,
                                           updater::InstallHooks hooks);

// Inline: postpones by `hours` (24 when none); replies the postponed-until
// time in Unix ms.
CommandResult postpone_update(updater::UpdateManager& manager, const json::Value& args);

// The same four as table entries: they find the update manager and the
// self-updater registered with the shell.
rt::Task<Outcome> check_for_updates_command(Context ctx, NoArgs);
rt::Task<Outcome> get_update_status_command(Context ctx, NoArgs);
rt::Task<Outcome> install_update_now_command(Context ctx, NoArgs);
Outcome postpone_update_command(const Context& ctx, HoursArg arg);

}  // namespace tarvex::commands
