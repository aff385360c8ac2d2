/*
 * Implements the two bulk history commands. clear_upload_history runs inline: it stops any scan,
 * empties the ledger, tells the page and spawns a background rescan when the configured folder
 * exists. retry_failed_uploads is a task that lifts the quota block and install marks, drops the
 * failed rows, announces the change and awaits start_scan, replying with its count of found files.
 */
#include "commands/history.h"

#include "commands/events.h"
#include "commands/scan.h"
#include "ledger/ledger.h"
#include "logging.h"
#include "pipeline.h"
#include "settings.h"
#include "state.h"
#include "watcher/discovery.h"
#include "watcher/folder_watcher.h"

namespace tarvex::commands {

namespace {

constexpr const char* kNoLedger = "The upload history is not available";

// With no watcher host registered, the status is built from empty sources, so the event still
// carries a payload.
json::Value watcher_status(platform::Shell& shell) {
  if (auto host = shell.state().get<watcher::WatcherHost>()) return to_json(watcher::current_status(*host));
  return to_json(watcher::current_status(watcher::StatusSources{}));
}

}  // namespace

Outcome clear_upload_history(const Context& ctx, NoArgs) {
  auto ledger = ctx.ledger();
  if (!ledger) return std::unexpected(kNoLedger);
  // Any running scan is cancelled before the rows go; the result is ignored because there may be
  // no scan to cancel.
  if (auto state = ctx.app_state()) (void)state->cancel_scan();
  if (auto cleared = ledger->clear_all(); !cleared) return std::unexpected(std::move(cleared.error()));
  emit_event(*ctx.shell, HISTORY_CLEARED, json::Value());

  auto settings = ctx.settings();
  // Without a settings service or a configured folder, the history is still cleared but no rescan
  // starts.
  auto folder = settings ? effective_replay_directory(settings->get()) : std::nullopt;
  // The rescan picks the folder again when it runs.
  if (folder && watcher::is_dir(*folder)) rt::spawn(ctx.tasks(), rescan_after_clear(ctx.shell), "rescan after clear");
  return json::Value(nullptr);
}

rt::Task<Outcome> retry_failed_uploads(Context ctx, NoArgs) {
  auto ledger = ctx.ledger();
  auto state = ctx.app_state();
  // A missing app state is reported with the ledger message too.
  if (!ledger || !state) co_return std::unexpected(kNoLedger);
  if (state->pipeline) state->pipeline->clear_daily_quota();
  if (state->install_state) {
    state->install_state->clear_marks();
    emit_event(*ctx.shell, WATCHER_STATUS_CHANGED, watcher_status(*ctx.shell));
  }
  // Counted among the failed rows below as well; its own result does not
  // matter.
  (void)ledger->delete_forbidden();
  auto deleted = ledger->clear_failed();
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  TLOG_INFO("commands", "Retrying {} failed uploads", *deleted);
  emit_event(*ctx.shell, HISTORY_CHANGED, json::Value());

  // No folder is passed, so the scan uses the configured replay folder.
  auto start = start_scan(ctx.shell, std::nullopt);
  auto started = co_await std::move(start);
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return to_json(ScanStartResult{*started});
}

}  // namespace tarvex::commands
