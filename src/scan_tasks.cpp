/*
 * Runs the background scan tasks: a startup scan after a fixed delay, a rescan after a random
 * delay, and an hourly maintenance pass that starts a scan only when the replay folder still holds
 * unprocessed replays. Each task takes its clock from the hooks, or the system clock when none is
 * set. Once its gates pass, a task starts the scan through commands::start_scan and drops the
 * result. The rescan and the maintenance pass both give way when a scan is already active or the
 * daily quota blocks at the current time. Maintenance also checks the install hooks and the update
 * gate, then runs the ledger check on the pipeline's blocking executor.
 */
#include "scan_tasks.h"

#include <system_error>

#include "commands/scan.h"
#include "pipeline.h"
#include "platform/crypto.h"
#include "settings.h"
#include "state.h"
#include "unicode.h"

namespace tarvex {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<rt::Clock> clock_of(const ScanTaskHooks& hooks) {
  return hooks.clock ? hooks.clock : rt::system_clock();
}

std::int64_t now_secs(const rt::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
}

rt::Task<void> start_and_forget(platform::Shell* app, std::optional<std::string> folder) {
  auto start = commands::start_scan(app, std::move(folder));
  auto ignored = co_await std::move(start);
  (void)ignored;
}

std::string folder_text(const fs::path& folder) { return unicode::to_valid_utf8(folder.native()); }

bool existing_directory(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// While an update waits to be installed, rescans only run during a match
// (when installing would interrupt nothing anyway, the install goes first).
rt::Task<bool> update_lets_scans_run(std::shared_ptr<AppState> state, ScanTaskHooks hooks) {
  // With no install due, or no hook to ask, scans run freely. With an install due but no way to
  // probe the game, scans wait.
  if (!hooks.install_due || !hooks.install_due()) co_return true;
  if (!hooks.game_running) co_return false;
  std::optional<bool> running;
  try {
    // The probe runs on the blocking executor. A throw counts as the game not running, so the scan
    // waits.
    auto probe = rt::run_blocking(state->pipeline->blocking_executor(), hooks.game_running);
    running = co_await std::move(probe);
  } catch (...) {
    running.reset();
  }
  co_return running.value_or(false);
}

}  // namespace

std::uint64_t rescan_delay_ms(const std::array<std::uint8_t, 16>& random) {
  // The 128-bit number modulo 40,001, one byte at a time.
  std::uint64_t rem = 0;
  // Horner's rule keeps rem below 40001, so rem * 256 + b cannot overflow 64 bits. The delay is
  // RESCAN_DELAY_MIN_MS plus 0 to 40000 ms. For example, first bytes 1 then 2 give rem 1, then
  // 258.
  for (std::uint8_t b : random) rem = (rem * 256 + b) % 40001;
  return RESCAN_DELAY_MIN_MS + rem;
}

bool folder_needs_scan(const std::optional<scan::OwnerToonFilter>& filter, const fs::path& folder,
                       ledger::Ledger& ledger, std::int64_t now) {
  // Without a filter no set is passed, so every account folder counts.
  std::optional<std::set<std::string>> allowed;
  if (filter) allowed = filter->allowed;
  return scan::has_unprocessed_replays(folder, allowed, ledger, now);
}

rt::Task<void> startup_scan(platform::Shell* app, fs::path folder, ScanTaskHooks hooks) {
  auto clock = clock_of(hooks);
  auto sleep = clock->sleep_for(STARTUP_SCAN_DELAY);
  co_await std::move(sleep);
  auto start = start_and_forget(app, folder_text(folder));
  co_await std::move(start);
}

rt::Task<void> delayed_rescan(platform::Shell* app, ScanTaskHooks hooks) {
  auto clock = clock_of(hooks);
  std::array<std::uint8_t, 16> uuid{};
  crypto::random_bytes(uuid);
  // The bytes are shaped as a version-4 UUID before they set the delay.
  crypto::make_uuid_v4(uuid);
  auto sleep = clock->sleep_for(std::chrono::milliseconds(rescan_delay_ms(uuid)));
  co_await std::move(sleep);
  auto state = app->state().get<AppState>();
  // The app state or its pipeline may be missing by the time the sleep ends; the rescan then does
  // nothing.
  if (!state || !state->pipeline) co_return;
  if (state->active_scans.load() != 0) co_return;
  if (state->pipeline->daily_quota_block_at(clock->unix_ms())) co_return;
  auto start = start_and_forget(app, std::nullopt);
  co_await std::move(start);
}

rt::Task<void> maintenance_pass(platform::Shell* app, ScanTaskHooks hooks) {
  auto clock = clock_of(hooks);
  auto state = app->state().get<AppState>();
  auto settings = app->state().get<SettingsService>();
  if (!state || !state->pipeline || !settings) co_return;
  (void)state->pipeline->expire_daily_quota(clock->unix_ms());
  if (state->active_scans.load() != 0) co_return;
  if (state->pipeline->daily_quota_block_at(clock->unix_ms())) co_return;
  if (hooks.install_blocked && hooks.install_blocked()) co_return;
  auto gate = update_lets_scans_run(state, hooks);
  if (!co_await std::move(gate)) co_return;

  auto folder = effective_replay_directory(settings->get());
  if (!folder || !existing_directory(*folder)) co_return;
  // The filter is refreshed here and captured by value into the blocking job.
  std::optional<scan::OwnerToonFilter> filter = commands::refresh_owner_toon_filter(*app, *folder);
  bool needed = false;
  try {
    // The ledger check walks the folder, so it runs on the blocking executor. A throw counts as no
    // scan needed.
    auto check = rt::run_blocking(state->pipeline->blocking_executor(),
                                  [filter, folder = *folder, ledger = state->pipeline->ledger(),
                                   now = now_secs(*clock)] { return folder_needs_scan(filter, folder, *ledger, now); });
    needed = co_await std::move(check);
  } catch (...) {
    needed = false;
  }
  if (!needed) co_return;
  auto start = start_and_forget(app, folder_text(*folder));
  co_await std::move(start);
}

rt::Task<void> hourly_maintenance(platform::Shell* app, ScanTaskHooks hooks) {
  rt::Interval interval(clock_of(hooks), MAINTENANCE_INTERVAL);
  auto first = interval.tick();
  co_await std::move(first);  // the first tick is at once: the first pass is one interval later
  for (;;) {
    auto tick = interval.tick();
    co_await std::move(tick);
    auto pass = maintenance_pass(app, hooks);
    co_await std::move(pass);
  }
}

}  // namespace tarvex
