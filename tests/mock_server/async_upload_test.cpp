// The asynchronous upload of dry-run mode: latency wait, parsing on the
// blocking pool, and the answer the pipeline sees.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "fixtures.h"

namespace tarvex::mock_server::testing {
namespace {

// Pairs the fake world with two single-thread pools: one runs the upload coroutine, the other is
// handed to the mock as its blocking executor. parser_threads records every thread the summary
// parser ran on and is guarded by mutex. It is held by shared_ptr because the parser wrapper
// captures it and can outlive the test's stack frame.
struct AsyncWorld {
  std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
  boost::asio::thread_pool tasks{1};
  // One thread only, so the id returned by blocking_thread() is the only id a correct run can put
  // in parser_threads.
  boost::asio::thread_pool blocking{1};
  std::mutex mutex;
  std::set<std::thread::id> parser_threads;

  // Posts a task that reports its own thread id and blocks on the result. Calling it from the
  // blocking pool's only thread would wait on itself, so tests call it from the main thread.
  std::thread::id blocking_thread() {
    std::promise<std::thread::id> id;
    boost::asio::post(blocking, [&] { id.set_value(std::this_thread::get_id()); });
    return id.get_future().get();
  }
};

// Seeds a good summary and match, then wraps parse_summary so each call records its thread before
// it delegates to the fake. env.blocking points at the blocking pool so the test can see where
// parsing ran.
std::shared_ptr<MockServer> async_mock(const std::shared_ptr<AsyncWorld>& w) {
  w->world->summary = good_summary();
  w->world->analysis = good_match();
  MockEnvironment env = fake_environment(w->world);
  // The fake is copied out before parse_summary is replaced, so the wrapper calls the fake and not
  // itself.
  auto inner = env.parse_summary;
  env.parse_summary = [w, inner](std::span<const std::uint8_t> b, std::string_view n) {
    {
      // Only the thread insert is under AsyncWorld's mutex; the inner fake takes the world's own
      // mutex after this scope ends.
      std::lock_guard lock(w->mutex);
      w->parser_threads.insert(std::this_thread::get_id());
    }
    return inner(b, n);
  };
  env.blocking = w->blocking.get_executor();
  return MockServer::create(open_policy(), std::move(env), test_config());
}

// Runs one upload on the task pool, letting the fake clock through the latency wait.
tarvex_api::UploadAnswer run_upload(AsyncWorld& w, const std::shared_ptr<MockServer>& mock,
                                    tarvex_api::UploadRequest req) {
  // Spawns on the tasks pool, so the coroutine runs there while this thread drives the clock;
  // use_future lets this thread wait for the answer.
  auto fut = boost::asio::co_spawn(w.tasks, mock->upload_replay(std::move(req)), boost::asio::use_future);
  // The upload is expected to register exactly one sleeper on the manual clock; advancing only
  // after that makes the advance count against that wait.
  EXPECT_TRUE(w.world->clock->wait_for_sleepers(1));
  w.world->advance(MOCK_UPLOAD_LATENCY);
  return fut.get();
}

// The clock is advanced in two steps. Latency minus 1ms must leave the upload still sleeping and
// the parser untouched, and only the final 1ms lets it finish.
TEST(MockAsyncUpload, WaitsTheLatencyAndParsesOnTheBlockingPool) {
  auto w = std::make_shared<AsyncWorld>();
  auto mock = async_mock(w);
  auto fut = boost::asio::co_spawn(w->tasks, mock->upload_replay(upload("abc")), boost::asio::use_future);
  ASSERT_TRUE(w->world->clock->wait_for_sleepers(1));
  w->world->advance(MOCK_UPLOAD_LATENCY - 1ms);
  EXPECT_EQ(w->world->clock->sleepers(), 1u) << "the upload must wait the whole latency";
  // Zero summary calls at this point shows that parsing starts only after the whole latency has
  // passed.
  EXPECT_EQ(w->world->summary_calls, 0);
  w->world->advance(1ms);
  auto answer = fut.get();
  EXPECT_TRUE(answer.status.is(UploadStatus::Kind::Queued)) << answer.status.type_name();

  // Taken after fut.get(), so all parsing is over. The expected set holds just the blocking
  // thread, so any parse on the tasks thread would fail the check.
  const auto blocking_thread = w->blocking_thread();
  std::lock_guard lock(w->mutex);
  EXPECT_EQ(w->parser_threads, std::set<std::thread::id>{blocking_thread});
}

// The mark is taken before the upload so only this upload's lines are counted. The expected line
// carries the request's file name, the 80 bytes from mpq_bytes(80) and HTTP 202, and it must
// appear exactly once.
TEST(MockAsyncUpload, LogsTheRequestLine) {
  auto& tap = LogTap::instance();
  const auto mark = tap.mark();
  auto w = std::make_shared<AsyncWorld>();
  auto mock = async_mock(w);
  run_upload(*w, mock, upload("abc", "Nice Game.StormReplay", mpq_bytes(80)));
  EXPECT_EQ(count_of(tap.since(mark),
                     "[DRY RUN \u2022 MOCK SERVER] POST /api/upload-replay Nice Game.StormReplay (80 bytes) -> HTTP 202"),
            1u);
}

}  // namespace
}  // namespace tarvex::mock_server::testing

