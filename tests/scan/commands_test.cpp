// Starting, cancelling and refreshing from the command side, and the
// background tasks that start scans, on the real pipeline.

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/fake_shell.h"
#include "commands/scan.h"
#include "platform/crypto.h"
#include "watcher/status.h"
#include "scan/scan_fixture.h"
#include "scan/scan_harness.h"
#include "scan_tasks.h"
#include "settings.h"

namespace fs = std::filesystem;
using namespace tarvex;
using namespace tarvex::test_support;
using ::testing::ElementsAre;
using ::testing::SizeIs;

namespace {

struct CommandHarness {
  // `clock`: the pipeline's, which the scan's waits run on; the system's when null.
  explicit CommandHarness(std::optional<std::string> replay_directory, std::shared_ptr<rt::Clock> clock = nullptr)
      : h(4, open_policy_json(), std::move(clock)) {
    Settings settings;
    settings.replay_directory = std::move(replay_directory);
    shell.state().manage(std::make_shared<SettingsService>(SettingsHost{.app_data_dir = h.dir.path(), .launch_at_login = nullptr, .restart_lobby_poller = {}, .emit = {}}, settings));
    state = AppState::create(AppState::Parts{.watcher = std::make_shared<WatcherSlot>(),
                                             .pipeline = h.pipeline,
                                             .upload_queue = h.queue,
                                             .activity = h.pipeline->activity(),
                                             .pending_jobs = {},
                                             .pipeline_idle = {},
                                             .clock = nullptr});
    shell.state().manage(state);
    shell.state().manage(std::make_shared<commands::ScanCommandHooks>(
        commands::ScanCommandHooks{.current_watcher_status = [] { return json::Value("status"); }}));
  }
  ~CommandHarness() { wait_idle(); }

