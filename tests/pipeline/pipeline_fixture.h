/*
 * Builds one upload pipeline for the tests out of real parts: an in-memory ledger, an API client
 * that uses the test runtime's transport, a policy service that already holds a freshly stamped
 * default policy, and an event log that keeps every sink call. SetUp sets TARVEX_API_BASE_URL to
 * the fake service's origin, persists a token and then calls build. A test that needs other
 * options calls build again, which replaces only the pipeline and keeps the ledger, client,
 * policy, events and activity. rows() reads the ledger back in id order, and Latch lets a test
 * park a pipeline callback until the test's own thread opens it.
 */
#pragma once
// The pipeline against its real parts: the ledger, the service client on a
// loopback service, the real replays. Time stands still on a manual clock;
// the client's back-off sleeps are only recorded.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/fake_service.h"
#include "common/test_support.h"
#include "ledger/ledger.h"
#include "pipeline.h"

namespace tarvex::pipeline_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Endpoint paths that tests script replies on and count requests by on the fake service.
inline constexpr const char* kUpload = "/api/upload-replay";
inline constexpr const char* kRegister = "/api/uploader/register";
inline constexpr const char* kPatch = "/api/patch";

// The one real replay the default policy lets through (ARAM, 2.55.4).
inline fs::path accepted_replay() { return test_support::kReplayDir / "LostCavernTeamAllLeft1.StormReplay"; }
// Storm League on 2.55.3: older than the default policy's minimum.
inline fs::path old_patch_replay() { return test_support::kReplayDir / "HanamuraSL1_89566.StormReplay"; }
// A brawl.
inline fs::path brawl_replay() { return test_support::kReplayDir / "EscapeFromBraxisHeroic1_70200.StormReplay"; }

// Events as the sink saw them, in order.
class EventLog {
 public:
  // The lambda captures this, so the log must outlive every pipeline that holds the sink. Payloads
  // are serialised at call time under the lock because the sink can be called from pipeline
  // threads.
  EventSink sink() {
    return [this](std::string_view name, const json::Value& payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(name), json::write(payload));
    };
  }
  // Only the names, in arrival order, so a test can compare a whole expected event sequence at
  // once.
  std::vector<std::string> names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.first);
    return out;
  }
  std::vector<std::pair<std::string, std::string>> all() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Each matching event adds a bool, so the result is the number of exact name matches.
  std::size_t count(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.first == name;
    return n;
  }
  // Tests clear between cases so that names() and count() only see what the next run emits.
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  // Mutable so the const readers can lock it too.
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// One ledger row, read back by file hash.
struct Row {
  std::string status;
  std::optional<std::string> skip_reason;
  std::optional<std::string> message;
  std::optional<std::string> policy_version;
  std::optional<std::int64_t> parser_version;
  std::optional<std::int64_t> next_attempt_at;
  std::int64_t listed = 0;
  std::optional<std::string> fingerprint;
  std::optional<std::string> skip_code;
};

// Runs on the ledger's own connection. A failed prepare gives an empty list, and rows come back in
// insertion order because of ORDER BY id.
inline std::vector<Row> rows(ledger::Ledger& l) {
  return l.with_connection([](ledger::Db& db) {
    std::vector<Row> out;
    auto stmt = db.prepare(
        "SELECT status, skip_reason, message, policy_version, parser_version, next_attempt_at, listed, fingerprint, "
        "skip_code FROM replays ORDER BY id");
    if (!stmt) return out;
    while (true) {
      auto step = stmt->step();
      // A step error and the end of the rows both stop the loop, so a failing read truncates the
      // list quietly.
      if (!step || !*step) break;
      Row r;
      r.status = stmt->get_text(0).value_or("");
      // value_or(nullopt) turns a failed read into a NULL-looking field instead of an error.
      r.skip_reason = stmt->get_opt_text(1).value_or(std::nullopt);
      r.message = stmt->get_opt_text(2).value_or(std::nullopt);
      r.policy_version = stmt->get_opt_text(3).value_or(std::nullopt);
      r.parser_version = stmt->get_opt_i64(4).value_or(std::nullopt);
      r.next_attempt_at = stmt->get_opt_i64(5).value_or(std::nullopt);
      r.listed = stmt->get_i64(6).value_or(0);
      r.fingerprint = stmt->get_opt_text(7).value_or(std::nullopt);
      r.skip_code = stmt->get_opt_text(8).value_or(std::nullopt);
      out.push_back(std::move(r));
    }
    return out;
  });
}

