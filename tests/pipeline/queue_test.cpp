// The queue and its dispatcher, with uploads held on a latch.

#include <thread>

#include "common/fake_api.h"
#include "pipeline_fixture.h"

namespace tarvex::pipeline_test {
namespace {

// Jobs that need no file: the scan already read, hashed and analysed them.
class QueueTest : public ::testing::Test {
 protected:
  // hold_uploads parks each upload inside FakeApi until it is released, so a test can count how
  // many run at once. This fixture makes its own policy service and pipeline on a 2+2 thread
  // runtime.
  void SetUp() override {
    api->hold_uploads = true;
    auto policy = std::make_shared<PolicyService>(std::nullopt, clock);
    policy->store(fresh_policy(*clock));
    UploadPipeline::Options o;
    o.clock = clock;
    o.tasks = pools.executor();
    o.blocking = pools.blocking_executor();
    o.random = [] { return std::uint64_t{0}; };
    auto limiter = std::make_shared<platform::RateLimiter>(600, 100ms, [c = clock] { return c->now(); });
    pipeline = UploadPipeline::create(ledger::Ledger::open_in_memory().value(), api, policy, limiter, events.sink(),
                                      ActivityClock(), o);
  }
  // Held uploads are released before the queue goes, so no job is left parked in FakeApi when the
  // queue is destroyed.
  void TearDown() override {
    api->release_all();
    queue.reset();
  }

  // The job carries a full scan record: summary, hash and three bytes of contents. The pipeline
  // therefore never touches /nowhere, and each name gets its own hash and its own "fp-"
  // fingerprint, so jobs never collide as duplicates.
  UploadJob job(const std::string& name, std::optional<JobBatch> batch = std::nullopt) {
    static const auto summary = [] {
      replay_parser::ReplaySummary s;
      s.game_mode = "ARAM";
      s.patch = "2.55.4";
      s.map_name = "Lost Cavern";
      s.has_winner = true;
      s.played_at = "2024-01-01T00:00:00+00:00";
      return s;
    }();
    PrefilterRecord pre;
    pre.path = "/nowhere/" + name;
    pre.size = 3;
    pre.modified_ms = 1;
    pre.file_hash = crypto_hash(name);
    pre.summary = summary;
    pre.summary->fingerprint = "fp-" + name;
    pre.contents = std::make_shared<const std::vector<std::uint8_t>>(3, 'x');
    return UploadJob{pre.path, pre, std::move(batch)};
  }
  // Left-pads the name with zeros to 64 characters; for example "c0" becomes 62 zeros followed by
  // "c0".
  static std::string crypto_hash(const std::string& name) { return std::string(64 - name.size(), '0') + name; }

