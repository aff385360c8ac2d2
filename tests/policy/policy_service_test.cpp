// The local judgement of a replay and the policy service's cache, fetch and
// back-off, on a manual clock with a service interface in memory.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>

#include "common/fake_api.h"
#include "common/test_support.h"
#include "platform/store.h"
#include "policy.h"
#include "records.h"
#include "replay_parser/replay_parser.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;

// Sets only the mode, patch and winner fields. Every other summary field keeps its default, which
// is all the judging cases need.
replay_parser::ReplaySummary match(std::string mode, std::string patch, bool winner = true) {
  replay_parser::ReplaySummary s;
  s.game_mode = std::move(mode);
  s.patch = std::move(patch);
  s.has_winner = winner;
  return s;
}

TEST(SkipReasonFor, FirstMatchWinsInTheJudgingOrder) {
  const CutoffPolicy d = CutoffPolicy::default_policy();
  CutoffPolicy any_mode = d;
  // An empty allowedGameTypes list lets any mode through, though Unknown and Brawl are still
  // caught, as the last two cases show.
  any_mode.allowedGameTypes.clear();
  CutoffPolicy no_limit = d;
  // A zero limit means the policy sets no limit, yet REPLAY_HOLD_CEILING still applies.
  no_limit.maxFileSizeBytes = 0;
  CutoffPolicy huge_limit = d;
  huge_limit.maxFileSizeBytes = 1ull << 40;
  struct Case {
    std::string name;
    std::optional<replay_parser::ReplaySummary> summary;
    std::string file = "x.StormReplay";
    std::uint64_t size = 1000;
    const CutoffPolicy* policy = nullptr;
    std::optional<SkipReason> reason;
  };
  // The cases show the judging order. Size comes first: one byte over 10485760 beats both Brawl
  // and no winner. Mode is next, with Unknown matched by exact case and other modes compared
  // ignoring ASCII case. Then comes the patch, then the winner. Without a summary, a replay is
  // judged only by size and by its file name.
  const std::vector<Case> cases = {
      {"exactly the limit", match("Storm League", "2.55.4"), "x.StormReplay", 10'485'760, &d, std::nullopt},
      {"one byte over, before anything else", match("Brawl", "1.0.0", false), "x", 10'485'761, &d,
       SkipReason::TooLarge},
      {"over the limit unanalysed", std::nullopt, "x", 10'485'761, &d, SkipReason::TooLarge},
      // What a job or a scan will hold whole, whatever the policy allows.
      {"no limit: up to the hold ceiling", std::nullopt, "x", REPLAY_HOLD_CEILING, &no_limit, std::nullopt},
      {"no limit: past the hold ceiling", std::nullopt, "x", REPLAY_HOLD_CEILING + 1, &no_limit,
       SkipReason::TooLarge},
      {"a limit past the hold ceiling", std::nullopt, "x", REPLAY_HOLD_CEILING + 1, &huge_limit,
       SkipReason::TooLarge},
      {"unanalysed brawl by name", std::nullopt, "Escape From Braxis.StormReplay", 10, &d, SkipReason::Brawl},
      {"unanalysed other", std::nullopt, "Cursed Hollow.StormReplay", 10, &d, std::nullopt},
      {"Unknown", match("Unknown", "2.55.4"), "x", 1, &d, SkipReason::UnknownMode},
      {"unknown in lower case is a mode", match("unknown", "2.55.4"), "x", 1, &d, SkipReason::DisallowedMode},
      {"Brawl", match("Brawl", "2.55.4"), "x", 1, &d, SkipReason::Brawl},
      {"mode by ASCII case", match("storm league", "2.55.11"), "x", 1, &d, std::nullopt},
      {"older than the minimum", match("Storm League", "2.55.3"), "x", 1, &d, SkipReason::OldPatch},
      {"newer than every listed", match("Quick Match", "2.58.0"), "x", 1, &d, std::nullopt},
      {"no winner", match("ARAM", "2.57.0", false), "x", 1, &d, SkipReason::NoWinner},
      {"any mode but Unknown and Brawl", match("Custom", "2.57.0"), "x", 1, &any_mode, std::nullopt},
      {"any mode still not Brawl", match("Brawl", "2.57.0"), "x", 1, &any_mode, SkipReason::Brawl},
  };
  for (const auto& c : cases) {
    // A case without a summary passes nullptr, which is the unanalysed form.
    EXPECT_EQ(CutoffPolicy::skip_reason_for(c.summary ? &*c.summary : nullptr, c.file, c.size, *c.policy), c.reason)
        << c.name;
  }
  CutoffPolicy listed = d;
  listed.minMajorPatch = "9.0.0";
  // With a minimum above every patch, 2.55.3 stays too old. 2.57.0 is in the allowed list, so it
  // passes the patch check and fails only at the winner check.
  EXPECT_EQ(CutoffPolicy::skip_reason_for(&cases[12].summary.value(), "x", 1, listed), SkipReason::OldPatch);
  EXPECT_EQ(CutoffPolicy::skip_reason_for(&cases[14].summary.value(), "x", 1, listed), SkipReason::NoWinner)
      << "a listed patch passes whatever the minimum";
  EXPECT_EQ(skip_reason_from_word("Brawl"), std::nullopt);
}

