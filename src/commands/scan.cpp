#include "commands/scan.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "logging.h"
#include "pipeline.h"
#include "settings.h"
#include "unicode.h"
#include "watcher/status.h"
#include "watcher/discovery.h"

namespace tarvex::commands {

namespace fs = std::filesystem;

std::uint32_t toon_limit_in_force(const std::optional<AccountStatus>& account, const AppState& state) {
  if (account && account->max_claimed_toons && *account->max_claimed_toons != 0) return *account->max_claimed_toons;
  std::optional<CutoffPolicy> policy;
  if (state.pipeline && state.pipeline->policy()) policy = state.pipeline->policy()->current();
  CutoffPolicy p = policy.value_or(CutoffPolicy::default_policy());
  if (p.maxClaimedToons && *p.maxClaimedToons != 0) return *p.maxClaimedToons;
  return DEFAULT_MAX_CLAIMED_TOONS;
}

std::vector<std::string> claimed_toon_handles(const std::optional<AccountStatus>& account) {
  std::vector<std::string> out;
  if (!account) return out;
  for (const auto& t : account->claimed_toons) out.push_back(t.handle);
  return out;
}

namespace {

// A folder given by the user: a Wine prefix stands for its accounts folder.
fs::path resolve_folder_argument(const std::string& text) { return watcher::resolve_replay_directory(fs::path(text)); }

}  // namespace

ToonFilterInputs toon_filter_inputs(platform::Shell& app) {
  auto state = app.state().get<AppState>();
  auto settings = app.state().get<SettingsService>();
  ToonFilterInputs in;
  if (settings) in.selected = settings->get().selected_owner_toons;
  if (state) in.account = state->account_status();
  if (state) in.limit = toon_limit_in_force(in.account, *state);
  return in;
}

scan::OwnerToonFilter refresh_owner_toon_filter(platform::Shell& app, const fs::path& folder) {
  auto state = app.state().get<AppState>();
  auto [selected, account, limit] = toon_filter_inputs(app);

  scan::OwnerToonFilter filter =
      scan::project_toon_set(selected, scan::toon_handles_under(folder), claimed_toon_handles(account), limit);
  if (state && state->set_toon_limit(filter.limit)) {
    auto hooks = app.state().get<ScanCommandHooks>();
    if (hooks && hooks->current_watcher_status) (void)app.emit("watcher-status-changed", hooks->current_watcher_status());
  }
  return filter;
}

std::vector<scan::FoundReplay> drop_in_flight(std::vector<scan::FoundReplay> files, const AppState& state) {
  auto in_flight = state.live_replays_in_flight.get();
  if (in_flight.empty()) return files;
  std::erase_if(files, [&](const scan::FoundReplay& f) { return in_flight.contains(f.path); });
  return files;
}

SettleSplit split_recent(std::vector<scan::FoundReplay> files, std::int64_t now_ms) {
  SettleSplit out;
  for (auto& f : files) {
    const bool recent = f.modified_ms > now_ms - SCAN_SETTLE_WINDOW_MS && f.modified_ms < now_ms + SCAN_SETTLE_WINDOW_MS;
    (recent ? out.recent : out.settled).push_back(std::move(f));
  }
  return out;
}

namespace {

std::string quoted(const fs::path& p) { return debug_quoted(unicode::to_valid_utf8(p.native())); }

}  // namespace

rt::Task<std::vector<scan::FoundReplay>> settle_recent_files(std::shared_ptr<AppState> state,
                                                             std::vector<scan::FoundReplay> recent,
                                                             rt::CancellationToken cancel) {
  using std::chrono::milliseconds;
  std::vector<scan::FoundReplay> taken;
  const auto clock = state->pipeline->clock();
  const auto blocking = state->pipeline->blocking_executor();
  // The limit runs on the monotonic clock: neither a file's time nor the
  // wall clock can stretch it.
  const auto give_up_at = clock->now() + milliseconds(SCAN_SETTLE_LIMIT_MS);
  // When each file was last seen as it is now: the walk, or the look that
  // found it changed. A time ahead of that (a copy keeping the times of a
  // machine whose clock runs fast) counts as that moment, so it settles one
  // window after it was seen instead of one window after its own time.
  std::vector<rt::Clock::time_point> seen(recent.size(), clock->now());
  for (bool first = true; !recent.empty(); first = false) {
    const auto now = clock->now();
    const auto wall_ms = static_cast<std::int64_t>(clock->unix_ms());
    rt::Clock::duration wait = rt::Clock::duration::min();
    for (std::size_t i = 0; i < recent.size(); ++i) {
      // Any time outside a window either way weighs no more than the window's
      // edge, and no file time can overflow the sum.
      const std::int64_t time_ms =
          std::clamp(recent[i].modified_ms, wall_ms - SCAN_SETTLE_WINDOW_MS, wall_ms + SCAN_SETTLE_WINDOW_MS);
      const rt::Clock::duration by_time = milliseconds(time_ms + SCAN_SETTLE_WINDOW_MS - wall_ms);
      const rt::Clock::duration by_look = seen[i] + milliseconds(SCAN_SETTLE_WINDOW_MS) - now;
      wait = std::max(wait, std::min(by_time, by_look));
    }
    // A file rewritten with an old time must not make this a busy loop.
    if (!first) wait = std::max<rt::Clock::duration>(wait, milliseconds(1000));
    // The last look comes at the limit, whatever is still waiting.
    const auto wake_at = std::min(now + wait, give_up_at);
    if (wake_at > now) {
      auto sleep = clock->sleep_until(wake_at, cancel);
      if (!co_await std::move(sleep)) co_return taken;
    }

    auto look = [paths = recent] {
      std::vector<std::optional<scan::FoundReplay>> out;
      out.reserve(paths.size());
      for (const auto& f : paths) out.push_back(scan::find_replay_again(f.path));
      return out;
    };
    auto job = rt::run_blocking(blocking, look);
    std::vector<std::optional<scan::FoundReplay>> found = co_await std::move(job);
    const auto looked = clock->now();
    const auto in_flight = state->live_replays_in_flight.get();
    const bool late = looked >= give_up_at;
    std::vector<scan::FoundReplay> again;
    std::vector<rt::Clock::time_point> again_seen;
    for (std::size_t i = 0; i < recent.size(); ++i) {
      // Gone, or no longer a plain file: nothing to scan.
      if (!found[i]) continue;
      // The watcher holds it: it uploads the file once it is whole.
      if (in_flight.contains(recent[i].path)) continue;
      if (*found[i] == recent[i]) {
        taken.push_back(std::move(*found[i]));
      } else if (late) {
        TLOG_WARN("commands", "Replay {} still changing after {}s; leaving it for the next scan",
                  quoted(recent[i].path), SCAN_SETTLE_LIMIT_MS / 1000);
      } else {
        // Changed since the last look. Written again in the watched folder,
        // the watcher holds it by the next look (its debounce is shorter
        // than the window); its times alone set, nobody else will take it.
        again.push_back(std::move(*found[i]));
        again_seen.push_back(looked);
      }
    }
    recent = std::move(again);
    seen = std::move(again_seen);
  }
  co_return taken;
}

rt::Task<std::expected<std::uint64_t, std::string>> start_scan(platform::Shell* app,
                                                                std::optional<std::string> folder_arg) {
  using Result = std::expected<std::uint64_t, std::string>;
  auto state = app->state().get<AppState>();
  auto settings = app->state().get<SettingsService>();
  if (!state || !state->pipeline || !state->upload_queue) co_return Result(std::unexpect, "Scanning is not available");

  std::optional<fs::path> folder;
  if (folder_arg && !unicode::trim(*folder_arg).empty()) {
    folder = resolve_folder_argument(*folder_arg);
  } else if (settings) {
    folder = effective_replay_directory(settings->get());
  }
  if (!folder) co_return Result(std::unexpect, "No replay directory specified");
  std::error_code ec;
  if (!fs::is_directory(*folder, ec)) co_return Result(std::unexpect, "Directory does not exist");

  state->pipeline->clear_daily_quota();
  scan::OwnerToonFilter filter = refresh_owner_toon_filter(*app, *folder);

  std::vector<scan::FoundReplay> files;
  try {
    auto walk = rt::run_blocking(state->pipeline->blocking_executor(),
                                 [folder = *folder, allowed = filter.allowed] {
                                   auto found = scan::walk_replays(folder);
                                   if (allowed)
                                     std::erase_if(found, [&](const scan::FoundReplay& f) {
                                       return !watcher::owner_filter_allows(allowed, f.path);
                                     });
                                   return found;
                                 });
    files = co_await std::move(walk);
  } catch (const std::exception& e) {
    co_return Result(std::unexpect, std::string("Folder walk failed: ") + e.what());
  }
  // Files modified just now may still be being written: the scan task takes
  // them once they have settled, and they count as found.
  auto [settled, recent] =
      split_recent(drop_in_flight(std::move(files), *state), static_cast<std::int64_t>(state->pipeline->clock()->unix_ms()));

  const std::uint64_t count = settled.size() + recent.size();
  if (count == 0 && filter.limit) co_return Result(0);
  // Both before the spawn: a cancel_scan from now on reaches this scan.
  auto guard = std::make_shared<ScanActivityGuard>(state);
  ScanCancel batch = state->begin_scan();
  rt::spawn(state->pipeline->tasks_executor(),
            run_scan_task(app, std::move(settled), std::move(recent), std::move(guard), std::move(batch)), "scan");
  co_return Result(count);
}

rt::Task<void> run_scan_task(platform::Shell* app, std::vector<scan::FoundReplay> files,
                             std::vector<scan::FoundReplay> recent, std::shared_ptr<ScanActivityGuard> guard,
                             ScanCancel batch) {
  auto state = app->state().get<AppState>();
  if (!state) co_return;
  if (!recent.empty()) {
    // The page shows the scan at once, not only once the wait is over.
    state->pipeline->emit("scan-progress",
                          to_json(ScanProgressPayload{.processed = 0,
                                                      .total = files.size() + recent.size(),
                                                      .duplicates = 0,
                                                      .skipped = 0,
                                                      .uploaded = 0,
                                                      .errors = 0,
                                                      .scanned = 0,
                                                      .stage = "scanning"}));
    TLOG_DEBUG("commands", "Waiting for {} replay file(s) modified just now to settle", recent.size());
    auto settle = settle_recent_files(state, std::move(recent), batch.token);
    std::vector<scan::FoundReplay> taken = co_await std::move(settle);
    files.insert(files.end(), std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    // Oldest first, as the walk lists them.
    std::stable_sort(files.begin(), files.end(), [](const scan::FoundReplay& a, const scan::FoundReplay& b) {
      return a.modified_ms < b.modified_ms;
    });
  }
  auto run = scan::run_scan(std::move(files), state->pipeline, state->upload_queue, batch.token, batch.flags);
  scan::ScanOutcome outcome = co_await std::move(run);
  if (!outcome) {
    TLOG_INFO("commands", "Scan cancelled");
  } else {
    TLOG_INFO("commands", "Scan complete: {}", fmt_debug(outcome->summary));
  }
  guard.reset();
}

bool cancel_scan(platform::Shell& app) {
  auto state = app.state().get<AppState>();
  return state && state->cancel_scan();
}

}  // namespace tarvex::commands

namespace tarvex::commands {

rt::Task<void> rescan_after_clear(platform::Shell* app) {
  auto start = start_scan(app, std::nullopt);
  auto started = co_await std::move(start);
  if (!started) TLOG_WARN("commands", "Rescan after clearing history failed: {}", started.error());
}

rt::Task<Outcome> scan_directory(Context ctx, DirectoryPathArg arg) {
  auto start = start_scan(ctx.shell, std::move(arg.directory_path));
  auto started = co_await std::move(start);
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return to_json(ScanStartResult{*started});
}

Outcome cancel_scan_command(const Context& ctx, NoArgs) { return json::Value(cancel_scan(*ctx.shell)); }

}  // namespace tarvex::commands
