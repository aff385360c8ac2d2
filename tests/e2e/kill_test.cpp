// The program killed outright (a crash, a power cut, a user's kill -9) while
// a replay is on its way to the service: the next start must neither lose
// the replay nor send it twice, and the ledger must survive every kill.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "common/prefix_fixture.h"
#include "e2e/program.h"
#include "e2e/service.h"
#include "e2e/two_accounts.h"

namespace tarvex::e2e {
namespace {

using test_support::FakeHome;
using test_support::Launcher;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;

std::string sha_of(const fs::path& file) {
  return crypto::sha256_hex(std::string_view(test_support::read_text(file)));
}

std::string integrity(const fs::path& ledger) {
  auto rows = ledger_rows(ledger, "PRAGMA integrity_check");
  std::string out;
  for (const auto& r : rows) out += (out.empty() ? "" : "; ") + r;
  return out.empty() ? "<no answer>" : out;
}

std::map<std::string, std::optional<std::string>> start_env(const LoopbackService& service) {
  return {{"TARVEX_API_BASE_URL", service.origin()}, {"TARVEX_STARTUP_SCAN", "1"}};
}


// Starts the program again and lets its start-up scan finish.
std::string restart_and_settle(const FakeHome& home, const LoopbackService& service, const std::string& name) {
  Program p(home.home(), start_env(service), home.scratch() / (name + ".out"));
  EXPECT_TRUE(p.started());
  if (!wait_until(45s, [&] { return !p.events("scan-complete").empty(); })) {
    ADD_FAILURE() << name << ": no scan-complete" << p.diagnostics();
    return {};
  }
  std::string summary = json::write(p.events("scan-complete").front());
  EXPECT_TRUE(p.close());
  return summary;
}

// What became of the stalled request on the service's side.
struct StallCase {
  const char* name;
  bool kept;             // the service had kept the bytes when the uploader died
  const char* status;    // the replay's ledger status after the restart
};

class KilledMidUpload : public ::testing::TestWithParam<StallCase> {};

TEST_P(KilledMidUpload, TheReplayIsRecordedOnceAndStoredOnceAfterARestart) {
  const StallCase& c = GetParam();
  FakeHome home;
  auto wine = home.add_prefix(Launcher::Wine);
  const std::string replay = "HanamuraSL1_89566.StormReplay";
  auto account = FakeHome::add_account(wine.accounts, FakeHome::owner_toon(replay));
  FakeHome::add_account(wine.accounts, "1-Hero-1-1527252", "61244018");
  const fs::path file = FakeHome::add_replay(account, replay);
  const std::string sha = sha_of(file);

  LoopbackService service;
  if (c.kept)
    service.stall_next_kept(60s);
  else
    service.fake().on(kUpload, testing::Reply{500, R"({"status":"error","message":"storage timed out"})", "application/json",
                                              {}, 60s});
  const fs::path ledger = ledger_in(home.home(), service.origin());
  {
    Program p(home.home(), start_env(service), home.scratch() / "killed.out");
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(wait_until(30s, [&] { return service.fake().count(kUpload) >= 1; })) << p.diagnostics();
    ASSERT_TRUE(p.kill_now(SIGKILL));
  }
  EXPECT_EQ(integrity(ledger), "ok");
  const auto rows_after_kill = ledger_rows(ledger, "SELECT status FROM replays");

  const std::string summary = restart_and_settle(home, service, "restarted");
  std::printf("%s: %zu rows after the kill; restart: %s; %zu upload requests\n", c.name, rows_after_kill.size(),
              summary.c_str(), service.fake().count(kUpload));
  EXPECT_EQ(integrity(ledger), "ok");
  EXPECT_THAT(ledger_rows(ledger, "SELECT file_name, file_hash, status FROM replays"),
              ElementsAre(replay + "|" + sha + "|" + c.status));
  auto stored = service.stored();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored.begin()->first, sha);
  EXPECT_EQ(stored.begin()->second.owner_toon, account.toon);
}

INSTANTIATE_TEST_SUITE_P(KillAndRestart, KilledMidUpload,
                         ::testing::Values(StallCase{"kept", true, "duplicate"},
                                           StallCase{"lost", false, "queued"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(KillAndRestart, KillsDuringStartUpScansLoseNothingAndDoubleNothing) {
  const std::vector<std::pair<std::string, std::string>> replays(kSharedReplayOutcomes.begin(),
                                                                 kSharedReplayOutcomes.end());
  FakeHome home;
  auto wine = home.add_prefix(Launcher::Wine);
  // Two accounts: the one that played most of these matches, and another.
  auto main = FakeHome::add_account(wine.accounts, "1-Hero-1-1527252");
  auto other = FakeHome::add_account(wine.accounts, FakeHome::owner_toon("HanamuraSL1_89566.StormReplay"), "61244018");
  std::map<std::string, std::string> sha_by_name;
  std::size_t uploadable = 0;
  for (std::size_t i = 0; i < replays.size(); ++i) {
    auto path = FakeHome::add_replay(i % 2 ? other : main, replays[i].first);
    sha_by_name[replays[i].first] = sha_of(path);
    if (replays[i].second.starts_with("queued")) ++uploadable;
  }

  LoopbackService service;
  const fs::path ledger = ledger_in(home.home(), service.origin());
  const auto env = start_env(service);

  // First kill: every upload has reached the service, one is still unanswered.
  service.stall_next_kept(60s);
  {
    Program p(home.home(), env, home.scratch() / "first.out");
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(wait_until(30s, [&] { return service.stored().size() >= uploadable; })) << p.diagnostics();
    ASSERT_TRUE(p.kill_now(SIGKILL));
  }
  EXPECT_EQ(integrity(ledger), "ok");
  const auto rows_first = ledger_rows(ledger, "SELECT file_name FROM replays").size();

  // Second kill: as soon as the next start-up scan begins, while it records
  // what it finds.
  {
    Program p(home.home(), env, home.scratch() / "second.out");
    ASSERT_TRUE(p.started());
    ASSERT_TRUE(wait_until(30s, [&] { return p.log_has("Event scan-progress emitted"); })) << p.diagnostics();
    ASSERT_TRUE(p.kill_now(SIGKILL));
  }
  EXPECT_EQ(integrity(ledger), "ok");
  const auto rows_second = ledger_rows(ledger, "SELECT file_name FROM replays").size();

  const auto requests_before = service.fake().count(kUpload);
  const std::string summary = restart_and_settle(home, service, "third");
  std::printf("rows after the first kill %zu, after the second %zu; last start: %s; upload requests %zu then %zu\n",
              rows_first, rows_second, summary.c_str(), requests_before, service.fake().count(kUpload));
  EXPECT_EQ(integrity(ledger), "ok");

  // One row per file; the stalled replay is known to the service by now.
  std::vector<std::string> expected_rows;
  for (const auto& [name, outcome] : replays) expected_rows.push_back(name + "|" + outcome);
  std::vector<std::string> rows;
  for (auto row : ledger_rows(ledger, "SELECT file_name, status, skip_reason FROM replays")) {
    if (auto at = row.find("|duplicate|"); at != std::string::npos) row.replace(at, 11, "|queued|");
    rows.push_back(row);
  }
  EXPECT_THAT(rows, UnorderedElementsAreArray(expected_rows));
  // Each uploadable match was kept once, under its own bytes.
  std::vector<std::string> kept, expected_kept;
  for (const auto& [sha, r] : service.stored()) kept.push_back(r.file_name + "|" + sha);
  for (const auto& [name, outcome] : replays)
    if (outcome.starts_with("queued")) expected_kept.push_back(name + "|" + sha_by_name[name]);
  EXPECT_THAT(kept, UnorderedElementsAreArray(expected_kept));
}

}  // namespace
}  // namespace tarvex::e2e
