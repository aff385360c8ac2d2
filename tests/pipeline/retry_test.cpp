// The retry scheduler's pass over a ledger file, uploading to a loopback service.

#include <thread>

#include "pipeline_fixture.h"

namespace tarvex::pipeline_test {
namespace {

class RetryTest : public PipelineTest {
 public:
  void SetUp() override {
    PipelineTest::SetUp();
    ledger = ledger::Ledger::open(dir.path() / "ledger.sqlite3").value();
  }
  void start(UploadPipeline::Options o = {}) {
    build(std::move(o));
    queue = UploadQueue::start(pipeline, UPLOAD_CONCURRENCY);
    scheduler = std::make_shared<RetryScheduler>(pipeline, queue, hooks);
  }
  void TearDown() override { queue.reset(); }

  // A failed upload recorded earlier, due at `due_secs`.
  std::int64_t failed_row(const fs::path& file, std::int64_t due_secs) {
    ledger::LedgerRecord r;
    r.uid = "retry-" + file.filename().string();
    r.file_hash = crypto_hash(file);
    r.file_name = file.filename().string();
    r.file_path = file.string();
    r.status = UploadStatus::error("Service unavailable");
    r.recorded_at = Instant::from_unix_ms(static_cast<std::int64_t>(clock->unix_ms()) - 3'600'000);
    r.retry_at = due_secs;
    EXPECT_TRUE(ledger->record_one(r, std::nullopt));
    return ledger->with_connection([&](ledger::Db& db) {
      auto s = db.prepare("SELECT id FROM replays WHERE uid = ?1");
      (void)s->bind(1, r.uid);
      (void)s->step();
      return s->get_i64(0).value();
    });
  }
  static std::string crypto_hash(const fs::path& file) {
    auto bytes = test_support::read_bytes(file);
    return pipeline::sha256_hex(bytes);
  }
  std::int64_t now_secs() const { return static_cast<std::int64_t>(clock->unix_ms() / 1000); }
  void pass() { rt.run(scheduler->pass()); }
  bool settle() {
    for (int i = 0; i < 1000; ++i) {
      if (scheduler->waiting().empty() && queue->pending_count() == 0) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  RetryScheduler::Hooks hooks;
  std::shared_ptr<UploadQueue> queue;
  std::shared_ptr<RetryScheduler> scheduler;
};

TEST_F(RetryTest, ADueRowIsUploadedAgainAndItsRetryClaimed) {
  service.always(kUpload, queued_reply());
  fs::path file = copy(accepted_replay(), "Replays/retry.StormReplay");
  failed_row(file, now_secs() - 10);
  start();
  pass();
  ASSERT_TRUE(settle());
  ASSERT_EQ(service.count(kUpload), 1u);
  EXPECT_EQ(service.requests(kUpload)[0].parts.at("file").content, test_support::read_text(file));
  auto stored = rows(*ledger);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].status, "queued") << "the same row, now settled";
  EXPECT_FALSE(stored[0].next_attempt_at);
  pass();
  ASSERT_TRUE(settle());
  EXPECT_EQ(service.count(kUpload), 1u) << "nothing is due any more";

  // The row is in the file, not only in this connection.
  auto reopened = ledger::Ledger::open(dir.path() / "ledger.sqlite3").value();
  EXPECT_EQ(rows(*reopened).at(0).status, "queued");
}

TEST_F(RetryTest, ARowStillWaitingForItsRetryIsNotQueuedTwice) {
  Latch latch;
  service.always(kUpload, testing::Reply{500, "down"});
  fs::path file = copy(accepted_replay(), "Replays/slow.StormReplay");
  std::int64_t id = failed_row(file, now_secs() - 10);
  std::atomic<int> records{0};
  start({.before_record = [&](const ledger::LedgerRecord&) {
    if (records.fetch_add(1) == 0) latch.wait();
  }});
  pass();
  ASSERT_TRUE(latch.wait_for_waiters(1));
  EXPECT_EQ(scheduler->waiting(), std::vector<std::int64_t>{id});
  pass();  // the row is still due in the ledger, but its job has not answered
  pass();
  latch.open();
  ASSERT_TRUE(settle());
  EXPECT_EQ(service.count(kUpload), 3u) << "one job: its three attempts";
  // Its own answer counted once; no second job claimed the retry meanwhile.
  auto attempts = ledger->with_connection([&](ledger::Db& db) {
    auto q = db.prepare("SELECT attempt_count FROM replays WHERE id = ?1");
    (void)q->bind(1, id);
    (void)q->step();
    return q->get_i64(0).value();
  });
  EXPECT_EQ(attempts, 2);
  // The answer rescheduled the row; the claim after the reply moved it on.
  auto stored = rows(*ledger);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].status, "error");
  ASSERT_TRUE(stored[0].next_attempt_at);
  EXPECT_GT(*stored[0].next_attempt_at, now_secs());
}