// A policy as the service would send it: the default, fetched "now".
inline CutoffPolicy fresh_policy(const rt::Clock& clock) {
  // Stamping lastFetchedTimestamp with the manual clock's wall time in seconds marks the policy as
  // just fetched. A policy left unstamped is the stale case that later tests rely on.
  CutoffPolicy p = CutoffPolicy::default_policy();
  p.lastFetchedTimestamp =
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return p;
}

// A 200 with a queued body; the road tests expect it to end as UploadStatus::queued("Queued!").
inline testing::Reply queued_reply() { return testing::Reply{200, R"({"status":"queued","message":"Queued!"})"}; }

class PipelineTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The origin goes into the environment before the client and pipeline are made.
    origin.set(service.origin());
    ledger = ledger::Ledger::open_in_memory().value();
    auth = AuthState::new_isolated(dir.path() / "token");
    // A stored token makes uploads go out authenticated; the 401 case later swaps it through the
    // register endpoint.
    auth->persist_token("tok");
    api = std::make_shared<tarvex_api::ApiClient>(auth, nullptr, rt.transport());
    policy = std::make_shared<PolicyService>(std::nullopt, clock);
    policy->store(fresh_policy(*clock));
    build();
  }

  // Options are taken by value, and the clock and both executors are always overwritten. random
  // defaults to a constant 0 so any randomised choice in the pipeline is repeatable. The limiter
  // reads the manual clock, so its window only moves when a test advances that clock.
  void build(UploadPipeline::Options extra = {}) {
    UploadPipeline::Options o = std::move(extra);
    o.clock = clock;
    o.tasks = rt.tasks.get_executor();
    o.blocking = rt.blocking.get_executor();
    if (!o.random) o.random = [] { return std::uint64_t{0}; };
    auto limiter = std::make_shared<platform::RateLimiter>(50, 1200ms, [c = clock] { return c->now(); });
    pipeline = UploadPipeline::create(ledger, api, policy, limiter, events.sink(), activity, std::move(o));
  }

  // Blocks on the runtime until the job's coroutine has produced its result.
  UploadResult run(UploadJob job) { return rt.run(UploadPipeline::process_job(pipeline, std::move(job))); }
  // A bare path has no scan record and no batch, so the job reads, hashes and parses the file
  // itself.
  UploadResult run(const fs::path& path) { return run(UploadJob{path, std::nullopt, std::nullopt}); }

  // A private copy of a file (the shared replays are read-only).
  fs::path copy(const fs::path& from, const std::string& name) {
    fs::path to = dir.path() / name;
    fs::create_directories(to.parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    // The copy is made owner-writable because the shared replays are read-only and tests later
    // overwrite or replace copies.
    fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write);
    return to;
  }
  fs::path write(const std::string& name, std::string_view bytes) {
    fs::path to = dir.path() / name;
    fs::create_directories(to.parent_path());
    // The stream is a temporary, so the bytes are flushed and the file closed before the path is
    // returned.
    std::ofstream(to, std::ios::binary) << bytes;
    return to;
  }

  // Members are built in declaration order and destroyed in reverse, so the pipeline goes first
  // and the fake service and runtime outlive everything that uses them.
  testing::FakeService service;
  testing::Runtime rt;
  test_support::TempDir dir{"tarvex-pipeline"};
  test_support::EnvGuard origin{"TARVEX_API_BASE_URL"};
  // This single manual clock is shared by the pipeline, the limiter and the policy service, so
  // advancing it moves all three together.
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::shared_ptr<ledger::Ledger> ledger;
  std::shared_ptr<AuthState> auth;
  std::shared_ptr<tarvex_api::ApiClient> api;
  std::shared_ptr<PolicyService> policy;
  EventLog events;
  ActivityClock activity;
  std::shared_ptr<UploadPipeline> pipeline;
};

// A latch a test opens from its own thread.
class Latch {
 public:
  // waiting_ is raised and announced before blocking, which lets wait_for_waiters see the arrival
  // while this thread is parked. Once opened, every later wait returns at once.
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Returns false if fewer than n arrivals have happened within the timeout (5 s by default).
  bool wait_for_waiters(int n, std::chrono::milliseconds timeout = 5000ms) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return waiting_ >= n; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  // Counts arrivals ever made, not threads still parked.
  int waiting_ = 0;
  bool open_ = false;
};

}  // namespace tarvex::pipeline_test
