// The service slows the program down or stops taking uploads for a while:
// uploads wait for the pause the service asked for, nothing that failed is
// lost, and a later start takes every replay to the service once.

#include <sqlite3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/two_accounts.h"

namespace tarvex::e2e {
namespace {

using test_support::FakeHome;
using test_support::Launcher;

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One statement on the ledger file through a read-write connection, after
// the program has ended; the number of rows it changed, -1 on failure.
int ledger_write(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  int changed = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK)
    changed = sqlite3_changes(db);
  sqlite3_close(db);
  return changed;
}

std::string hash_of_request(const testing::Recorded& r) {
  auto it = r.parts.find("file");
  return it == r.parts.end() ? std::string() : crypto::sha256_hex(std::string_view(it->second.content));
}

TEST(Pauses, ARateLimitStormHoldsLaterUploadsUntilThePauseEndsAndLosesNothing) {
  FakeHome home;
  auto wine = home.add_prefix(Launcher::Wine);
  auto placed = place_in_two_accounts(wine.accounts, kUploadable);
  LoopbackService service;
  // As many 429s as the program sends uploads at once, so the whole first
  // wave is turned away and every later upload starts after a pause was asked.
  const std::vector<int> retry_after = {2, 3, 2, 3};
  for (int s : retry_after)
    service.fake().on(kUpload, testing::Reply{429, R"({"status":"error","message":"Too many uploads, slow down"})",
                                              "application/json", {{"Retry-After", std::to_string(s)}}});
  const fs::path ledger = ledger_of(home, service);

  auto storm = run_startup_scan(home, wine.accounts, service, "storm");
  std::printf("during the storm: %s\n", storm.summary.c_str());
  auto requests = service.fake().requests(kUpload);
  ASSERT_EQ(requests.size(), placed.size()) << storm.log;
  // No later upload may reach the service before the earliest pause of the
  // storm has ended (a lower bound: a busy machine only makes it later).
  auto pause_end = std::chrono::steady_clock::time_point::max();
  std::set<std::string> turned_away;
  for (std::size_t i = 0; i < retry_after.size(); ++i) {
    pause_end = std::min(pause_end, requests[i].at + std::chrono::seconds(retry_after[i]));
    turned_away.insert(hash_of_request(requests[i]));
    EXPECT_NE(storm.log.find(fmt::format("TARVEX rate limited (429). Pause gate {}s.", retry_after[i])),
              std::string::npos);
  }
  const auto ms = [&](auto t) {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(t - requests[0].at).count());
  };
  for (std::size_t i = 0; i < requests.size(); ++i)
    std::printf("upload %zu reached the service %lld ms after the first (%s)\n", i + 1, ms(requests[i].at),
                i < retry_after.size() ? "429" : "taken");
  std::printf("the earliest pause ended %lld ms after the first upload\n", ms(pause_end));
  for (std::size_t i = retry_after.size(); i < requests.size(); ++i)
    EXPECT_GE(requests[i].at, pause_end) << "upload " << i + 1 << " did not wait out the pause";
  EXPECT_EQ(storm.summary,
            R"({"processed":6,"total":6,"duplicates":0,"skipped":0,"uploaded":2,"errors":4,"quota_reached":false,"quota_deferred":0})");

  // The turned-away replays are kept for another try, the others settled.
  ASSERT_EQ(turned_away.size(), retry_after.size());
  for (const auto& r : placed) {
    const bool again = turned_away.count(r.sha256) > 0;
    EXPECT_THAT(ledger_rows(ledger, fmt::format("SELECT status, next_attempt_at IS NOT NULL FROM replays "
                                                "WHERE file_hash = '{}'",
                                                r.sha256)),
                ::testing::ElementsAre(again ? "rate_limited|1" : "queued|0"))
        << r.file_name;
  }

  // The next start offers the turned-away ones again, and only those.
  auto after = run_startup_scan(home, wine.accounts, service, "after the storm");
  std::printf("next start: %s\n", after.summary.c_str());
  EXPECT_EQ(after.summary,
            R"({"processed":6,"total":6,"duplicates":2,"skipped":0,"uploaded":4,"errors":0,"quota_reached":false,"quota_deferred":0})");
  expect_kept_once(service, ledger, placed, retry_after.size());
}

