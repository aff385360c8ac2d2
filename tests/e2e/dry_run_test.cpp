// The real program in dry-run mode: the start-up scan and the watcher run as
// usual, but uploads, hash checks and account requests are answered by the
// in-process mock service; the service sees none of them, and what the page
// is told about each replay is the mock's verdict.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "common/prefix_fixture.h"
#include "e2e/program.h"
#include "e2e/service.h"

namespace tarvex::e2e {
namespace {

using test_support::FakeHome;
using test_support::Launcher;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

struct Outcome {
  std::string file_name;
  std::string status;   // the status type the page is sent
  std::string message;  // part of the mock's message, or the skip reason it gave
};

// The page's view of each replay, from the replay-processed events: file name
// -> "status: message".
std::map<std::string, std::string> processed(const Program& p) {
  std::map<std::string, std::string> out;
  for (const auto& e : p.events("replay-processed")) {
    const json::Value* name = e.find("file_name");
    const json::Value* status = e.find("tarvex_status");
    if (!name || !name->is_string() || !status) continue;
    out[name->as_string()] = json::write(*status);
  }
  return out;
}

TEST(DryRun, NothingReachesTheServiceAndThePageShowsTheMocksOutcomes) {
  FakeHome home;
  auto wine = home.add_prefix(Launcher::Wine);
  // Two the mock takes, and two it turns away for their mode.
  const std::vector<Outcome> scanned = {
      {"HanamuraSL1_89566.StormReplay", "Queued", "Dry run: validated & queued on mock server"},
      {"VolskayaFoundry1_77548.StormReplay", "Queued", "Dry run: validated & queued on mock server"},
      {"AIDragonShire1_75589.StormReplay", "Skipped", "disallowed_mode"},
      {"CustomBattlefieldofEternity1_65006.StormReplay", "Skipped", "disallowed_mode"},
  };
  std::map<std::string, test_support::Account> accounts;
  for (const auto& o : scanned) {
    const auto toon = FakeHome::owner_toon(o.file_name);
    if (!accounts.count(toon)) accounts[toon] = FakeHome::add_account(wine.accounts, toon);
    FakeHome::add_replay(accounts[toon], o.file_name);
  }
  // One the game writes while the program runs, into a watched folder.
  const Outcome watched{"SilverCity1_85267.StormReplay", "Queued", "Dry run: validated & queued on mock server"};
  const auto watched_toon = FakeHome::owner_toon(watched.file_name);
  if (!accounts.count(watched_toon)) accounts[watched_toon] = FakeHome::add_account(wine.accounts, watched_toon);

  LoopbackService service;
  Program p(home.home(),
            {{"TARVEX_API_BASE_URL", service.origin()}, {"TARVEX_DRY_RUN", "1"}, {"TARVEX_STARTUP_SCAN", "1"}},
            home.scratch() / "dry.out");
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(wait_until(40s, [&] { return !p.events("scan-complete").empty(); })) << p.diagnostics();
  std::printf("scan: %s\n", json::write(p.events("scan-complete").front()).c_str());
  FakeHome::add_replay(accounts[watched_toon], watched.file_name);
  ASSERT_TRUE(wait_until(25s, [&] { return processed(p).count(watched.file_name) > 0; })) << p.diagnostics();

  // The page was told the mock's verdict on every replay.
  auto seen = processed(p);
  for (const auto& o : scanned) std::printf("%s -> %s\n", o.file_name.c_str(), seen[o.file_name].c_str());
  std::printf("%s -> %s\n", watched.file_name.c_str(), seen[watched.file_name].c_str());
  for (const auto& o : scanned) {
    SCOPED_TRACE(o.file_name);
    ASSERT_TRUE(seen.count(o.file_name)) << p.diagnostics();
    EXPECT_THAT(seen[o.file_name], ::testing::HasSubstr(R"("type":")" + o.status + "\""));
    EXPECT_THAT(seen[o.file_name], ::testing::HasSubstr(o.message));
  }
  EXPECT_THAT(seen[watched.file_name], ::testing::HasSubstr(R"("type":")" + watched.status + "\""));
  EXPECT_TRUE(p.log_has("[DRY RUN • MOCK SERVER] POST /api/upload-replay " + watched.file_name)) << p.diagnostics();
  EXPECT_TRUE(p.log_has("[DRY RUN • MOCK SERVER] check-hashes:")) << "the scan asked the mock what it holds";

  std::this_thread::sleep_for(2s);  // the page drawn, for the picture only
  EXPECT_TRUE(p.screenshot("after-the-scan"));
  // The history lives in memory only.
  EXPECT_TRUE(p.close());
  std::set<std::string> data_files;
  for (const auto& f : fs::directory_iterator(p.data_dir())) data_files.insert(f.path().filename().string());
  for (const auto& f : data_files) EXPECT_FALSE(f.starts_with("ledger")) << f;

  // Of the service only the cutoff policy was asked for.
  std::set<std::string> paths;
  for (const auto& r : service.fake().requests()) paths.insert(r.path);
  for (const auto* path : {kUpload, kCheck, kRegister, kAccount, "/api/uploader/pair/start"})
    EXPECT_FALSE(paths.count(path)) << path;
  EXPECT_THAT(paths, ::testing::IsSubsetOf(std::set<std::string>{kPatch}));
  EXPECT_THAT(service.stored(), IsEmpty());
}

}  // namespace
}  // namespace tarvex::e2e
