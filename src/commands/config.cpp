#include "commands/config.h"

#include "ledger/ledger.h"
#include "settings.h"
#include "state.h"
#include "watcher/folder_watcher.h"

namespace tarvex::commands {

namespace {
constexpr const char* kNoSettings = "Settings are not loaded";
constexpr const char* kNoLedger = "The upload history is not available";
constexpr const char* kNoState = "The application is not ready";
}  // namespace

Outcome get_config(const Context& ctx, NoArgs) {
  auto settings = ctx.settings();
  if (!settings) return std::unexpected(kNoSettings);
  return to_json(settings->get());
}

Outcome set_config(const Context& ctx, ConfigArg arg) {
  auto settings = ctx.settings();
  if (!settings) return std::unexpected(kNoSettings);
  // The update normalises the account selection, saves the store, brings
  // launch at login in line, publishes and emits `config-changed` itself.
  if (auto done = settings->update(std::move(arg.config)); !done) return std::unexpected(done.error());
  return json::Value(nullptr);
}

Outcome get_default_replay_directory(const Context&, NoArgs) {
  auto folder = default_replay_directory();
  if (!folder) return std::unexpected(folder.error());
  return json::Value(std::move(*folder));
}

Outcome get_upload_history(const Context& ctx, QueryArg arg) {
  auto ledger = ctx.ledger();
  if (!ledger) return std::unexpected(kNoLedger);
  // The search goes on as given; the page trims what the user typed.
  auto page = ledger->history_page(arg.query);
  if (!page) return std::unexpected(page.error());
  return to_json(*page);
}

Outcome get_upload_stats(const Context& ctx, NoArgs) {
  auto ledger = ctx.ledger();
  if (!ledger) return std::unexpected(kNoLedger);
  auto stats = ledger->stats();
  if (!stats) return std::unexpected(stats.error());
  return to_json(*stats);
}

Outcome get_active_lobby(const Context& ctx, NoArgs) {
  auto state = ctx.app_state();
  if (!state) return std::unexpected(kNoState);
  // A copy taken under the lock: later changes of the lobby do not reach it.
  return json::Value(state->active_lobby.get());
}

Outcome get_watcher_status(const Context& ctx, NoArgs) {
  auto host = ctx.shell->state().get<watcher::WatcherHost>();
  if (!host) return std::unexpected(kNoState);
  return to_json(watcher::current_status(*host));
}

}  // namespace tarvex::commands