// How the upload path is down: what every upload is answered with, and the
// line the program logs for it.
struct Outage {
  const char* name;
  testing::Reply reply;
  const char* log_line;
};

class AnOutage : public ::testing::TestWithParam<Outage> {};

TEST_P(AnOutage, LeavesEveryReplayARetryThatARestartUploads) {
  FakeHome home;
  auto wine = home.add_prefix(Launcher::Wine);
  auto placed = place_in_two_accounts(wine.accounts, kUploadable);
  LoopbackService service;
  service.fail_uploads(GetParam().reply);
  const fs::path ledger = ledger_of(home, service);

  const auto before = unix_now();
  auto down = run_startup_scan(home, wine.accounts, service, "outage");
  const auto after = unix_now();
  std::printf("during the outage: %s\n", down.summary.c_str());
  EXPECT_EQ(down.summary,
            R"({"processed":6,"total":6,"duplicates":0,"skipped":0,"uploaded":0,"errors":6,"quota_reached":false,"quota_deferred":0})");
  EXPECT_NE(down.log.find(GetParam().log_line), std::string::npos) << down.log;
  EXPECT_TRUE(service.stored().empty());
  // Nothing is lost: each replay has its row, retryable, with its next
  // attempt a first back-off (two minutes, give or take a fifth) after it failed.
  for (const auto& r : placed) {
    auto rows = ledger_rows(ledger, fmt::format("SELECT status, attempt_count, next_attempt_at FROM replays "
                                                "WHERE file_path = '{}'",
                                                r.path.string()));
    ASSERT_EQ(rows.size(), 1u) << r.file_name;
    std::printf("%s: %s (next attempt %lld s after the run began)\n", r.file_name.c_str(), rows[0].c_str(),
                std::stoll(rows[0].substr(rows[0].rfind('|') + 1)) - static_cast<long long>(before));
    EXPECT_THAT(rows[0], ::testing::StartsWith("error|1|")) << r.file_name;
    const auto next = std::stoll(rows[0].substr(rows[0].rfind('|') + 1));
    EXPECT_GE(next, before + 96) << r.file_name;
    EXPECT_LE(next, after + 144) << r.file_name;
  }
  const auto failed_requests = service.fake().count(kUpload);

  // The retry pass comes only five minutes after a start, longer than a case
  // may run. Make the rows due, as that pass would find them. What takes
  // them first after a restart is the start-up scan: a row without a
  // settled outcome keeps no file identity, so the scan reads its file and
  // offers it again, whatever its next attempt time.
  ASSERT_EQ(ledger_write(ledger, fmt::format("UPDATE replays SET next_attempt_at = {} WHERE status = 'error'",
                                             unix_now() - 60)),
            static_cast<int>(placed.size()));
  service.recover();
  auto up = run_startup_scan(home, wine.accounts, service, "recovered");
  std::printf("after the service recovered: %s\n", up.summary.c_str());
  EXPECT_EQ(up.summary,
            R"({"processed":6,"total":6,"duplicates":0,"skipped":0,"uploaded":6,"errors":0,"quota_reached":false,"quota_deferred":0})");
  expect_kept_once(service, ledger, placed, failed_requests);
  EXPECT_THAT(ledger_rows(ledger, "SELECT DISTINCT attempt_count FROM replays"), ::testing::ElementsAre("0"));
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, AnOutage,
    ::testing::Values(Outage{"unavailable",
                             testing::Reply{503, R"({"status":"error","message":"Service temporarily unavailable"})",
                                            "application/json", {{"Retry-After", "1"}}},
                             "TARVEX service unavailable (503). Pause gate 1s."},
                      // The line drops halfway through an error reply.
                      Outage{"cut_mid_body",
                             testing::Reply{500, R"({"status":"error","message":"Internal error while storing the replay"})",
                                            "application/json", {}, std::chrono::milliseconds(0), /*cut_short=*/true},
                             "Uploading to TARVEX attempt 3"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvex::e2e