TEST_F(RetryTest, ARowWhoseFileIsGoneOrAFolderHasItsRetryCleared) {
  fs::path gone = dir.path() / "gone.StormReplay";
  fs::path folder = dir.path() / "folder.StormReplay";
  fs::create_directories(folder);
  std::ofstream(gone) << "x";
  failed_row(gone, now_secs() - 10);
  fs::remove(gone);
  start();
  {
    ledger::LedgerRecord f;
    f.uid = "folder";
    f.file_hash = "folder-hash";
    f.file_name = "folder.StormReplay";
    f.file_path = folder.string();
    f.status = UploadStatus::error("e");
    f.recorded_at = Instant::now();
    f.retry_at = now_secs() - 5;
    ASSERT_TRUE(ledger->record_one(f, std::nullopt));
  }
  pass();
  ASSERT_TRUE(settle());
  EXPECT_EQ(service.count(kUpload), 0u);
  for (const auto& row : rows(*ledger)) EXPECT_FALSE(row.next_attempt_at);
}

TEST_F(RetryTest, NothingIsQueuedWhileBlockedOrUnderTheQuotaOrBeforeAnUpdateWithTheGameClosed) {
  service.always(kUpload, queued_reply());
  fs::path file = copy(accepted_replay(), "Replays/held.StormReplay");
  failed_row(file, now_secs() - 10);
  bool blocked = true, due = false;
  std::optional<bool> running = false;
  int rescans = 0;
  hooks.install_blocked = [&] { return blocked; };
  hooks.install_due = [&] { return due; };
  hooks.game_running = [&] { return running; };
  hooks.start_delayed_rescan = [&] { ++rescans; };
  start();

  // Blocked: the expired quota is still lifted and reported, nothing else.
  pipeline->set_daily_quota("q", clock->unix_ms() - 1);
  events.clear();
  pass();
  EXPECT_EQ(events.count("daily-quota-changed"), 1u);
  EXPECT_EQ(rescans, 0);
  blocked = false;

  pipeline->set_daily_quota("q", clock->unix_ms() + 60'000);
  pass();
  due = true;
  pipeline->clear_daily_quota();
  pass();  // update due, game closed
  running = std::nullopt;
  pass();  // probe failed
  ASSERT_TRUE(settle());
  EXPECT_EQ(service.count(kUpload), 0u);

  running = true;  // the game runs: the install waits anyway, retries go on
  pipeline->set_daily_quota("q", clock->unix_ms() - 1);
  pass();
  ASSERT_TRUE(settle());
  EXPECT_EQ(rescans, 1) << "the quota expired with no scan running";
  EXPECT_EQ(service.count(kUpload), 1u);
}

// The path of a failed upload now holds another replay (the user replaced
// it, or the game reused the name): the failed file is gone, so its row stops
// being retried, and the other replay is left to the scans and the watcher.
TEST_F(RetryTest, ARowWhoseFileNowHoldsAnotherReplayStopsBeingRetried) {
  service.always(kUpload, queued_reply());
  struct Case {
    std::string name;
    bool other_known;  // the other replay has a row of its own already
  };
  for (const Case& c : {Case{"an unknown replay", false}, Case{"a replay the ledger knows", true}}) {
    SCOPED_TRACE(c.name);
    ledger = ledger::Ledger::open_in_memory().value();
    fs::path file = copy(accepted_replay(), "Replays/" + std::to_string(c.other_known) + ".StormReplay");
    failed_row(file, now_secs() - 10);
    fs::path other = copy(old_patch_replay(), "Other/other.StormReplay");
    if (c.other_known) {
      ledger::LedgerRecord known;
      known.uid = "known-other";
      known.file_hash = crypto_hash(other);
      known.file_name = "other.StormReplay";
      known.status = UploadStatus::queued("ok");
      known.recorded_at = Instant::from_unix_ms(static_cast<std::int64_t>(clock->unix_ms()));
      ASSERT_TRUE(ledger->record_one(known, std::nullopt));
    }
    fs::copy_file(other, file, fs::copy_options::overwrite_existing);
    const auto before = rows(*ledger);
    start();
    events.clear();
    pass();
    ASSERT_TRUE(settle());
    auto after = rows(*ledger);
    ASSERT_EQ(after.size(), before.size()) << "no row for the other replay";
    EXPECT_EQ(after[0].status, "error");
    EXPECT_EQ(after[0].message, "The file changed since the failed upload");
    EXPECT_FALSE(after[0].next_attempt_at);
    EXPECT_EQ(events.count("replay-processed"), 0u);
    EXPECT_EQ(service.count(kUpload), 0u);

    // Much later: nothing of it is due any more.
    clock->advance(std::chrono::hours(24));
    pass();
    ASSERT_TRUE(settle());
    EXPECT_EQ(rows(*ledger).size(), before.size());
    EXPECT_TRUE(events.names().empty());
    EXPECT_EQ(service.count(kUpload), 0u);
  }
}

TEST_F(RetryTest, PassesComeOneIntervalApartStartingOneIntervalAfterTheStart) {
  service.always(kUpload, queued_reply());
  start();
  fs::path file = copy(accepted_replay(), "Replays/timed.StormReplay");
  failed_row(file, now_secs() - 10);
  rt::CancellationToken stop;
  rt::spawn(rt.tasks.get_executor(), RetryScheduler::run(scheduler, stop), "retry test");
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(RETRY_SCHEDULER_INTERVAL - 1s);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(service.count(kUpload), 0u);
  clock->advance(1s);
  for (int i = 0; i < 1000 && service.count(kUpload) == 0; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(service.count(kUpload), 1u);
  ASSERT_TRUE(settle());
  stop.cancel();
}

}  // namespace
}  // namespace tarvex::pipeline_test