// The policy skips and parser skips are disjoint, and ServerSkipped belongs to neither class.
TEST(SkipReasonClasses, PolicyParserAndNeither) {
  for (SkipReason r : {SkipReason::OldPatch, SkipReason::UnsupportedPatch, SkipReason::DisallowedMode,
                       SkipReason::TooLarge}) {
    EXPECT_TRUE(is_policy_skip(r));
    EXPECT_FALSE(is_parser_skip(r));
  }
  for (SkipReason r : {SkipReason::Brawl, SkipReason::UnknownMode, SkipReason::NoWinner}) {
    EXPECT_TRUE(is_parser_skip(r));
    EXPECT_FALSE(is_policy_skip(r));
  }
  EXPECT_FALSE(is_policy_skip(SkipReason::ServerSkipped) || is_parser_skip(SkipReason::ServerSkipped));
}

// Each test gets its own runtime, manual clock and in-memory API, plus a PolicyService with no
// persisted store that reads that clock.
class PolicyServiceTest : public ::testing::Test {
 protected:
  // Spawns the resolve coroutine on the runtime's executor and blocks on the future for its
  // result.
  CutoffPolicy resolve() {
    auto f = boost::asio::co_spawn(pools.executor(), service->resolve(api), boost::asio::use_future);
    return f.get();
  }
  // Whole seconds, the unit the service uses for fetch stamps and retry times.
  std::int64_t now() const { return static_cast<std::int64_t>(clock->unix_ms() / 1000); }
  static CutoffPolicy named(std::string v) {
    CutoffPolicy p = CutoffPolicy::default_policy();
    p.version = std::move(v);
    return p;
  }

  rt::Runtime pools{2, 1};
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<testing::FakeApi> api = std::make_shared<testing::FakeApi>();
  std::shared_ptr<PolicyService> service = std::make_shared<PolicyService>(std::nullopt, clock);
};

TEST_F(PolicyServiceTest, AnUnreachableServiceBacksOffUpToAnHourAndTheDefaultServes) {
  // The wait doubles from 300 seconds with each failure and is capped at 3600 seconds.
  const std::vector<std::int64_t> waits{300, 600, 1200, 2400, 3600, 3600};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    EXPECT_EQ(resolve(), CutoffPolicy::default_policy());
    EXPECT_EQ(api->fetches(), static_cast<int>(i + 1));
    EXPECT_EQ(service->next_retry_at(), now() + waits[i]);
    // One second short of the retry time, no fetch is made. The extra second then lands exactly on
    // it for the next round.
    clock->advance(std::chrono::seconds(waits[i] - 1));
    EXPECT_EQ(resolve(), CutoffPolicy::default_policy());
    EXPECT_EQ(api->fetches(), static_cast<int>(i + 1)) << "no request during the back-off";
    clock->advance(1s);
  }
  EXPECT_EQ(service->current(), std::nullopt) << "the default is handed out, never cached";

  // A success resets the sequence.
  api->policies = {named("v1"), testing::FakeApi::PolicyAnswer(std::unexpected(std::string("down")))};
  EXPECT_EQ(resolve().version, "v1");
  EXPECT_EQ(service->current()->lastFetchedTimestamp, now());
  clock->advance(std::chrono::seconds(POLICY_FRESH_SECS));
  EXPECT_EQ(resolve().version, "v1") << "the stale cache serves while the fetch fails";
  // The earlier success reset the back-off, so this failure waits only the first 300 seconds.
  EXPECT_EQ(service->next_retry_at(), now() + 300);
}

