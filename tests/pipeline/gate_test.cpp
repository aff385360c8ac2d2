// The three brakes (daily quota, pause gate, upload rate) and the
// re-evaluation of earlier skips.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

#include "pipeline_fixture.h"

namespace tarvex::pipeline_test {
namespace {

using K = UploadStatus::Kind;

// A time one second before midnight is blocked until that midnight, while a time exactly at
// midnight counts as the new day and is blocked until the next one, 86,400,000 ms later.
TEST_F(PipelineTest, TheQuotaBlockEndsAtTheNextUtcMidnightAndChangesAreReportedOnce) {
  struct Case {
    std::int64_t now_ms;
    std::uint64_t reset_ms;
  };
  const std::int64_t midnight = 1'700'006'400'000;  // 2023-11-15T00:00:00Z
  for (const auto& c : {Case{midnight - 1000, static_cast<std::uint64_t>(midnight)},
                        Case{midnight, static_cast<std::uint64_t>(midnight + 86'400'000)}}) {
    clock->set_unix_ms(c.now_ms);
    EXPECT_EQ(pipeline->record_daily_quota("stop").reset_at_ms, c.reset_ms);
  }
  events.clear();
  // Setting the same quota twice raises only one change event, so repeated reports of one block
  // stay quiet.
  pipeline->set_daily_quota("m", 5000);
  pipeline->set_daily_quota("m", 5000);
  EXPECT_EQ(events.count("daily-quota-changed"), 1u);
  // The block holds strictly before its reset: 4999 is blocked, and at 5000 it is already lifted.
  EXPECT_TRUE(pipeline->daily_quota_block_at(4999));
  EXPECT_FALSE(pipeline->daily_quota_block_at(5000));
  // Expiry hands back the stored state only once, at or after the reset; later calls, and a clear
  // after it, find nothing.
  EXPECT_FALSE(pipeline->expire_daily_quota(4999));
  EXPECT_EQ(pipeline->expire_daily_quota(5000), (DailyQuotaState{"m", 5000}));
  EXPECT_FALSE(pipeline->expire_daily_quota(5000));
  EXPECT_FALSE(pipeline->clear_daily_quota());
  // The second event comes from the expiry alone, since neither the repeated set nor the empty
  // clear adds one.
  EXPECT_EQ(events.count("daily-quota-changed"), 2u);
}

// A single job is recorded for a retry at the reset time. A batch job is not recorded: it marks
// the shared flags and cancels the batch token.
TEST_F(PipelineTest, AStoredQuotaBlockRecordsASingleJobAndStopsABatch) {
  pipeline->set_daily_quota("quota used", clock->unix_ms() + 3'600'000);
  fs::path file = copy(accepted_replay(), "q.StormReplay");

  UploadResult single = run(file);
  EXPECT_EQ(single.tarvex_status, UploadStatus::rate_limited("quota used"));
  ASSERT_EQ(rows(*ledger).size(), 1u);
  // The ledger keeps seconds, so the reset in milliseconds is divided by 1000: now + 3,600,000 ms
  // becomes (now + 3,600,000) / 1000.
  EXPECT_EQ(rows(*ledger)[0].next_attempt_at, static_cast<std::int64_t>((clock->unix_ms() + 3'600'000) / 1000));

  ASSERT_TRUE(ledger->clear_all());
  auto flags = std::make_shared<BatchFlags>();
  rt::CancellationToken batch;
  UploadResult in_batch = run(UploadJob{file, std::nullopt, JobBatch::of(batch, flags)});
  EXPECT_EQ(in_batch.tarvex_status, UploadStatus::rate_limited("quota used"));
  EXPECT_TRUE(in_batch.batch_mode);
  EXPECT_TRUE(flags->quota_hit.load());
  EXPECT_TRUE(batch.is_cancelled()) << "the rest of the batch stops";
  EXPECT_TRUE(rows(*ledger).empty());
  // The batch's next job is stopped before it reads its file.
  UploadResult next = run(UploadJob{dir.path() / "never-read", std::nullopt, JobBatch::of(batch, flags)});
  EXPECT_EQ(next.tarvex_status, UploadStatus::error("Scan cancelled"));
  EXPECT_EQ(service.count(kUpload), 0u);
}

// A clock whose sleeps end at once, moving its time by what they waited.
class SteppingClock final : public rt::Clock {
 public:
  // Time moves only through sleep_until, so each waited step is exact and the test spends no real
  // time.
  time_point now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  std::chrono::system_clock::time_point wall_now() const override {
    std::lock_guard lock(mutex_);
    // The wall clock is a fixed Unix time plus the steady time that sleeps have added.
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000)) +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(now_ - time_point{});
  }
  rt::Task<bool> sleep_until(time_point deadline, std::optional<rt::CancellationToken> = std::nullopt) override {
    {
      std::lock_guard lock(mutex_);
      // Records the wait asked for. A deadline already passed records a negative value, and max
      // keeps time from going back.
      slept.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_).count());
      now_ = std::max(now_, deadline);
    }
    return done();
  }
  // Every requested wait in milliseconds, in order, for tests to compare against the expected
  // steps.
  std::vector<std::int64_t> slept;

 private:
  static rt::Task<bool> done() { co_return true; }
  mutable std::mutex mutex_;
  time_point now_{};
};