namespace tarvex::mock_server::testing {
namespace {

// Every forced scenario and every reply shape, through the real
// classification, as the pipeline receives them.
TEST(MockAsyncUpload, AnswersThePipelineSees) {
  // Several scenarios and reply shapes run through one mock in turn. Each upload uses its own
  // hash, so a file accepted earlier cannot turn a later case into a duplicate.
  auto w = std::make_shared<AsyncWorld>();
  auto mock = async_mock(w);
  // Writes under the world's mutex because env.scenario reads it under the same lock from the
  // tasks thread.
  auto set_scenario = [&](std::optional<std::string> s) {
    std::lock_guard lock(w->world->mutex);
    w->world->scenario = std::move(s);
  };

  struct Case {
    const char* scenario;
    UploadStatus status;
    std::optional<std::uint64_t> retry_after;
    bool daily_quota;
    bool upgrade_required;
  };
  // The first entry has surrounding blanks and mixed case and is still expected to give the
  // rate-limit answer with a 5-second pause. "426" is the only entry that sets upgrade_required,
  // and its status is forbidden.
  const Case cases[] = {
      {" Rate_Limit ", UploadStatus::rate_limited("Mock server rate limit triggered"), 5, false, false},
      {"daily_quota", UploadStatus::rate_limited("Daily upload quota of 1500 replays exceeded for new standing"),
       std::nullopt, true, false},
      {"401", UploadStatus::unauthorized("Unauthorized uploader token (mock scenario)"), std::nullopt, false, false},
      {"forbidden", UploadStatus::forbidden("Uploader install is suspended (mock scenario)"), std::nullopt, false,
       false},
      {"426", UploadStatus::forbidden("Please upgrade TARVEX Uploader to the latest version."), std::nullopt, false,
       true},
      {"service_unavailable", UploadStatus::error("Database temporarily unavailable. Please retry."), 5, false, false},
  };
  // SCOPED_TRACE tags each failure with its scenario. No forced scenario is expected to carry a
  // server code or a cutoff policy.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    set_scenario(c.scenario);
    auto a = run_upload(*w, mock, upload("scenario"));
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.retry_after_secs, c.retry_after);
    EXPECT_EQ(a.daily_quota, c.daily_quota);
    EXPECT_EQ(a.upgrade_required, c.upgrade_required);
    EXPECT_EQ(a.server_code, std::nullopt);
    EXPECT_EQ(a.cutoff_policy, std::nullopt);
  }
  // Clears the forced scenario so the uploads below take the normal validation path.
  set_scenario(std::nullopt);

  auto queued = run_upload(*w, mock, upload("abc"));
  // The answer's fingerprint is the lowercase form that good_match sets, although good_summary
  // holds it in capitals.
  EXPECT_EQ(queued.status, UploadStatus::queued("Dry run: validated & queued on mock server (not uploaded to svc.test)"));
  EXPECT_EQ(queued.fingerprint, "0a1b2c3d-0000-4000-8000-00000000abcd");
  // The same hash "abc" a second time must come back as a duplicate that carries the same
  // fingerprint.
  auto duplicate = run_upload(*w, mock, upload("abc"));
  EXPECT_EQ(duplicate.status, UploadStatus::duplicate());
  EXPECT_EQ(duplicate.fingerprint, "0a1b2c3d-0000-4000-8000-00000000abcd");

  // The default policy turns this patch away. The answer carries the server code and a copy of the
  // policy, and open_policy is restored afterwards so later cases are not skipped for their patch.
  mock->set_cutoff_policy(CutoffPolicy::default_policy());
  auto patch = run_upload(*w, mock, upload("old"));
  EXPECT_EQ(patch.status, UploadStatus::skipped(SkipReason::UnsupportedPatch));
  EXPECT_EQ(patch.server_code, "UNSUPPORTED_PATCH");
  EXPECT_EQ(patch.cutoff_policy, CutoffPolicy::default_policy());
  mock->set_cutoff_policy(open_policy());

  // Dropping one player leaves nine, which the mock classifies as a server skip with code
  // INVALID_ROSTER.
  auto nine = good_match();
  nine.players.pop_back();
  w->world->analysis = nine;
  auto roster = run_upload(*w, mock, upload("nine"));
  EXPECT_EQ(roster.status, UploadStatus::skipped(SkipReason::ServerSkipped));
  EXPECT_EQ(roster.server_code, "INVALID_ROSTER");

  auto winless = good_match();
  for (auto& p : winless.players) p.winner = false;
  w->world->analysis = winless;
  auto no_winner = run_upload(*w, mock, upload("winless"));
  EXPECT_EQ(no_winner.status, UploadStatus::skipped(SkipReason::NoWinner));