  rt::Runtime pools{2, 2};
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<testing::FakeApi> api = std::make_shared<testing::FakeApi>();
  EventLog events;
  std::shared_ptr<UploadPipeline> pipeline;
  std::shared_ptr<UploadQueue> queue;
};

// Polls up to 500 times, 2 ms apart (about a second), and then makes one last check.
bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return f();
}

TEST_F(QueueTest, AtMostTheGivenNumberRunAndZeroMeansOne) {
  for (std::size_t concurrency : {std::size_t{0}, std::size_t{4}}) {
    SCOPED_TRACE(concurrency);
    // Zero permits still lets one job run: 0 gives 1 and 4 stays 4.
    std::size_t limit = std::max<std::size_t>(concurrency, 1);
    queue = UploadQueue::start(pipeline, concurrency);
    std::vector<rt::ReplyReceiver<UploadResult>> replies;
    for (int i = 0; i < 6; ++i) replies.push_back(queue->enqueue(job(std::to_string(concurrency) + "-" + std::to_string(i)), false));
    ASSERT_TRUE(api->wait_held(limit));
    // The pause gives any job beyond the permits time to reach the API if it wrongly could.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(api->held(), limit) << "no more than the permits";
    // pending_count counts every job not yet answered, running or waiting, so all 6 are still
    // included.
    EXPECT_EQ(queue->pending_count(), 6u);
    auto all_answered = [&] {
      return std::all_of(replies.begin(), replies.end(), [](const auto& r) { return r.is_ready(); });
    };
    while (!all_answered()) {
      EXPECT_LE(api->held(), limit);
      // Uploads are released step by step while checking that freed permits never let more than
      // the limit in.
      api->release_all();
      std::this_thread::sleep_for(1ms);
    }
    for (auto& r : replies) EXPECT_EQ(r.wait_blocking()->tarvex_status.kind(), UploadStatus::Kind::Queued);
    EXPECT_TRUE(eventually([&] { return queue->pending_count() == 0; }));
    queue.reset();
  }
}

// Four jobs fill the permits, "taken" is pulled by the dispatcher and waits for a permit, and
// "later" stays in the channel. After one release "taken" runs fifth, and after the next the
// priority job "urgent" goes ahead of "later".
TEST_F(QueueTest, AJobAlreadyTakenStartsBeforeALaterPriorityJob) {
  queue = UploadQueue::start(pipeline, 4);
  std::vector<rt::ReplyReceiver<UploadResult>> replies;
  for (int i = 0; i < 4; ++i) replies.push_back(queue->enqueue(job("run" + std::to_string(i)), false));
  ASSERT_TRUE(api->wait_held(4));
  replies.push_back(queue->enqueue(job("taken"), false));
  replies.push_back(queue->enqueue(job("later"), false));
  // The dispatcher holds "taken" while it waits for a permit.
  std::this_thread::sleep_for(30ms);
  replies.push_back(queue->enqueue(job("urgent"), true));
  api->release_one();
  ASSERT_TRUE(api->wait_held(4));
  api->release_one();
  ASSERT_TRUE(api->wait_held(4));
  auto order = api->uploads();
  ASSERT_EQ(order.size(), 6u);
  EXPECT_EQ(order[4], "taken");
  EXPECT_EQ(order[5], "urgent") << "the priority job is the next received";
  api->release_all();
  while (api->uploads().size() < 7) std::this_thread::sleep_for(1ms);
  // "later" is the seventh upload; it is released once it has arrived.
  api->release_all();
  for (auto& r : replies) EXPECT_TRUE(r.wait_blocking());
  EXPECT_TRUE(eventually([&] { return queue->pending_count() == 0; }));
}

// With one permit held by the blocker, c0 is taken and waiting while c1 and c2 sit in the channel.
// Cancelling the batch makes the dispatcher answer c1 and c2 itself, but c0 is already on its way
// and ends through the job's own cancellation check.
TEST_F(QueueTest, JobsOfACancelledBatchAreAnsweredByTheDispatcherOrEndedByTheRoad) {
  queue = UploadQueue::start(pipeline, 1);
  auto blocker = queue->enqueue(job("blocker"), false);
  ASSERT_TRUE(api->wait_held(1));
  auto flags = std::make_shared<BatchFlags>();
  rt::CancellationToken batch;
  std::vector<rt::ReplyReceiver<UploadResult>> replies;
  for (int i = 0; i < 3; ++i) replies.push_back(queue->enqueue(job("c" + std::to_string(i), JobBatch::of(batch, flags)), false));
  // The dispatcher has taken c0 and waits for the permit; c1 and c2 wait in the channel.
  std::this_thread::sleep_for(30ms);
  // The quota flag is set before cancelling, and the dispatcher's answers are expected as
  // rate_limited with an empty message.
  flags->quota_hit.store(true);
  batch.cancel();
  EXPECT_FALSE(replies[1].is_ready()) << "nothing is received while a taken job waits for its permit";
  // Four pending: the blocker plus c0, c1 and c2.
  EXPECT_EQ(queue->pending_count(), 4u);
  api->release_all();
  EXPECT_TRUE(blocker.wait_blocking());
  auto first = replies[0].wait_blocking();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tarvex_status, UploadStatus::error("Scan cancelled")) << "started, then stopped by the road";
  for (int i : {1, 2}) {
    auto r = replies[i].wait_blocking();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->tarvex_status, UploadStatus::rate_limited("")) << "answered by the dispatcher";
    EXPECT_EQ(r->file_hash, crypto_hash("c" + std::to_string(i)));
    EXPECT_EQ(r->fingerprint, "fp-c" + std::to_string(i));
    EXPECT_TRUE(r->batch_mode);
  }
  EXPECT_TRUE(eventually([&] { return queue->pending_count() == 0; }));
  EXPECT_EQ(api->uploads(), std::vector<std::string>{"blocker"});
  EXPECT_EQ(events.count("replay-processed"), 1u) << "the blocker's; nothing of the batch is recorded";
}

// A job whose work fails outright still gives back its permit, its pending
// share and its claims; its caller gets no result.
TEST_F(QueueTest, AJobThatFailsOutrightLeavesNothingBusy) {
  // Uploads are not held here, so the throwing answer is reached at once; the thrown exception
  // leaves the reply empty.
  api->hold_uploads = false;
  api->answer = [](const tarvex_api::UploadRequest&) -> tarvex_api::UploadAnswer {
    throw std::runtime_error("service client exploded");
  };
  queue = UploadQueue::start(pipeline, 1);
  auto failed = queue->enqueue(job("boom"), true);
  EXPECT_EQ(failed.wait_blocking(), std::nullopt);
  EXPECT_TRUE(eventually([&] { return queue->pending_count() == 0; }));
  EXPECT_TRUE(pipeline->is_idle()) << "the claims went with the job";
  api->answer = [](const tarvex_api::UploadRequest&) {
    tarvex_api::UploadAnswer a;
    a.status = UploadStatus::success("ok");
    return a;
  };
  // Same name, same hash and fingerprint: a claim left behind by the failed job would make this
  // one InFlight instead of succeeding.
  auto next = queue->enqueue(job("boom"), true);
  ASSERT_TRUE(next.wait_blocking());
}

}  // namespace
}  // namespace tarvex::pipeline_test