TEST_F(PipelineTest, ThePauseGateWaitsInStepsThenAddsJitterOnlyAfterAPause) {
  // No pause: through at once, no sleep.
  EXPECT_TRUE(rt.run(pipeline->wait_for_pause(std::nullopt)));
  EXPECT_EQ(clock->sleepers(), 0u);

  // Jitter is random % 751, so it runs from 0 to 750 ms. The value 0 adds no jitter sleep, 750
  // adds 750, and 771 wraps to 20.
  for (std::uint64_t random : {std::uint64_t{0}, std::uint64_t{750}, std::uint64_t{751 + 20}}) {
    SCOPED_TRACE(random);
    auto stepping = std::make_shared<SteppingClock>();
    auto p = UploadPipeline::create(ledger, api, policy, nullptr, {}, activity,
                                    {.clock = stepping, .tasks = rt.tasks.get_executor(),
                                     .blocking = rt.blocking.get_executor(), .random = [random] { return random; }});
    // The two seconds are waited as two 1000 ms steps, and jitter comes only after them.
    p->raise_pause(2);  // 2000 ms
    EXPECT_TRUE(rt.run(p->wait_for_pause(std::nullopt)));
    std::vector<std::int64_t> expected{1000, 1000};
    if (random % 751 != 0) expected.push_back(static_cast<std::int64_t>(random % 751));
    EXPECT_EQ(stepping->slept, expected);
  }
}

