#pragma once
// The command table: the one entry point the shell calls for every command
// of the page. It matches the name, reads the arguments, and runs the body
// either at once on the calling (event-loop) thread or as a task of the
// async runtime, answering the call exactly once.
//
// An inline body must never wait for the network or a timer; whatever
// touches the network, walks folders or reads replay files is a task.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/json.h"
#include "platform/runtime.h"
#include "platform/shell.h"

namespace tarvex {
class AppState;
class SettingsService;
namespace ledger {
class Ledger;
}
namespace tarvex_api {
class ServiceApi;
}
}  // namespace tarvex

namespace tarvex::commands {

// A body's answer: the reply as JSON, or the error text the page shows.
using Outcome = std::expected<json::Value, std::string>;

// Pieces of the program that commands call but that live elsewhere, handed
// in by the start-up step. An empty hook means that piece is not part of
// this build; the commands that rely on it say what they do without it.
struct Hooks {
  // Recomputes the owner-toon filter for a replay folder: stores the limit
  // record in the shared state and emits `watcher-status-changed` when it
  // changed.
  std::function<void(platform::Shell&, const std::filesystem::path&)> refresh_owner_toon_filter;
  // The pools tasks and their blocking work run on; the process runtime's
  // when none is given.
  std::optional<rt::PoolExecutor> tasks;
  std::optional<rt::PoolExecutor> blocking;
};

// What every body receives: the application handle and the hooks. Cheap to
// copy; a task keeps its own copy.
struct Context {
  platform::Shell* shell = nullptr;
  std::shared_ptr<const Hooks> hooks;

  rt::PoolExecutor tasks() const;
  rt::PoolExecutor blocking() const;

  // The registered shared objects; registered at start-up before the page
  // can call anything, so none of them is missing for a call of the page.
  std::shared_ptr<AppState> app_state() const;
  std::shared_ptr<SettingsService> settings() const;
  std::shared_ptr<ledger::Ledger> ledger() const;
  std::shared_ptr<tarvex_api::ServiceApi> service() const;
};

enum class Runs { Inline, Task };

struct CommandInfo {
  std::string_view name;
  Runs runs;
};

// The commands this build answers, in the front end's order.
std::span<const CommandInfo> registered_commands();

// The handler to register with the shell.
platform::InvokeHandler invoke_handler(Hooks hooks = {});

}  // namespace tarvex::commands