  // 30 seconds is below the 180-second lower bound in the message. The rejection still carries the
  // fingerprint, so the analysis has already run at that point.
  auto short_game = good_match();
  short_game.game_length_secs = 30;
  w->world->analysis = short_game;
  auto rejected = run_upload(*w, mock, upload("short"));
  EXPECT_EQ(rejected.status, UploadStatus::rejected("Game length 30s is outside 180-5400s."));
  EXPECT_EQ(rejected.fingerprint, "0a1b2c3d-0000-4000-8000-00000000abcd");

  // mpq_bytes(3) writes only the first three header bytes, so the header check rejects the file.
  auto early = run_upload(*w, mock, upload("tiny", "a.StormReplay", mpq_bytes(3)));
  EXPECT_EQ(early.status, UploadStatus::rejected("Invalid file format: Missing Blizzard MPQ header"));
}

// answer_from_reply is called directly, with no mock or clock. A 429 with no retry value gets 30
// seconds and one with 7 keeps 7. A 503 gets 15, and a 500 gets no pause at all.
TEST(MockAnswer, NonFinalKindsTakeTheirDefaultPauses) {
  struct Case {
    // MockReply is built here as body, HTTP status and an optional retry-after in seconds.
    MockReply reply;
    UploadStatus status;
    std::optional<std::uint64_t> retry_after;
  };
  const Case cases[] = {
      {{R"({"status":"rate_limited","error":"slow down"})", 429, std::nullopt}, UploadStatus::rate_limited("slow down"),
       30},
      {{R"({"status":"rate_limited","error":"slow down"})", 429, 7}, UploadStatus::rate_limited("slow down"), 7},
      {{"", 503, std::nullopt}, UploadStatus::error("Service unavailable (HTTP 503)"), 15},
      {{"", 500, std::nullopt}, UploadStatus::error("HTTP 500"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.body + " " + std::to_string(c.reply.status));
    auto a = answer_from_reply(c.reply);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.retry_after_secs, c.retry_after);
    // None of these replies is a daily-quota case, so the flag stays false for each of them.
    EXPECT_FALSE(a.daily_quota);
  }
}

// Only the retryable 500 is fed in. Exactly one WARN line with the mock's target and the HTTP 500
// text must appear after the mark.
TEST(MockAnswer, RetryableErrorIsLoggedAsWarning) {
  auto& tap = LogTap::instance();
  const auto mark = tap.mark();
  answer_from_reply(MockReply{"", 500, std::nullopt});
  EXPECT_EQ(count_of(tap.since(mark), "WARN  tarvex_uploader_lib::mock_server] [DRY RUN \u2022 MOCK SERVER] Upload "
                                      "returned retryable error: HTTP 500"),
            1u);
}

}  // namespace
}  // namespace tarvex::mock_server::testing

namespace tarvex::mock_server::testing {
namespace {

// Through the service interface in dry-run mode: the mock answers and the
// installation's marks stay untouched, unlike on the network path.
TEST(MockThroughServiceApi, ForbiddenAndUpgradeRepliesSetNoInstallMarks) {
  // The ApiClient gets the mock, an auth state with no blocked message and no upgrade flag, and a
  // default transport on the blocking pool and fake clock. Both scenarios must come back as
  // Forbidden and leave the auth state as it was created.
  auto w = std::make_shared<AsyncWorld>();
  auto mock = async_mock(w);
  auto auth = std::make_shared<AuthState>(std::nullopt, false);
  tarvex_api::ApiClient api(auth, mock, tarvex_api::default_transport(w->blocking.get_executor(), w->world->clock));

  // Here the upgrade case is forced by the name "upgrade_required", not by "426".
  for (const char* scenario : {"forbidden", "upgrade_required"}) {
    SCOPED_TRACE(scenario);
    {
      std::lock_guard lock(w->world->mutex);
      w->world->scenario = scenario;
    }
    auto fut = boost::asio::co_spawn(w->tasks, api.upload_replay(upload("x")), boost::asio::use_future);
    // Each pass again waits for the single latency sleeper before it advances the clock, as
    // run_upload does.
    ASSERT_TRUE(w->world->clock->wait_for_sleepers(1));
    w->world->advance(MOCK_UPLOAD_LATENCY);
    auto answer = fut.get();
    EXPECT_TRUE(answer.status.is(UploadStatus::Kind::Forbidden));
    EXPECT_EQ(auth->blocked_message(), std::nullopt);
    EXPECT_FALSE(auth->upgrade_required());
  }

  // rt::block_on runs the coroutine on the tasks executor and waits. The install id that comes
  // back is the mock's fixed one, so the account call was also answered by the mock.
  auto status = rt::block_on(w->tasks.get_executor(), api.fetch_account_status());
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->install_id, "mock-dry-run-install");
}

}  // namespace
}  // namespace tarvex::mock_server::testing
