/*
 * Builds the header's status afresh from the shared state. The watcher's state gives "watching" or
 * "error". A blocked install overrides that and returns at once; otherwise the daily-quota notice
 * and the folder-limit flag are added.
 */
#include "watcher/status.h"

#include "tarvex_api.h"
#include "unicode.h"

namespace tarvex::watcher {

WatcherStatus current_status(const StatusSources& sources) {
  WatcherStatus out;
  out.dry_run = sources.dry_run ? sources.dry_run() : tarvex_api::dry_run_enabled();
  const AppState* app = sources.state.get();
  // Without the state or its watcher slot, the default state applies, which is failed with
  // "Watcher not started" and shows as "error".
  WatcherState state = app && app->watcher ? app->watcher->state.get() : WatcherState();
  if (state.folder()) out.directory = unicode::to_valid_utf8(state.folder()->native());
  if (state.kind() == WatcherState::Kind::Watching) {
    out.status = "watching";
  } else {
    out.status = "error";
    out.error = state.message();
  }
  // Without shared state, only the dry-run flag, the folder and the watcher status are filled in.
  if (!app) return out;

  // A blocked install outranks everything else the header could say.
  if (app->install_state) {
    if (auto blocked = app->install_state->blocked_message()) {
      out.status = "blocked";
      out.error = std::move(*blocked);
      return out;
    }
  }
  if (sources.daily_quota_block_at) {
    if (auto quota = sources.daily_quota_block_at(app->now_ms())) {
      out.daily_quota_reset_at_ms = quota->reset_at_ms;
      out.daily_quota_message = std::move(quota->message);
    }
  }
  out.toon_limit_exceeded = app->toon_limit();
  return out;
}

}  // namespace tarvex::watcher
