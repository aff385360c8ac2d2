// A broken or hostile service sends replies far larger than any real one:
// the program reads each only up to its bound, treats the rest as a failed
// request, keeps its memory, and stores no more of a service text than it
// can show.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "e2e/two_accounts.h"

namespace tarvex::e2e {
namespace {

using test_support::FakeHome;
using test_support::Launcher;

constexpr std::size_t k100MiB = 100 * 1024 * 1024;
// The program with its page loaded stays near 200 MB; reading one such
// reply whole took it past 1 GB.
constexpr long kPeakLimitKiB = 500 * 1024;

// A field of the program's /proc status in KiB (VmHWM: the peak resident size).
long proc_status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  return -1;
}

testing::Reply huge_json(const std::string& head, const std::string& tail, bool chunked) {
  testing::Reply r{200, head};
  r.filler_bytes = k100MiB;
  r.tail = tail;
  r.chunked = chunked;
  return r;
}

TEST(HostileService, AHundredMebibyteUploadReplyFailsTheUploadAndMemoryStaysBounded) {
  FakeHome home;
  auto wine = home.add_prefix(Launcher::Wine);
  auto placed = place_in_two_accounts(wine.accounts, {kUploadable[0]});
  LoopbackService service;
  service.fail_uploads(huge_json(R"({"status":"success","message":")", R"("})", false));
  const fs::path ledger = ledger_of(home, service);

  Program p(home.home(), {{"TARVEX_API_BASE_URL", service.origin()}, {"TARVEX_STARTUP_SCAN", "1"}},
            home.scratch() / "huge-upload.out");
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(wait_until(90s, [&] { return !p.events("scan-complete").empty(); })) << p.diagnostics();
  const long peak = proc_status_kib(p.pid(), "VmHWM");
  std::printf("peak resident size of the program: %ld KiB (%d upload requests)\n", peak,
              static_cast<int>(service.fake().count(kUpload)));
  EXPECT_EQ(json::write(p.events("scan-complete").front()),
            R"({"processed":1,"total":1,"duplicates":0,"skipped":0,"uploaded":0,"errors":1,"quota_reached":false,"quota_deferred":0})");
  // Each attempt failed as a broken transfer does, and was retried as one.
  EXPECT_EQ(service.fake().count(kUpload), 3u);
  EXPECT_TRUE(p.log_has("Uploading to TARVEX attempt 3")) << p.diagnostics();
  EXPECT_THAT(ledger_rows(ledger, "SELECT status, length(message) < 2000 FROM replays"),
              ::testing::ElementsAre("error|1"));
  EXPECT_THAT(ledger_rows(ledger, "SELECT message FROM replays"),
              ::testing::ElementsAre(::testing::HasSubstr("the reply is larger than 4194304 bytes")));
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kPeakLimitKiB);
  EXPECT_TRUE(p.close());
}

TEST(HostileService, AHundredMebibyteChunkedAccountReplyFailsTheStatusAndMemoryStaysBounded) {
  test_support::TempDir home{"tarvex-e2e-home"};
  LoopbackService service;
  service.fake().always(kAccount, huge_json(R"({"paired":false,"error":")", R"("})", true));
  // Registered before: without a token the program asks for no account status at all.
  const fs::path data = data_dir_in(home.path());
  fs::create_directories(data);
  std::ofstream(data / ("token." + origin_slug(service.origin()))) << "e2e-token";

  Program p(home.path(), {{"TARVEX_API_BASE_URL", service.origin()}}, home.path() / "huge-account.out");
  ASSERT_TRUE(p.started());
  // The page asks for the account as it loads; the command is refused with
  // the failure's text.
  ASSERT_TRUE(wait_until(60s, [&] { return p.log_has("rejected: Network error contacting TARVEX"); }))
      << p.diagnostics();
  const long peak = proc_status_kib(p.pid(), "VmHWM");
  std::printf("peak resident size of the program: %ld KiB (%d account requests)\n", peak,
              static_cast<int>(service.fake().count(kAccount)));
  EXPECT_TRUE(p.log_has("the reply is larger than 4194304 bytes")) << p.diagnostics();
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kPeakLimitKiB);
  EXPECT_TRUE(p.close());
}

// The message is kept in the ledger and sent to the page with every history
// load: a service may say far more than anyone reads.
TEST(HostileService, AHundredKibibyteUploadMessageIsStoredCut) {
  FakeHome home;
  auto wine = home.add_prefix(Launcher::Wine);
  auto placed = place_in_two_accounts(wine.accounts, {kUploadable[0]});
  LoopbackService service;
  const std::string message(100 * 1024, 'm');
  service.fail_uploads(testing::Reply{200, R"({"status":"queued","message":")" + message + R"("})"});
  const fs::path ledger = ledger_of(home, service);

  auto run = run_startup_scan(home, wine.accounts, service, "long-message");
  EXPECT_EQ(run.summary,
            R"({"processed":1,"total":1,"duplicates":0,"skipped":0,"uploaded":1,"errors":0,"quota_reached":false,"quota_deferred":0})");
  EXPECT_THAT(ledger_rows(ledger, "SELECT status, length(message), substr(message, 1999) FROM replays"),
              ::testing::ElementsAre("queued|2000|m\u2026"));
}

// A refused redirect names its target, which the service chose: the row
// keeps it, the log writes it, the page shows it with every history load.
TEST(HostileService, ARefusedRedirectsLongTargetIsStoredAndLoggedCut) {
  FakeHome home;
  auto wine = home.add_prefix(Launcher::Wine);
  auto placed = place_in_two_accounts(wine.accounts, {kUploadable[0]});
  LoopbackService service;
  testing::FakeService elsewhere;
  const std::string target = elsewhere.origin() + "/" + std::string(60'000, 'L') + "TAIL-OF-THE-LOCATION";
  service.fail_uploads(testing::Reply{307, "", "text/plain", {{"Location", target}}});
  const fs::path ledger = ledger_of(home, service);

  auto run = run_startup_scan(home, wine.accounts, service, "long-redirect");
  EXPECT_EQ(run.summary,
            R"({"processed":1,"total":1,"duplicates":0,"skipped":0,"uploaded":0,"errors":1,"quota_reached":false,"quota_deferred":0})");
  EXPECT_EQ(service.fake().count(kUpload), 3u);
  EXPECT_EQ(elsewhere.count(), 0u);
  EXPECT_THAT(ledger_rows(ledger, "SELECT status, length(message) <= 2000, "
                                  "instr(message, 'refused redirect to another origin (" + elsewhere.origin() +
                                      "/LLL') > 0 FROM replays"),
              ::testing::ElementsAre("error|1|1"));
  EXPECT_NE(run.log.find("TARVEX network error: error following redirect"), std::string::npos);
  EXPECT_EQ(run.log.find("TAIL-OF-THE-LOCATION"), std::string::npos);
}

}  // namespace
}  // namespace tarvex::e2e