TEST_F(PolicyServiceTest, AFetchedPolicyIsFreshForSixHoursAndAZeroStampNever) {
  api->policies = {named("v1")};
  resolve();
  clock->advance(std::chrono::seconds(POLICY_FRESH_SECS - 1));
  resolve();
  EXPECT_EQ(api->fetches(), 1);
  clock->advance(1s);
  resolve();
  EXPECT_EQ(api->fetches(), 2);

  CutoffPolicy never = named("stored");
  never.lastFetchedTimestamp = 0;
  // store replaces the cached policy. Its stamp of 0 counts as never fetched and forces the next
  // resolve to fetch.
  service->store(never);
  resolve();
  EXPECT_EQ(api->fetches(), 3);
  CutoffPolicy future = named("future");
  // A stamp in the future keeps the policy fresh, so no fetch is made.
  future.lastFetchedTimestamp = now() + 1'000'000;
  service->store(future);
  EXPECT_EQ(resolve().version, "future");
  EXPECT_EQ(api->fetches(), 3);

  service->adopt_from_rejection(named("adopted"));
  clock->advance(std::chrono::seconds(POLICY_FRESH_SECS - 1));
  EXPECT_EQ(resolve().version, "adopted");
  EXPECT_EQ(api->fetches(), 3) << "an adopted policy counts as fetched";
}

TEST_F(PolicyServiceTest, AnAnswerWithoutAPolicyIsAFailure) {
  // An answer that holds no policy counts as a failed fetch and starts the back-off.
  api->policies = {testing::FakeApi::PolicyAnswer(std::optional<CutoffPolicy>{})};
  EXPECT_EQ(resolve(), CutoffPolicy::default_policy());
  EXPECT_EQ(service->failures(), 1u);
  EXPECT_EQ(service->next_retry_at(), now() + 300);
}

TEST_F(PolicyServiceTest, TwoRefreshesTogetherSendOneRequestAndShareItsOutcome) {
  for (bool succeeds : {true, false}) {
    SCOPED_TRACE(succeeds);
    service = std::make_shared<PolicyService>(std::nullopt, clock);
    api = std::make_shared<testing::FakeApi>();
    // Holding fetches lets the second resolve start while the first is still in flight. It then
    // takes the first's outcome instead of sending its own request, whether that outcome is a
    // success or a failure.
    api->hold_fetches = true;
    if (succeeds) api->policies = {named("shared")};
    auto a = boost::asio::co_spawn(pools.executor(), service->resolve(api), boost::asio::use_future);
    ASSERT_TRUE(api->wait_held(1));
    auto b = boost::asio::co_spawn(pools.executor(), service->resolve(api), boost::asio::use_future);
    std::this_thread::sleep_for(20ms);  // b waits for the fetch lock
    api->release_all();
    CutoffPolicy pa = a.get(), pb = b.get();
    EXPECT_EQ(api->fetches(), 1);
    EXPECT_EQ(pa, pb);
    // On failure both callers get the default policy, whose version is empty.
    EXPECT_EQ(pb.version, succeeds ? std::optional<std::string>("shared") : std::nullopt);
  }
}

// The policy lives under one key of the shared settings file, and storing it leaves the other keys
// alone. A broken file, a malformed or null cutoff_policy, or a top-level array loads as no
// policy. Passing no path at all gives a service with nothing stored.
TEST(PolicyPersistence, TheStoredPolicyIsReadBackAndAnythingUnreadableStartsEmpty) {
  test_support::TempDir dir;
  const auto file = dir.path() / "settings.json";
  platform::Store::forget_all();
  {
    std::ofstream(file) << R"({"replay_directory":"/r","launch_on_startup":true})";
  }
  auto first = policy::load_persisted(file);
  EXPECT_EQ(first->current(), std::nullopt);
  CutoffPolicy p = CutoffPolicy::default_policy();
  p.version = "kept";
  first->store(p);
  // Dropping the cached Store makes the next load read the file from disk rather than reuse the
  // instance in memory.
  platform::Store::forget_all();
  auto text = test_support::read_text(file);
  EXPECT_NE(text.find(R"("replay_directory":"/r")"), std::string::npos) << "the other keys stay: " << text;
  EXPECT_EQ(policy::load_persisted(file)->current(), p);

  for (const char* broken : {"{not json", R"({"cutoff_policy":{"windowSize":"x"}})", R"({"cutoff_policy":null})",
                             "[]"}) {
    std::ofstream(file, std::ios::trunc) << broken;
    platform::Store::forget_all();
    EXPECT_EQ(policy::load_persisted(file)->current(), std::nullopt) << broken;
  }
  EXPECT_EQ(policy::load_persisted(std::nullopt)->current(), std::nullopt);
}

}  // namespace
}  // namespace tarvex
