/*
 * Maps each page command name to a body and runs it, either at once on the calling thread or as a
 * task spawned on the task pool. invoke_handler puts the hooks into one shared object, finds the
 * command by its exact name, and gives it a Context made from the invocation's shell and those
 * hooks. Each entry reads its arguments first and rejects the call on a bad one. Otherwise the
 * body's Outcome becomes a resolve or a reject, and an exception thrown by the body is logged and
 * turned into a reject. The entries are built once in a function-local static, and
 * registered_commands copies their names and modes once.
 */
#include "commands/table.h"

#include <exception>
#include <vector>

#include <fmt/format.h>

#include "app.h"
#include "commands/account.h"
#include "commands/arguments.h"
#include "commands/config.h"
#include "commands/folders.h"
#include "commands/history.h"
#include "commands/lobby.h"
#include "commands/scan.h"
#include "commands/toon_folders.h"
#include "commands/updates.h"
#include "commands/uploads.h"
#include "logging.h"
#include "settings.h"
#include "state.h"

namespace tarvex::commands {

// A hook's pool takes precedence; with no hooks object, or a hook left empty, the process
// runtime's pool is used. blocking() follows the same rule.
rt::PoolExecutor Context::tasks() const { return hooks && hooks->tasks ? *hooks->tasks : rt::runtime().executor(); }
rt::PoolExecutor Context::blocking() const {
  return hooks && hooks->blocking ? *hooks->blocking : rt::runtime().blocking_executor();
}

// Looked up in the shell's state on every call and not cached, so each call sees what is
// registered at that moment.
std::shared_ptr<AppState> Context::app_state() const { return shell->state().get<AppState>(); }
std::shared_ptr<SettingsService> Context::settings() const { return shell->state().get<SettingsService>(); }

// The ledger and the service client are the ones the start-up step built and
// registered with its services; the upload pipeline holds the same objects.
std::shared_ptr<ledger::Ledger> Context::ledger() const {
  // Null when no AppServices is registered; service() follows the same rule.
  auto services = shell->state().get<AppServices>();
  return services ? services->ledger : nullptr;
}
std::shared_ptr<tarvex_api::ServiceApi> Context::service() const {
  auto services = shell->state().get<AppServices>();
  return services ? services->api : nullptr;
}

namespace {

// Plain function pointers, so the lambdas below capture only a pointer and the reader, and the
// entries can sit in a static table.
template <class Args>
using InlineBody = Outcome (*)(const Context&, Args);
template <class Args>
using TaskBody = rt::Task<Outcome> (*)(Context, Args);

struct Command {
  CommandInfo info;
  std::function<void(const Context&, platform::Invocation&)> run;
};

// Turns an Outcome into exactly one reply: the value resolves the call, and the error text rejects
// it.
void answer(const platform::Reply& reply, const Outcome& outcome) {
  if (outcome) reply.resolve(*outcome);
  else reply.reject(outcome.error());
}

template <class Args>
Command inline_command(std::string_view name, ArgsReader<Args> read, InlineBody<Args> body) {
  return {{name, Runs::Inline}, [read, body](const Context& ctx, platform::Invocation& inv) {
            // Arguments are read before the body, so a bad one rejects the call and the body never
            // runs.
            auto args = read(inv.command, inv.args);
            if (!args) return inv.reply.reject(std::move(args.error()));
            // An exception from the body is logged and the call is rejected with the same text, so
            // the page always gets an answer.
            try {
              answer(inv.reply, body(ctx, std::move(*args)));
            } catch (const std::exception& e) {
              TLOG_ERROR("commands", "Command {} failed: {}", inv.command, e.what());
              inv.reply.reject(fmt::format("Command {} failed: {}", inv.command, e.what()));
            }
          }};
}

// The arguments are read inside the task too: a bad one rejects the call
// from there, before the body runs.
template <class Args>
rt::Task<void> run_task(Context ctx, platform::Invocation inv, ArgsReader<Args> read, TaskBody<Args> body) {
  // Reading happens inside the task, so a bad argument is rejected from the pool thread and not
  // from the caller's thread.
  auto args = read(inv.command, inv.args);
  if (!args) {
    inv.reply.reject(std::move(args.error()));
    co_return;
  }
  try {
    auto job = body(ctx, std::move(*args));
    // The await is inside the try, so an exception thrown while the job runs, and not only when it
    // is created, is logged and rejected.
    Outcome outcome = co_await std::move(job);
    answer(inv.reply, outcome);
  } catch (const std::exception& e) {
    TLOG_ERROR("commands", "Command {} failed: {}", inv.command, e.what());
    inv.reply.reject(fmt::format("Command {} failed: {}", inv.command, e.what()));
  }
}

template <class Args>
Command task_command(std::string_view name, ArgsReader<Args> read, TaskBody<Args> body) {
  return {{name, Runs::Task}, [read, body](const Context& ctx, platform::Invocation& inv) {
            // The name is built before the invocation is moved into the task, because the move
            // empties inv.command.
            std::string task_name = "command " + inv.command;
            // The Context is copied into the task, which keeps the shared hooks alive for as long
            // as it runs; the caller returns right after spawning.
            rt::spawn(ctx.tasks(), run_task<Args>(ctx, std::move(inv), read, body), std::move(task_name));
          }};
}

// In the front end's order: every command of the page.
const std::vector<Command>& table() {
  // Built on the first call; initialization of a function-local static happens once, even with
  // concurrent first calls.
  static const std::vector<Command> commands = {
      inline_command<NoArgs>("get_config", read_no_args, get_config),
      inline_command<ConfigArg>("set_config", read_config_arg, set_config),
      inline_command<NoArgs>("get_default_replay_directory", read_no_args, get_default_replay_directory),
      task_command<PathArg>("validate_directory", read_path_arg, validate_directory),
      inline_command<NoArgs>("open_logs_folder", read_no_args, open_logs_folder),
      inline_command<NoArgs>("open_replay_folder", read_no_args, open_replay_folder),
      inline_command<NoArgs>("get_watcher_status", read_no_args, get_watcher_status),
      inline_command<QueryArg>("get_upload_history", read_query_arg, get_upload_history),
      inline_command<NoArgs>("get_upload_stats", read_no_args, get_upload_stats),
      inline_command<NoArgs>("clear_upload_history", read_no_args, clear_upload_history),
      task_command<NoArgs>("retry_failed_uploads", read_no_args, retry_failed_uploads),
      task_command<FilePathArg>("manual_upload", read_file_path_arg, manual_upload),
      task_command<PathsArg>("upload_paths", read_paths_arg, upload_paths),
      task_command<DirectoryPathArg>("scan_directory", read_directory_path_arg, scan_directory),
      inline_command<NoArgs>("cancel_scan", read_no_args, cancel_scan_command),
      task_command<NoArgs>("check_for_updates", read_no_args, check_for_updates_command),
      task_command<NoArgs>("get_update_status", read_no_args, get_update_status_command),
      task_command<NoArgs>("install_update_now", read_no_args, install_update_now_command),
      inline_command<HoursArg>("postpone_update", read_hours_arg, postpone_update_command),
      inline_command<NoArgs>("get_active_lobby", read_no_args, get_active_lobby),
      task_command<OptionalFilePathArg>("scout_recent_replay", read_optional_file_path_arg, scout_recent_replay),
      task_command<NoArgs>("retry_active_lobby", read_no_args, retry_active_lobby),
      task_command<NoArgs>("get_account_status", read_no_args, get_account_status),
      task_command<NoArgs>("start_account_pairing", read_no_args, start_account_pairing),
      task_command<NoArgs>("unpair_account", read_no_args, unpair_account),
      task_command<DirectoryPathArg>("list_local_toon_folders", read_directory_path_arg, list_local_toon_folders),
  };
  return commands;
}

}  // namespace

std::span<const CommandInfo> registered_commands() {
  // Copied from the table once, so the span returned stays valid for the rest of the program.
  static const std::vector<CommandInfo> infos = [] {
    std::vector<CommandInfo> out;
    for (const auto& c : table()) out.push_back(c.info);
    return out;
  }();
  return infos;
}

platform::InvokeHandler invoke_handler(Hooks hooks) {
  // One shared, read-only copy of the hooks for every call; each Context, and so each running
  // task, holds a reference to it.
  auto shared = std::make_shared<const Hooks>(std::move(hooks));
  return [shared](platform::Invocation& inv) {
    // Names match exactly, byte for byte.
    const Command* found = nullptr;
    // The loop does not stop at a match, so with two entries of one name the later one would be
    // chosen.
    for (const auto& c : table())
      if (c.info.name == inv.command) found = &c;
    // An unknown name returns false and leaves the reply untouched.
    if (!found) return false;
    // A known command with no shell is still answered, by a reject, and counts as handled.
    if (!inv.shell) {
      inv.reply.reject("The application is not ready");
      return true;
    }
    found->run(Context{inv.shell, shared}, inv);
    return true;
  };
}

}  // namespace tarvex::commands
