#include "commands/scan.h"

#include <system_error>
#include <utility>

#include "logging.h"
#include "pipeline.h"
#include "settings.h"
#include "unicode.h"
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

std::vector<scan::FoundReplay> drop_being_written(std::vector<scan::FoundReplay> files, std::int64_t now_ms) {
  std::erase_if(files, [&](const scan::FoundReplay& f) {
    return f.modified_ms > now_ms - SCAN_SETTLE_WINDOW_MS && f.modified_ms < now_ms + SCAN_SETTLE_WINDOW_MS;
  });
  return files;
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
  files = drop_being_written(std::move(files), static_cast<std::int64_t>(state->pipeline->clock()->unix_ms()));
  files = drop_in_flight(std::move(files), *state);

  if (files.empty() && filter.limit) co_return Result(0);
  const std::uint64_t count = files.size();
  // Both before the spawn: a cancel_scan from now on reaches this scan.
  auto guard = std::make_shared<ScanActivityGuard>(state);
  ScanCancel batch = state->begin_scan();
  rt::spawn(state->pipeline->tasks_executor(), run_scan_task(app, std::move(files), std::move(guard), std::move(batch)),
            "scan");
  co_return Result(count);
}

rt::Task<void> run_scan_task(platform::Shell* app, std::vector<scan::FoundReplay> files,
                             std::shared_ptr<ScanActivityGuard> guard, ScanCancel batch) {
  auto state = app->state().get<AppState>();
  if (!state) co_return;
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
