// The update status, the install gate, postponing and the status command.

#include <gtest/gtest.h>

#include "commands/updates.h"
#include "state.h"
#include "updater_support.h"

namespace tarvex::updater {
namespace {

using namespace std::chrono_literals;
using testing::ManagerRig;

// Each phase writes "status" first, then its own fields in a fixed order; a ready phase with a
// wait reason nests it under "waiting_on".
TEST(UpdatePhaseJson, EachVariantWritesStatusFirstThenItsFields) {
  struct Case {
    UpdatePhase phase;
    std::string json;
  };
  const Case cases[] = {
      {UpdatePhase::idle(), R"({"status":"idle"})"},
      {UpdatePhase::checking(), R"({"status":"checking"})"},
      {UpdatePhase::up_to_date("0.6.1"), R"({"status":"up-to-date","current":"0.6.1"})"},
      {UpdatePhase::available("0.7.0", "https://x/upload"), R"({"status":"available","version":"0.7.0","url":"https://x/upload"})"},
      {UpdatePhase::downloading("0.7.0"), R"({"status":"downloading","version":"0.7.0"})"},
      {UpdatePhase::ready("0.7.0"), R"({"status":"ready","version":"0.7.0"})"},
      {UpdatePhase::ready("0.7.0", InstallWaitReason::postponed(5)),
       R"({"status":"ready","version":"0.7.0","waiting_on":{"reason":"postponed","until_ms":5}})"},
      {UpdatePhase::ready("0.7.0", InstallWaitReason::quiet_period(60)),
       R"({"status":"ready","version":"0.7.0","waiting_on":{"reason":"quiet-period","remaining_secs":60}})"},
      {UpdatePhase::ready("0.7.0", InstallWaitReason::of(InstallWaitReason::Kind::HotsRunning)),
       R"({"status":"ready","version":"0.7.0","waiting_on":{"reason":"hots-running"}})"},
      {UpdatePhase::installing("0.7.0"), R"({"status":"installing","version":"0.7.0"})"},
      {UpdatePhase::error("boom"), R"({"status":"error","message":"boom"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write(to_json(c.phase)), c.json);
}

// The gate on a real AppState whose clock is the test's manual clock.
struct GateRig {
  // Read through the lambdas handed to AppState; each case changes these to simulate queued
  // uploads or a busy pipeline.
  std::uint64_t pending = 0;
  bool pipeline_idle = true;
  std::shared_ptr<AppState> state;
  std::unique_ptr<ManagerRig> rig;

  // rig is built first so that state can share rig->clock; the gate lambda reaches state only when
  // it is called, after both exist.
  GateRig() {
    rig = std::make_unique<ManagerRig>(CheckConfig{}, [this](std::chrono::nanoseconds quiet, std::uint64_t now) {
      return state->activity_gate(quiet, now);
    });
    state = AppState::create(AppState::Parts{
        .watcher = nullptr,
        .pipeline = nullptr,
        .upload_queue = nullptr,
        .activity = ActivityClock(),
        .pending_jobs = [this] { return pending; },
        .pipeline_idle = [this] { return pipeline_idle; },
        .clock = rig->clock,
    });
  }
  std::uint64_t now() const { return rig->clock->unix_ms(); }
};

// The cases are ordered by priority: dry run, then postponed, game running, scan, uploads, live
// match, quiet period, and finally ready-to-install.
TEST(InstallGate, FirstMatchingReasonWins) {
  using K = InstallWaitReason::Kind;
  struct Case {
    const char* name;
    std::function<void(GateRig&)> arrange;
    InstallWaitReason expected;
  };
  const std::uint64_t hour = MS_PER_HOUR;
  // One hour past the test's "now", which is kStartMs plus the 600,000 ms (10 minutes) the clock
  // advances in each case.
  const std::uint64_t until = static_cast<std::uint64_t>(testing::kStartMs) + 600'000 + hour;
  // Every case starts idle: the last activity lies 10 minutes back.
  const Case cases[] = {
      {"idle", [](GateRig&) {}, InstallWaitReason::of(K::ReadyToInstall)},
      {"dry run beats a postponement and the game",
       [&](GateRig& g) {
         g.rig->dry_run = true;
         g.rig->game_running = true;
         g.rig->manager->postponed_until_ms = until;
       },
       InstallWaitReason::of(K::DryRun)},
      {"postponed beats the game",
       [&](GateRig& g) {
         g.rig->game_running = true;
         g.rig->manager->postponed_until_ms = until;
       },
       InstallWaitReason::postponed(until)},
      {"a postponement in the past counts no more",
       [](GateRig& g) { g.rig->manager->postponed_until_ms = g.now() - 1; }, InstallWaitReason::of(K::ReadyToInstall)},
      {"game running beats a scan",
       [](GateRig& g) {
         g.rig->game_running = true;
         g.state->active_scans = 1;
       },
       InstallWaitReason::of(K::HotsRunning)},
      {"scan beats uploads",
       [](GateRig& g) {
         g.state->active_scans = 1;
         g.pending = 3;
       },
       InstallWaitReason::of(K::ScanActive)},
      {"queued uploads", [](GateRig& g) { g.pending = 1; }, InstallWaitReason::of(K::UploadsActive)},
      {"an upload in flight", [](GateRig& g) { g.pipeline_idle = false; }, InstallWaitReason::of(K::UploadsActive)},
      {"a new replay being handled",
       [](GateRig& g) { g.state->live_replays_in_flight.with([](auto& s) { s.insert("/r/a.StormReplay"); }); },
       InstallWaitReason::of(K::UploadsActive)},
      {"uploads beat a live match",
       [](GateRig& g) {
         g.pending = 1;
         g.state->last_lobby_activity_ms = g.now();
       },
       InstallWaitReason::of(K::UploadsActive)},
      {"lobby seen 2,099,999 ms ago",
       [](GateRig& g) { g.state->last_lobby_activity_ms = g.now() - (LIVE_MATCH_WINDOW_MS - 1); },
       InstallWaitReason::of(K::LiveMatchActive)},
      {"lobby seen 2,100,000 ms ago",
       [](GateRig& g) { g.state->last_lobby_activity_ms = g.now() - LIVE_MATCH_WINDOW_MS; },
       InstallWaitReason::of(K::ReadyToInstall)},
      {"active 240,000 ms ago", [](GateRig& g) { g.state->activity.stamp(g.now() - 240'000); },
       InstallWaitReason::quiet_period(60)},
      {"active 299,500 ms ago", [](GateRig& g) { g.state->activity.stamp(g.now() - 299'500); },
       InstallWaitReason::quiet_period(1)},
      {"active 300,000 ms ago", [](GateRig& g) { g.state->activity.stamp(g.now() - 300'000); },
       InstallWaitReason::of(K::ReadyToInstall)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig per case, so no state from one case reaches the next.
    GateRig g;
    g.rig->clock->advance(10min);
    g.rig->manager->set_status(UpdatePhase::ready("0.7.0"));
    c.arrange(g);
    auto reply = g.rig->run(commands::get_update_status(g.rig->manager));
    ASSERT_TRUE(reply);
    // The reply is the ready phase carrying the reason the gate worked out.
    EXPECT_EQ(json::write(*reply), json::write(to_json(UpdatePhase::ready("0.7.0", c.expected))));
    // The answer is worked out, not stored.
    EXPECT_EQ(g.rig->manager->status(), UpdatePhase::ready("0.7.0"));
  }
}

// The game probe runs once when the phase is ready and never otherwise; phases that are not ready
// come back exactly as stored.
TEST(InstallGate, StatusCommandProbesTheGameOnlyWhenReady) {
  for (auto phase : {UpdatePhase::idle(), UpdatePhase::available("0.7.0", "u"), UpdatePhase::error("x"),
                     UpdatePhase::ready("0.7.0")}) {
    ManagerRig rig;
    std::atomic<int> probes{0};
    UpdateManager::Host host;
    host.clock = rig.clock;
    host.dry_run = [] { return false; };
    host.game_running = [&] {
      ++probes;
      return true;
    };
    host.blocking = rig.runtime.blocking_executor();
    auto manager = std::make_shared<UpdateManager>(host, CheckConfig{});
    manager->set_status(phase);
    auto reply = rig.run(commands::get_update_status(manager));
    ASSERT_TRUE(reply);
    if (phase.is_ready()) {
      EXPECT_EQ(probes, 1);
      EXPECT_EQ(json::write(*reply), R"({"status":"ready","version":"0.7.0","waiting_on":{"reason":"hots-running"}})");
    } else {
      EXPECT_EQ(probes, 0);
      EXPECT_EQ(json::write(*reply), json::write(to_json(phase)));
    }
  }
}

// A probe that throws is taken as "game not running", so the gate falls through to
// ready-to-install.
TEST(InstallGate, ProbeThatFailsCountsAsGameNotRunning) {
  ManagerRig rig;
  UpdateManager::Host host;
  host.clock = rig.clock;
  host.dry_run = [] { return false; };
  host.game_running = []() -> bool { throw std::runtime_error("no /proc"); };
  host.blocking = rig.runtime.blocking_executor();
  auto manager = std::make_shared<UpdateManager>(host, CheckConfig{});
  manager->set_status(UpdatePhase::ready("0.7.0"));
  auto reply = rig.run(commands::get_update_status(manager));
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::write(*reply), R"({"status":"ready","version":"0.7.0","waiting_on":{"reason":"ready-to-install"}})");
}

// An install is due only for a ready phase whose postponement is unset or already past. An offset
// of +1 ms still blocks it, while -1 ms does not.
TEST(InstallDue, OnlyReadyAndNoLongerPostponed) {
  struct Case {
    UpdatePhase phase;
    std::int64_t postponed_offset_ms;  // against now; 0 = not postponed
    bool due;
  };
  const Case cases[] = {
      {UpdatePhase::idle(), 0, false},
      {UpdatePhase::checking(), 0, false},
      {UpdatePhase::available("0.7.0", "u"), 0, false},
      {UpdatePhase::installing("0.7.0"), 0, false},
      {UpdatePhase::error("x"), 0, false},
      {UpdatePhase::ready("0.7.0"), 0, true},
      {UpdatePhase::ready("0.7.0"), 1, false},
      {UpdatePhase::ready("0.7.0"), -1, true},
  };
  for (const auto& c : cases) {
    ManagerRig rig;
    rig.manager->set_status(c.phase);
    // An offset of 0 leaves postponed_until_ms untouched, meaning no postponement.
    if (c.postponed_offset_ms != 0)
      rig.manager->postponed_until_ms = static_cast<std::uint64_t>(testing::kStartMs + c.postponed_offset_ms);
    EXPECT_EQ(rig.manager->install_due(), c.due) << json::write(to_json(c.phase)) << " " << c.postponed_offset_ms;
  }
}

// A missing or null hours value becomes 24, and the rest is clamped to 1–168. For example, 0
// becomes 1 and 1000 becomes 168, giving kStartMs + 168 * MS_PER_HOUR.
TEST(PostponeUpdate, HoursAreDefaultedAndClampedAndTheReplyIsTheEventPayload) {
  struct Case {
    const char* args;
    std::uint64_t hours;
  };
  const Case cases[] = {
      {"{}", 24}, {R"({"hours":null})", 24}, {R"({"hours":0})", 1},      {R"({"hours":1})", 1},
      {R"({"hours":24})", 24}, {R"({"hours":168})", 168}, {R"({"hours":1000})", 168},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    ManagerRig rig;
    auto reply = commands::postpone_update(*rig.manager, json::parse(c.args).value());
    ASSERT_TRUE(reply) << reply.error();
    const std::uint64_t expected = static_cast<std::uint64_t>(testing::kStartMs) + c.hours * MS_PER_HOUR;
    // The reply, the stored time and the single update-postponed payload all hold the same number.
    EXPECT_EQ(json::write(*reply), std::to_string(expected));
    EXPECT_EQ(rig.manager->postponed_until_ms.load(), expected);
    EXPECT_EQ(rig.events->payloads("update-postponed"), std::vector<std::string>{std::to_string(expected)});
  }
}

TEST(PostponeUpdate, AnHoursValueThatIsNoU32IsRejectedBeforeAnythingIsPostponed) {
  // Rejected inputs: a negative value, a string, 4294967296 (one past the u32 maximum) and a
  // fraction.
  for (const char* args : {R"({"hours":-1})", R"({"hours":"5"})", R"({"hours":4294967296})", R"({"hours":1.5})"}) {
    SCOPED_TRACE(args);
    ManagerRig rig;
    auto reply = commands::postpone_update(*rig.manager, json::parse(args).value());
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with("invalid args `hours` for command `postpone_update`: ")) << reply.error();
    EXPECT_EQ(rig.manager->postponed_until_ms.load(), 0u);
    EXPECT_TRUE(rig.events->all().empty());
  }
}

// When the phase is not ready, postponing sends only update-postponed and leaves the status alone.
// When it is ready, the first postpone also sends a status carrying the new reason. A second
// postpone to the same time sends only update-postponed again.
TEST(PostponeUpdate, OnlyAReadyStatusTakesTheNewWaitReasonAndOnlyOnce) {
  ManagerRig rig;
  rig.manager->set_status(UpdatePhase::available("0.7.0", "u"));
  rig.events->clear();
  std::uint64_t u = rig.manager->postpone(2);
  EXPECT_EQ(rig.events->all().size(), 1u) << "update-postponed only";
  EXPECT_EQ(rig.manager->status(), UpdatePhase::available("0.7.0", "u"));

  rig.manager->set_status(UpdatePhase::ready("0.7.0"));
  rig.events->clear();
  // The clock stands still, so both compute the same time.
  EXPECT_EQ(rig.manager->postpone(2), u);
  EXPECT_EQ(rig.manager->postpone(2), u);
  auto seen = rig.events->all();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, "update-postponed");
  EXPECT_EQ(seen[1], (std::pair<std::string, std::string>{
                         "update-status", R"({"status":"ready","version":"0.7.0","waiting_on":{"reason":"postponed",)"
                                          R"("until_ms":)" + std::to_string(u) + "}}"}));
  EXPECT_EQ(seen[2].first, "update-postponed");
}

// set_status does not compare with the current phase, so setting an equal phase still sends a
// second event.
TEST(SetStatus, EmitsEveryTimeEvenForAnEqualPhase) {
  ManagerRig rig;
  rig.manager->set_status(UpdatePhase::checking());
  rig.manager->set_status(UpdatePhase::checking());
  EXPECT_EQ(rig.events->payloads("update-status"),
            (std::vector<std::string>{R"({"status":"checking"})", R"({"status":"checking"})"}));
}

}  // namespace
}  // namespace tarvex::updater