  std::expected<std::uint64_t, std::string> start(std::optional<std::string> folder) {
    return h.rt.run(commands::start_scan(&shell, std::move(folder)));
  }
  // Waits (really, briefly) until no scan task runs.
  void wait_idle() {
    for (int i = 0; i < 2000 && state->active_scans.load() != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::size_t watcher_events() {
    std::size_t n = 0;
    for (auto& [name, payload] : shell.recorded()) n += name == "watcher-status-changed";
    return n;
  }

  ScanHarness h;
  FakeShell shell;
  std::shared_ptr<AppState> state;
};

}  // namespace

TEST(StartScan, FolderChoiceAndRefusals) {
  // No folder configured and none to be found on this machine.
  struct NoDiscovery {
    NoDiscovery() { set_replay_folder_locator({.discover = [] { return std::optional<fs::path>(); }, .resolve = {}}); }
    ~NoDiscovery() { set_replay_folder_locator(system_replay_folder_locator()); }
  } no_discovery;
  TempDir other;
  std::ofstream(other.path() / "file.txt") << "x";
  CommandHarness c(std::nullopt);
  EXPECT_EQ(c.start(std::nullopt), std::unexpected(std::string("No replay directory specified")));
  EXPECT_EQ(c.start("   "), std::unexpected(std::string("No replay directory specified")));
  EXPECT_EQ(c.start((other.path() / "file.txt").string()), std::unexpected(std::string("Directory does not exist")));
  EXPECT_EQ(c.start((other.path() / "missing").string()), std::unexpected(std::string("Directory does not exist")));
  EXPECT_EQ(c.state->active_scans.load(), 0u);

  // A blank argument means the configured folder.
  CommandHarness d(other.path().string());
  place_replay(other.path(), real_replay("HanamuraSL1_89566"), 0, 1'600'000'000);
  EXPECT_EQ(d.start(" \t"), 1u);
  d.wait_idle();
  EXPECT_THAT(d.h.events->named("scan-complete"), SizeIs(1));
}

TEST(StartScan, AReplayTheWatcherHoldsIsLeftToTheWatcher) {
  TempDir root;
  CommandHarness c(root.path().string());
  auto whole = place_replay(root.path(), real_replay("HanamuraSL1_89566"), 0, 1'600'000'000);
  // Still being written: a truncated copy the watcher is waiting on.
  auto bytes = read_bytes(real_replay("VolskayaFoundry1_77548").path);
  bytes.resize(bytes.size() / 3);
  auto partial = account_folder(root.path(), "1-Hero-1-77") / "writing.StormReplay";
  write_bytes(partial, bytes);
  c.state->live_replays_in_flight.with([&](auto& s) { s.insert(partial); });

  EXPECT_EQ(c.start(std::nullopt), 1u);
  c.wait_idle();
  EXPECT_THAT(c.h.events->named("scan-complete"), SizeIs(1));
  EXPECT_THAT(c.h.rows("file_name,status"), ElementsAre("HanamuraSL1_89566.StormReplay|queued"));
  EXPECT_EQ(c.h.service.count(kUpload), 1u);
  (void)whole;
}

// The wall time of the harness's manual clock, in seconds.
constexpr std::int64_t kClockSecs = 1'700'000'000;

// Moves the manual clock on while the scan task waits on it, until no scan runs.
void run_scan_to_its_end(CommandHarness& c, rt::ManualClock& clock) {
  for (int i = 0; i < 4000 && c.state->active_scans.load() != 0; ++i) {
    if (clock.sleepers() > 0) clock.advance(std::chrono::milliseconds(500));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Moves the manual clock on by half seconds while the scan waits for the
// files it found modified just now, calling `at_each_step` before each step,
// until the batch itself begins (its first progress follows the one sent
// when the wait began) or `give_up` has passed; how long the scan waited.
rt::Clock::duration drive_the_settle_wait(CommandHarness& c, rt::ManualClock& clock, rt::Clock::duration give_up,
                                          const std::function<void()>& at_each_step) {
  const auto started = clock.now();
  auto waiting = [&] { return c.h.events->named("scan-progress").size() < 2; };
  while (waiting() && clock.now() - started < give_up) {
    if (!clock.wait_for_sleepers(1, std::chrono::milliseconds(200))) continue;
    at_each_step();
    clock.advance(std::chrono::milliseconds(500));
  }
  return clock.now() - started;
}

// A file the walk finds modified just now may still be being written: the
// scan takes it once it has lain untouched for the settle window, unless
// the watcher holds it by then. Lying in the watched folder is no promise
// that the watcher takes it up: its writes may have come before the watch
// began, and a change of the file's times alone (a copy that keeps them
// finishing, a touch) raises no event the watcher hears.
TEST(StartScan, AReplayModifiedJustNowIsTakenOnceSettledUnlessTheWatcherHoldsIt) {
  enum class During { Nothing, RestWritten, TimeSetBack, TimeSetToNow, WatcherTakesIt };
  struct Case {
    const char* name;
    bool watched;
    During during;  // what happens while the scan waits
    bool taken;
  } cases[] = {
      {"folder nobody watches, untouched since", false, During::Nothing, true},
      {"folder nobody watches, the rest written meanwhile", false, During::RestWritten, true},
      {"watched folder, written before the watch began", true, During::Nothing, true},
      {"watched folder, the rest written meanwhile, not yet taken up by the watcher", true, During::RestWritten, true},
      {"watched folder, its time set back meanwhile", true, During::TimeSetBack, true},
      {"watched folder, its time set to now meanwhile", true, During::TimeSetToNow, true},
      {"watched folder, the watcher takes it up meanwhile", true, During::WatcherTakesIt, false},
  };
  const auto whole = read_bytes(real_replay("VolskayaFoundry1_77548").path);
  const auto part = std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 3));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    auto clock = std::make_shared<rt::ManualClock>();
    CommandHarness h(root.path().string(), clock);
    if (c.watched) h.state->watcher->state.set(WatcherState::watching(root.path()));
    place_replay(root.path(), real_replay("HanamuraSL1_89566"), 0, 1'600'000'000);
    const auto fresh = account_folder(root.path(), "1-Hero-1-77") / "fresh.StormReplay";
    write_bytes(fresh, c.during == During::RestWritten ? part : whole);
    set_mtime(fresh, kClockSecs - 1);

    ASSERT_EQ(h.start(std::nullopt), 2u);
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    switch (c.during) {
      case During::Nothing: break;
      case During::RestWritten:
        write_bytes(fresh, whole);
        set_mtime(fresh, kClockSecs);
        break;
      case During::TimeSetBack: set_mtime(fresh, kClockSecs - 3600); break;
      case During::TimeSetToNow: set_mtime(fresh, kClockSecs); break;
      case During::WatcherTakesIt: h.state->live_replays_in_flight.with([&](auto& s) { s.insert(fresh); }); break;
    }
    run_scan_to_its_end(h, *clock);

    ASSERT_THAT(h.h.events->named("scan-complete"), SizeIs(1));
    std::vector<std::string> rows{"HanamuraSL1_89566.StormReplay|queued"};
    if (c.taken) rows.push_back("fresh.StormReplay|queued");
    EXPECT_THAT(h.h.rows("file_name,status"), ::testing::UnorderedElementsAreArray(rows));
    // Taken whole, never judged half written.
    if (c.taken) {
      EXPECT_THAT(h.h.rows("file_hash", "file_name = 'fresh.StormReplay'"), ElementsAre(crypto::sha256_hex(whole)));
    }
    EXPECT_EQ(h.h.service.count(kUpload), c.taken ? 2u : 1u);
  }
}

// Outside the watched folder nobody else will see a file that keeps
// changing: the scan waits for it as long as the watcher would, then leaves
// it for the next scan and goes on with the rest.
TEST(StartScan, AReplayThatKeepsChangingOutsideTheWatchedFolderIsWaitedForAsLongAsTheWatcherWould) {
  TempDir root;
  auto clock = std::make_shared<rt::ManualClock>();
  CommandHarness c(root.path().string(), clock);
  place_replay(root.path(), real_replay("HanamuraSL1_89566"), 0, 1'600'000'000);
  const auto growing = account_folder(root.path(), "1-Hero-1-77") / "growing.StormReplay";
  std::vector<std::uint8_t> bytes(1000, 7);
  write_bytes(growing, bytes);
  set_mtime(growing, kClockSecs - 1);
  ASSERT_EQ(c.start(std::nullopt), 2u);
  ::testing::internal::CaptureStderr();
  // Another piece arrives every time the scan looks again.
  const auto waited = drive_the_settle_wait(c, *clock, std::chrono::seconds(60), [&] {
    bytes.push_back(7);
    write_bytes(growing, bytes);
    set_mtime(growing, std::chrono::duration_cast<std::chrono::seconds>(clock->wall_now().time_since_epoch()).count());
  });
  run_scan_to_its_end(c, *clock);
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_GE(waited, std::chrono::milliseconds(commands::SCAN_SETTLE_LIMIT_MS));
  EXPECT_LT(waited, std::chrono::milliseconds(commands::SCAN_SETTLE_LIMIT_MS + 5000));
  EXPECT_NE(console.find("WARN  tarvex_uploader_lib::commands] Replay \"" + growing.string() +
                         "\" still changing after 30s; leaving it for the next scan"),
            std::string::npos)
      << console;
  EXPECT_THAT(c.h.events->named("scan-complete"), SizeIs(1));
  EXPECT_THAT(c.h.rows("file_name,status"), ElementsAre("HanamuraSL1_89566.StormReplay|queued"));
}

// A copy that keeps its source's times, from a machine whose clock runs
// ahead, sets a replay's time in the future while the scan waits for it.
// The whole batch waits with it, so the wait must keep its limit: a time
// ahead counts as the look that saw it, and the file is taken once it has
// stayed so for a window; one that still changes at the limit is left,
// even when the wall clock was set back meanwhile.
TEST(StartScan, AReplayWhoseTimeIsSetAheadWhileTheScanWaitsHoldsTheScanNoLongerThanTheLimit) {
  using namespace std::chrono_literals;
  constexpr auto kLimit = std::chrono::milliseconds(commands::SCAN_SETTLE_LIMIT_MS);
  struct Case {
    const char* name;
    std::chrono::seconds ahead;  // the time set is the clock's now plus this
    bool until_past_the_limit;   // set again every half second, else once
    std::chrono::seconds clock_set_back;  // by the first change, the wall clock goes back this far
    bool taken;
  } cases[] = {
      {"its time set an hour ahead once", 1h, false, 0s, true},
      {"its time set a year ahead once", std::chrono::hours(24 * 365), false, 0s, true},
      {"its time set to now every half second past the limit", 0s, true, 0s, false},
      {"the wall clock set back an hour, then its time set to now every half second past the limit", 0s, true, 1h,
       false},
  };
  const auto whole = read_bytes(real_replay("VolskayaFoundry1_77548").path);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    auto clock = std::make_shared<rt::ManualClock>();
    CommandHarness h(root.path().string(), clock);
    h.state->watcher->state.set(WatcherState::watching(root.path()));
    std::vector<std::string> rows;
    for (std::uint64_t n = 1; n <= 3; ++n) {
      place_replay(root.path(), real_replay("HanamuraSL1_89566"), n, 1'600'000'000 + static_cast<std::int64_t>(n));
      rows.push_back("HanamuraSL1_89566_" + std::to_string(n) + ".StormReplay|queued");
    }
    const auto fresh = account_folder(root.path(), "1-Hero-1-77") / "fresh.StormReplay";
    write_bytes(fresh, whole);
    set_mtime(fresh, kClockSecs - 1);

    ASSERT_EQ(h.start(std::nullopt), 4u);
    ::testing::internal::CaptureStderr();
    const auto started = clock->now();
    bool changed = false;
    const auto waited = drive_the_settle_wait(h, *clock, kLimit + 60s, [&] {
      if (c.until_past_the_limit ? clock->now() - started >= kLimit + 2s : changed) return;
      if (!changed) clock->set_wall(clock->wall_now() - c.clock_set_back);
      const auto wall = std::chrono::duration_cast<std::chrono::seconds>(clock->wall_now().time_since_epoch());
      set_mtime(fresh, (wall + c.ahead).count());
      changed = true;
    });
    // Still waiting: end it, so that what it did so far can be looked at.
    if (h.h.events->named("scan-progress").size() < 2) (void)commands::cancel_scan(h.shell);
    run_scan_to_its_end(h, *clock);
    const std::string console = ::testing::internal::GetCapturedStderr();

    EXPECT_TRUE(changed);
    EXPECT_LE(waited, kLimit + 5s) << std::chrono::duration_cast<std::chrono::seconds>(waited).count() << " s";
    EXPECT_THAT(h.h.events->named("scan-complete"), SizeIs(1));
    if (c.taken) rows.push_back("fresh.StormReplay|queued");
    EXPECT_THAT(h.h.rows("file_name,status"), ::testing::UnorderedElementsAreArray(rows));
    EXPECT_EQ(h.h.service.count(kUpload), rows.size());
    EXPECT_EQ(console.find("still changing after") != std::string::npos, !c.taken) << console;
  }
}

TEST(StartScan, CancellingWhileItWaitsForAFreshReplayEndsTheScanAtOnce) {
  TempDir root;
  auto clock = std::make_shared<rt::ManualClock>();
  CommandHarness c(root.path().string(), clock);
  place_replay(root.path(), real_replay("HanamuraSL1_89566"), 0, kClockSecs - 1);
  ASSERT_EQ(c.start(std::nullopt), 1u);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_THAT(c.h.events->named("scan-progress"), SizeIs(1));  // the page shows the scan during the wait
  EXPECT_TRUE(commands::cancel_scan(c.shell));
  c.wait_idle();  // the clock stands still: only the cancel can end the wait
  EXPECT_EQ(c.state->active_scans.load(), 0u);
  EXPECT_THAT(c.h.events->named("scan-cancelled"), SizeIs(1));
  EXPECT_THAT(c.h.events->named("scan-complete"), SizeIs(0));
  EXPECT_EQ(c.h.service.count(kUpload), 0u);
}

TEST(CancelScan, ReachesTheScanJustStarted) {
  TempDir root;
  CommandHarness c(root.path().string());
  EXPECT_FALSE(commands::cancel_scan(c.shell));  // nothing started yet
  for (int n = 1; n <= 3; ++n) place_replay(root.path(), real_replay("HanamuraSL1_89566"), n, 1'600'000'000 + n);
  ASSERT_EQ(c.start(std::nullopt), 3u);
  EXPECT_TRUE(commands::cancel_scan(c.shell));
  EXPECT_FALSE(commands::cancel_scan(c.shell));
  c.wait_idle();
  EXPECT_THAT(c.h.events->named("scan-cancelled"), SizeIs(1));
  EXPECT_THAT(c.h.events->named("scan-complete"), SizeIs(0));
  EXPECT_EQ(c.h.service.count(kUpload), 0u);

  // A scan that finished by itself still holds its token.
  ASSERT_EQ(c.start(std::nullopt), 3u);
  c.wait_idle();
  EXPECT_THAT(c.h.events->named("scan-complete"), SizeIs(1));
  EXPECT_TRUE(commands::cancel_scan(c.shell));
}

TEST(StartScan, EveryAccountFolderPausedByTheLimitStartsNoScan) {
  TempDir root;
  CommandHarness c(root.path().string());
  for (int i = 0; i < 12; ++i) {
    auto p = account_folder(root.path(), "1-Hero-1-" + std::to_string(100 + i)) / "x.StormReplay";
    write_bytes(p, {1});
    set_mtime(p, 1'600'000'000);
  }
  EXPECT_EQ(c.start(std::nullopt), 0u);
  EXPECT_EQ(c.state->toon_limit(), (OwnerToonLimit{12, 0, 12, 10, 12}));
  EXPECT_EQ(c.watcher_events(), 1u);
  EXPECT_EQ(c.state->active_scans.load(), 0u);
  EXPECT_TRUE(c.h.events->get().empty());  // no scan task, no scan events
  // The same inputs again change nothing and tell nobody.
  (void)commands::refresh_owner_toon_filter(c.shell, root.path());
  EXPECT_EQ(c.watcher_events(), 1u);
  // A selection lifts the limit record: one more event.
  auto settings = c.shell.state().get<SettingsService>();
  Settings s = settings->get();
  s.selected_owner_toons = std::vector<std::string>{"1-Hero-1-100"};
  ASSERT_TRUE(settings->update(s));
  auto filter = commands::refresh_owner_toon_filter(c.shell, root.path());
  EXPECT_EQ(filter.limit, std::nullopt);
  EXPECT_EQ(filter.allowed, (std::set<std::string>{"1-hero-1-100"}));
  EXPECT_EQ(c.watcher_events(), 2u);
  EXPECT_EQ(c.start(std::nullopt), 1u);
}

TEST(ScanTasks, RescanDelayRange) {
  std::array<std::uint8_t, 16> zero{}, ones{};
  ones.fill(0xFF);
  EXPECT_EQ(rescan_delay_ms(zero), 5000u);
  EXPECT_EQ(rescan_delay_ms(ones), 14537u);  // 5000 + (2^128 - 1) mod 40001
}

TEST(ScanTasks, MaintenanceRescansOnlyWhatTheLedgerDoesNotAccountFor) {
  TempDir root;
  CommandHarness c(root.path().string());
  place_replay(root.path(), real_replay("HanamuraSL1_89566"), 0, 1'600'000'000);
  ScanTaskHooks hooks;
  auto pass = [&](ScanTaskHooks hk) {
    c.h.rt.run(maintenance_pass(&c.shell, hk));
    c.wait_idle();
    return c.h.events->named("scan-complete").size();
  };
  EXPECT_EQ(pass(hooks), 1u);  // unknown file: a scan
  EXPECT_EQ(pass(hooks), 1u);  // now known: no scan
  place_replay(root.path(), real_replay("VolskayaFoundry1_77548"), 0, 1'600'000'100);
  ScanTaskHooks updating = hooks;
  updating.install_due = [] { return true; };
  updating.game_running = [] { return std::optional<bool>(false); };
  EXPECT_EQ(pass(updating), 1u);  // an update waits and the game is not running
  ScanTaskHooks blocked = hooks;
  blocked.install_blocked = [] { return true; };
  EXPECT_EQ(pass(blocked), 1u);
  c.h.pipeline->set_daily_quota("quota", c.state->now_ms() + 60'000);
  EXPECT_EQ(pass(hooks), 1u);
  c.h.pipeline->clear_daily_quota();
  updating.game_running = [] { return std::optional<bool>(true); };
  EXPECT_EQ(pass(updating), 2u);  // during a match the rescan runs
}

TEST(ScanTasks, StartupScanWaitsTwoSecondsThenScans) {
  TempDir root;
  CommandHarness c(root.path().string());
  place_replay(root.path(), real_replay("HanamuraSL1_89566"), 0, 1'600'000'000);
  auto clock = std::make_shared<rt::ManualClock>();
  ScanTaskHooks hooks;
  hooks.clock = clock;
  rt::spawn(c.h.rt.tasks.get_executor(), startup_scan(&c.shell, root.path(), hooks), "startup scan");
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(std::chrono::milliseconds(1999));
  EXPECT_TRUE(c.h.events->get().empty());
  clock->advance(std::chrono::milliseconds(1));
  for (int i = 0; i < 2000 && c.h.events->named("scan-complete").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_THAT(c.h.events->named("scan-complete"), SizeIs(1));
}

TEST(ScanTasks, DelayedRescanGivesWayToARunningScan) {
  TempDir root;
  CommandHarness c(root.path().string());
  place_replay(root.path(), real_replay("HanamuraSL1_89566"), 0, 1'600'000'000);
  auto clock = std::make_shared<rt::ManualClock>();
  ScanTaskHooks hooks;
  hooks.clock = clock;
  {
    ScanActivityGuard running(c.state);
    // Run to its end while the other scan still runs: released any earlier,
    // the rescan could find no scan running and start one after all.
    auto rescan = std::async(std::launch::async, [&] {
      rt::block_on(c.h.rt.tasks.get_executor(), delayed_rescan(&c.shell, hooks));
    });
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(std::chrono::milliseconds(RESCAN_DELAY_MAX_MS));
    ASSERT_EQ(rescan.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  EXPECT_TRUE(c.h.events->get().empty());
  rt::spawn(c.h.rt.tasks.get_executor(), delayed_rescan(&c.shell, hooks), "rescan");
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(std::chrono::milliseconds(RESCAN_DELAY_MIN_MS - 1));
  EXPECT_TRUE(c.h.events->get().empty());
  clock->advance(std::chrono::milliseconds(RESCAN_DELAY_MAX_MS));
  for (int i = 0; i < 2000 && c.h.events->named("scan-complete").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_THAT(c.h.events->named("scan-complete"), SizeIs(1));
}