TEST_F(PipelineTest, APauseOnlyGrowsAndACancelledTokenLeavesTheGate) {
  // A shorter pause does not shorten a longer one, so 10 after 30 still ends at now + 30,000 ms.
  pipeline->raise_pause(30);
  pipeline->raise_pause(10);
  EXPECT_EQ(pipeline->pause_until_ms(), clock->unix_ms() + 30'000);
  // A huge pause saturates at the largest value instead of wrapping when it is added to now.
  pipeline->raise_pause(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(pipeline->pause_until_ms(), std::numeric_limits<std::uint64_t>::max());

  rt::CancellationToken token;
  // The gate is spawned so that it can be cancelled while it sleeps, and the cancelled wait yields
  // false.
  auto f = boost::asio::co_spawn(rt.tasks, pipeline->wait_for_pause(token), boost::asio::use_future);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  token.cancel();
  EXPECT_FALSE(f.get());
}

// Being not idle while parked shows that the job holds its claim. Once the batch is cancelled with
// the quota flag set, it reports rate limited with an empty message, and it writes no row and
// makes no upload.
TEST_F(PipelineTest, AJobWaitingAtTheGateHoldsItsClaimUntilItsBatchIsCancelled) {
  pipeline->raise_pause(3600);
  auto flags = std::make_shared<BatchFlags>();
  rt::CancellationToken batch;
  fs::path file = copy(accepted_replay(), "gate.StormReplay");
  auto f = boost::asio::co_spawn(rt.tasks,
                                 UploadPipeline::process_job(pipeline, UploadJob{file, std::nullopt,
                                                                                 JobBatch{batch.child(), flags}}),
                                 boost::asio::use_future);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_FALSE(pipeline->is_idle());
  flags->quota_hit.store(true);
  batch.cancel();
  UploadResult r = f.get();
  EXPECT_EQ(r.tarvex_status, UploadStatus::rate_limited(""));
  EXPECT_TRUE(pipeline->is_idle());
  EXPECT_TRUE(rows(*ledger).empty());
  EXPECT_EQ(service.count(kUpload), 0u);
}

TEST_F(PipelineTest, TheUploadRateIsClampedAndANewRateStartsAFullLimiter) {
  auto setup_limiter = pipeline->limiter();
  pipeline->set_upload_rate(50);
  EXPECT_NE(pipeline->limiter(), setup_limiter) << "the first call always replaces the setup limiter";
  auto same = pipeline->limiter();
  pipeline->set_upload_rate(50);
  EXPECT_EQ(pipeline->limiter(), same);
  struct Case {
    std::uint32_t asked, rate;
  };
  // Rates are clamped to the range 1 to 600 per minute: 0 becomes 1, 601 and 4,000,000,000 become
  // 600, and 7 stays 7. Each new rate starts a limiter with a full burst.
  for (auto c : {Case{0, 1}, Case{601, 600}, Case{4'000'000'000u, 600}, Case{7, 7}}) {
    pipeline->set_upload_rate(c.asked);
    EXPECT_EQ(pipeline->upload_rate(), c.rate);
    EXPECT_EQ(pipeline->limiter()->available(), c.rate) << "a full burst";
  }
}

TEST_F(PipelineTest, TwoCallersSettingDifferentRatesNeverLeaveAMismatchedLimiter) {
  // Many rounds of opposing writers give the interleavings a chance to show. After both join, the
  // limiter's capacity must equal the rate that was stored last.
  for (int round = 0; round < 200; ++round) {
    std::thread a([&] {
      for (int i = 0; i < 20; ++i) pipeline->set_upload_rate(i % 2 ? 10 : 20);
    });
    std::thread b([&] {
      for (int i = 0; i < 20; ++i) pipeline->set_upload_rate(i % 2 ? 20 : 10);
    });
    a.join();
    b.join();
    ASSERT_EQ(pipeline->limiter()->available(), pipeline->upload_rate()) << round;
  }
}

TEST_F(PipelineTest, ARateCellIsWaitedForOnTheClock) {
  // The first cell comes from the full burst at once. The second needs the whole minute: at 59 s
  // it is still pending, and at 60 s it is granted.
  pipeline->set_upload_rate(1);  // one a minute
  EXPECT_TRUE(rt.run(pipeline->wait_for_rate_cell(std::nullopt)));
  auto f = boost::asio::co_spawn(rt.tasks, pipeline->wait_for_rate_cell(std::nullopt), boost::asio::use_future);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(59s);
  EXPECT_EQ(f.wait_for(20ms), std::future_status::timeout);
  clock->advance(1s);
  EXPECT_TRUE(f.get());

  rt::CancellationToken token;
  auto g = boost::asio::co_spawn(rt.tasks, pipeline->wait_for_rate_cell(token), boost::asio::use_future);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  token.cancel();
  EXPECT_FALSE(g.get());
}

TEST_F(PipelineTest, AChangedPolicyPurgesItsEarlierSkipsOnce) {
  // Each uid also serves as the hash and the file name, which keeps the rows distinct.
  auto skip = [&](std::string uid, std::string version) {
    ledger::LedgerRecord r;
    r.uid = uid;
    r.file_hash = uid;
    r.file_name = uid + ".StormReplay";
    r.status = UploadStatus::skipped(SkipReason::OldPatch);
    r.policy_version = version;
    r.recorded_at = Instant::now();
    ASSERT_TRUE(ledger->record_one(r, std::nullopt));
  };
  skip("a", "old-rules");
  CutoffPolicy p = CutoffPolicy::default_policy();
  p.version = "new-rules";
  events.clear();
  // A new version purges skips made under other versions, reports the history change once and
  // stores the version.
  pipeline->reevaluate_policy_skips(p);
  EXPECT_TRUE(rows(*ledger).empty());
  EXPECT_EQ(events.names(), std::vector<std::string>{"history-changed"});
  EXPECT_EQ(ledger->meta_get("last_policy_version").value(), "new-rules");
  EXPECT_EQ(pipeline->last_policy_version(), "new-rules");

  // Unchanged rules: nothing is asked of the ledger.
  skip("b", "old-rules");
  // The version is unchanged, so the row recorded under the old rules stays.
  pipeline->reevaluate_policy_skips(p);
  EXPECT_EQ(rows(*ledger).size(), 1u);
  // Nothing to purge: the version is stored, nothing is reported.
  ASSERT_TRUE(ledger->clear_all());
  events.clear();
  p.version = "third";
  pipeline->reevaluate_policy_skips(p);
  EXPECT_TRUE(events.names().empty());
  EXPECT_EQ(ledger->meta_get("last_policy_version").value(), "third");

  // The next pipeline starts from the stored version.
  build();
  EXPECT_EQ(pipeline->last_policy_version(), "third");
}

TEST(PipelineStart, OlderParserDecisionsAreReEvaluatedOnce) {
  auto ledger = ledger::Ledger::open_in_memory().value();
  ledger::LedgerRecord r;
  r.uid = "u";
  r.file_hash = "h";
  r.file_name = "b.StormReplay";
  r.status = UploadStatus::skipped(SkipReason::Brawl);
  r.parser_version = 1;
  r.recorded_at = Instant::now();
  ASSERT_TRUE(ledger->record_one(r, std::nullopt));
  auto make = [&] {
    return UploadPipeline::create(ledger, nullptr, nullptr, nullptr, {}, ActivityClock(), {});
  };
  // Creation purges skips recorded by parser version 1 and stores "2". The second creation finds
  // "2" already stored and leaves the newly recorded version-1 row alone.
  make();
  EXPECT_EQ(rows(*ledger).size(), 0u);
  EXPECT_EQ(ledger->meta_get("last_parser_version").value(), "2");
  r.parser_version = 1;
  ASSERT_TRUE(ledger->record_one(r, std::nullopt));
  make();
  EXPECT_EQ(rows(*ledger).size(), 1u) << "the version is current: nothing purged again";
}

}  // namespace
}  // namespace tarvex::pipeline_test
