/*
 * Checks AppState, the shared state built from a pending-job callback, an idle callback and a
 * manual clock, and also ScanActivityGuard, which counts running scans. Each test builds a fresh
 * Fixture whose clock starts at kStart, so every expected time is kStart plus the advances made
 * since. The gate cases fix which condition wins when several hold at once. Other tests cover the
 * scan-cancel slot, how a live lobby ends, the change-reporting setter for the toon limit, and
 * releasing in-flight paths.
 */
#include "state.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarvex {
// Readable gate values in failure messages.
void PrintTo(const ActivityGate& g, std::ostream* os) {
  // The name is picked by the numeric value of kind, so this list must stay in the same order as
  // ActivityGate::Kind.
  const char* names[] = {"ScanActive", "UploadsActive", "LiveMatchActive", "QuietPeriod"};
  *os << names[static_cast<int>(g.kind)];
  if (g.kind == ActivityGate::Kind::QuietPeriod) *os << "(" << g.remaining_secs << " s)";
}
}  // namespace tarvex

namespace {

using namespace tarvex;
using namespace std::chrono_literals;
using Kind = ActivityGate::Kind;

constexpr std::int64_t kStart = 1'700'000'000'000;  // Unix ms when the state is made

// The two callbacks read pending and idle through this, so a test steers the gate by changing
// those fields. The fixture must therefore stay where it was built for as long as state is used.
struct Fixture {
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::uint64_t pending = 0;
  bool idle = true;
  std::shared_ptr<AppState> state;

  Fixture() {
    // The clock is set before create, so the activity clock starts at kStart, as the first test
    // checks.
    clock->set_unix_ms(kStart);
    AppState::Parts parts;
    parts.pending_jobs = [this] { return pending; };
    parts.pipeline_idle = [this] { return idle; };
    parts.clock = clock;
    state = AppState::create(std::move(parts));
  }
};

TEST(AppState, CreatedEmptyWithTheActivityClockAtNow) {
  Fixture f;
  EXPECT_EQ(f.state->activity.get(), static_cast<std::uint64_t>(kStart));
  EXPECT_FALSE(f.state->scan_cancel.get());
  EXPECT_FALSE(f.state->active_lobby.get());
  EXPECT_FALSE(f.state->account_status());
  EXPECT_FALSE(f.state->toon_limit());
  EXPECT_FALSE(f.state->install_state);
  EXPECT_EQ(f.state->active_scans.load(), 0u);
  EXPECT_EQ(f.state->last_lobby_activity_ms.load(), 0u);
  EXPECT_TRUE(f.state->live_replays_in_flight.get().empty());
}

// These cases fix the order of the checks. A running scan wins over uploads (pending jobs, a busy
// pipeline or a replay in flight). Uploads win over a live match, and a live match wins over the
// quiet period. A lobby stamp 2,099,999 ms before now still counts as a live match, while
// 2,100,000 ms falls through to the quiet test.
TEST(AppState, ActivityGateTimings) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    std::int64_t now_after_activity_ms;  // now minus the activity clock
    std::chrono::nanoseconds quiet;
    std::optional<ActivityGate> expected;
  } cases[] = {
      {"idle long after activity", {}, 3'600'000, 300s, std::nullopt},
      {"298,999 ms ago", {}, 298'999, 300s, ActivityGate{Kind::QuietPeriod, 2}},
      {"299,000 ms ago", {}, 299'000, 300s, ActivityGate{Kind::QuietPeriod, 1}},
      {"299,999 ms ago", {}, 299'999, 300s, ActivityGate{Kind::QuietPeriod, 1}},
      {"300,000 ms ago", {}, 300'000, 300s, std::nullopt},
      {"just now", {}, 0, 300s, ActivityGate{Kind::QuietPeriod, 300}},
      {"activity clock ahead of now", {}, -5'000, 300s, ActivityGate{Kind::QuietPeriod, 300}},
      {"quiet period with a fraction", {}, 0, 1'500'999'999ns, ActivityGate{Kind::QuietPeriod, 2}},
      {"no quiet period", {}, 0, 0ns, std::nullopt},
      {"lobby 2,099,999 ms ago",
       [](Fixture& f) { f.state->last_lobby_activity_ms = kStart + 3'600'000 - 2'099'999; }, 3'600'000, 300s,
       ActivityGate{Kind::LiveMatchActive}},
      {"lobby 2,100,000 ms ago goes on to the quiet test",
       [](Fixture& f) { f.state->last_lobby_activity_ms = kStart + 3'600'000 - 2'100'000; }, 3'600'000, 300s,
       std::nullopt},
      {"lobby stamp in the future counts as just now",
       [](Fixture& f) { f.state->last_lobby_activity_ms = kStart + 10'000'000; }, 3'600'000, 300s,
       ActivityGate{Kind::LiveMatchActive}},
      {"pending jobs", [](Fixture& f) { f.pending = 3; }, 3'600'000, 300s, ActivityGate{Kind::UploadsActive}},
      {"pipeline busy", [](Fixture& f) { f.idle = false; }, 3'600'000, 300s, ActivityGate{Kind::UploadsActive}},
      {"new replay in flight",
       [](Fixture& f) { f.state->live_replays_in_flight.with([](auto& s) { s.insert("/r/a.StormReplay"); }); },
       3'600'000, 300s, ActivityGate{Kind::UploadsActive}},
      {"uploads win over a live match",
       [](Fixture& f) {
         f.pending = 1;
         f.state->last_lobby_activity_ms = kStart + 3'600'000;
       },
       3'600'000, 300s, ActivityGate{Kind::UploadsActive}},
      {"a running scan wins over everything",
       [](Fixture& f) {
         f.state->active_scans = 1;
         f.pending = 2;
         f.idle = false;
         f.state->last_lobby_activity_ms = kStart + 3'600'000;
       },
       0, 300s, ActivityGate{Kind::ScanActive}},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.setup) c.setup(f);
    // Activity starts at kStart, so this offset is the time since activity. For example, 298,999
    // leaves 1,001 ms of a 300 s quiet period and is reported as 2 s, so the remainder is rounded
    // up to whole seconds; a quiet period of 1.500999999 s likewise gives 2. A negative offset
    // counts as zero elapsed.
    auto now = static_cast<std::uint64_t>(kStart + c.now_after_activity_ms);
    EXPECT_EQ(f.state->activity_gate(c.quiet, now), c.expected) << c.name;
  }
}

// begin_scan fills the cancel slot with a new token and fresh flags, cancelling the batch that
// held the slot before. cancel_scan reports true only when it cancels a batch that was still live,
// and empties the slot.
TEST(AppState, ScanCancellation) {
  Fixture f;
  EXPECT_FALSE(f.state->cancel_scan());  // no batch

  auto first = f.state->begin_scan();
  EXPECT_FALSE(first.token.is_cancelled());
  EXPECT_FALSE(first.flags->quota_hit);
  auto second = f.state->begin_scan();  // replaces and cancels the running batch
  EXPECT_TRUE(first.token.is_cancelled());
  EXPECT_FALSE(second.token.is_cancelled());
  EXPECT_NE(first.flags, second.flags);

  // Tokens made from the batch token are cancelled along with it.
  auto job_token = second.token.child();
  EXPECT_TRUE(f.state->cancel_scan());
  EXPECT_TRUE(job_token.is_cancelled());
  EXPECT_FALSE(f.state->cancel_scan());  // the slot is empty now
  EXPECT_FALSE(f.state->scan_cancel.get());

  // A batch whose token was cancelled elsewhere does not count.
  auto third = f.state->begin_scan();
  third.token.cancel();
  EXPECT_FALSE(f.state->cancel_scan());
}

TEST(AppState, LiveLobbyEndsIntoAReplayLobby) {
  Fixture f;
  ActiveLobby lobby;
  lobby.lobby_hash = "h";
  lobby.source = "live";
  f.state->active_lobby.set(lobby);
  f.clock->advance(10s);
  // This stamps both the lobby time and the general activity clock with the clock's now, here
  // kStart + 10,000.
  f.state->touch_lobby_activity();
  EXPECT_EQ(f.state->last_lobby_activity_ms.load(), static_cast<std::uint64_t>(kStart + 10'000));
  EXPECT_EQ(f.state->activity.get(), static_cast<std::uint64_t>(kStart + 10'000));

  f.clock->advance(5s);
  // Ending a live lobby with true turns it into a replay lobby and returns it. It also clears the
  // lobby time and stamps activity with the current kStart + 15,000.
  auto ended = f.state->end_live_lobby(true);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->source, "replay");
  EXPECT_EQ(f.state->active_lobby.get()->source, "replay");
  EXPECT_EQ(f.state->last_lobby_activity_ms.load(), 0u);
  EXPECT_EQ(f.state->activity.get(), static_cast<std::uint64_t>(kStart + 15'000));

  // A replay lobby stays as it is, but the lobby time is still cleared; with
  // no live lobby time there is nothing to stamp.
  f.state->last_lobby_activity_ms = 123;
  f.clock->advance(5s);
  EXPECT_FALSE(f.state->end_live_lobby(false));
  EXPECT_EQ(f.state->last_lobby_activity_ms.load(), 0u);
  // Activity stays at kStart + 15,000 although the clock reads kStart + 20,000, so no stamp
  // happened.
  EXPECT_EQ(f.state->activity.get(), static_cast<std::uint64_t>(kStart + 15'000));
  EXPECT_FALSE(f.state->end_live_lobby(true));
  EXPECT_EQ(f.state->activity.get(), static_cast<std::uint64_t>(kStart + 15'000));
  f.state->active_lobby.set(std::nullopt);
  // With no lobby at all, there is nothing to return.
  EXPECT_FALSE(f.state->end_live_lobby(true));
}

TEST(AppState, ToonLimitAndAccountStatusSlots) {
  Fixture f;
  // set_toon_limit reports whether the stored value changed. Absent to absent and an equal limit
  // give false; a changed field or a removal gives true.
  EXPECT_FALSE(f.state->set_toon_limit(std::nullopt));  // both absent
  OwnerToonLimit limit{12, 3, 13, 10, 3};
  EXPECT_TRUE(f.state->set_toon_limit(limit));
  EXPECT_FALSE(f.state->set_toon_limit(limit));
  limit.paused_folders_count = 4;
  EXPECT_TRUE(f.state->set_toon_limit(limit));
  EXPECT_EQ(f.state->toon_limit(), limit);
  EXPECT_TRUE(f.state->set_toon_limit(std::nullopt));
  EXPECT_FALSE(f.state->toon_limit());

  // The account status slot only stores and returns what it is given.
  AccountStatus status;
  status.paired = true;
  f.state->set_account_status(status);
  EXPECT_EQ(f.state->account_status(), status);
  f.state->set_account_status(std::nullopt);
  EXPECT_FALSE(f.state->account_status());
}

TEST(AppState, InFlightReleases) {
  Fixture f;
  f.state->live_replays_in_flight.with([](auto& s) { s.insert("/a"); s.insert("/b"); });
  f.state->save_files_in_flight.with([](auto& s) { s.insert("/s"); });
  f.state->release_live_replay("/a");
  // Releasing a path that is not held leaves the set as it was.
  f.state->release_live_replay("/missing");
  f.state->release_save_file("/s");
  EXPECT_EQ(f.state->live_replays_in_flight.get(), (std::set<std::filesystem::path>{"/b"}));
  EXPECT_TRUE(f.state->save_files_in_flight.get().empty());
}

// Each guard raises active_scans while it lives and stamps activity both when it is made and when
// it is destroyed. The inner guard stamps kStart + 1,000 at creation, and the outer guard's end at
// kStart + 3,000 is the last stamp.
TEST(ScanActivityGuard, CountsWhileAliveAndStampsBothEnds) {
  Fixture f;
  {
    ScanActivityGuard first(f.state);
    f.clock->advance(1s);
    {
      ScanActivityGuard second(f.state);
      EXPECT_EQ(f.state->active_scans.load(), 2u);
      EXPECT_EQ(f.state->activity.get(), static_cast<std::uint64_t>(kStart + 1'000));
      f.clock->advance(1s);
    }
    EXPECT_EQ(f.state->active_scans.load(), 1u);
    f.clock->advance(1s);
  }
  EXPECT_EQ(f.state->active_scans.load(), 0u);
  EXPECT_EQ(f.state->activity.get(), static_cast<std::uint64_t>(kStart + 3'000));

  // However the holder ends: here by an exception.
  try {
    ScanActivityGuard g(f.state);
    // The guard's destructor runs while the exception unwinds, so the count drops back to zero.
    throw std::runtime_error("scan failed");
  } catch (const std::exception&) {
  }
  EXPECT_EQ(f.state->active_scans.load(), 0u);

  // Guards on many threads leave the counter at 0.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([s = f.state] {
      for (int k = 0; k < 1000; ++k) ScanActivityGuard g(s);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.state->active_scans.load(), 0u);
}

}  // namespace
