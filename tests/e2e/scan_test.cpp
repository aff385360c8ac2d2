// A user's first start on a machine where the game keeps its replays in a
// launcher's Wine prefix: the program finds the accounts folder by itself,
// scans it shortly after start and uploads what the policy allows, once.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/prefix_fixture.h"
#include "e2e/program.h"
#include "e2e/service.h"

namespace tarvex::e2e {
namespace {

using test_support::FakeHome;
using test_support::Launcher;
using ::testing::UnorderedElementsAreArray;

struct Placed {
  std::string file_name;
  std::string toon;
  std::string expected;  // ledger status and skip reason after the scan
};

struct ScanRun {
  std::int64_t scan_start_ms = -1;  // from the start banner to the scan's first event
  std::string summary;
};

// Starts the program on `home`, waits for its start-up scan to complete and closes it.
ScanRun run_startup_scan(const FakeHome& home, const fs::path& accounts, testing::FakeService& service,
                         const std::string& name) {
  ScanRun out;
  Program p(home.home(), {{"TARVEX_API_BASE_URL", service.origin()}, {"TARVEX_STARTUP_SCAN", "1"}},
            home.scratch() / (name + ".out"));
  EXPECT_TRUE(p.started());
  if (!wait_until(30s, [&] { return !p.events("scan-complete").empty(); })) {
    ADD_FAILURE() << name << ": no scan-complete" << p.diagnostics();
    return out;
  }
  out.scan_start_ms = p.ms_after_start("Event scan-progress emitted").value_or(-1);
  auto complete = p.events("scan-complete");
  EXPECT_EQ(complete.size(), 1u) << p.diagnostics();
  out.summary = json::write(complete.front());
  // It found the accounts folder by itself.
  EXPECT_TRUE(p.log_has(fmt::format("Watching replay folder \"{}\"", accounts.string()))) << p.diagnostics();
  EXPECT_TRUE(p.close());
  return out;
}

// One row per placed file, and the service saw exactly the uploaded ones, once each.
void expect_ledger_and_uploads(const fs::path& ledger, const testing::FakeService& service,
                               const std::vector<Placed>& placed) {
  std::vector<std::string> expected_rows, expected_uploads;
  for (const auto& f : placed) {
    expected_rows.push_back(f.file_name + "|" + f.expected);
    if (f.expected.starts_with("queued")) expected_uploads.push_back(f.file_name);
  }
  EXPECT_THAT(ledger_rows(ledger, "SELECT file_name, status, skip_reason FROM replays"), UnorderedElementsAreArray(expected_rows));
  EXPECT_THAT(uploaded_names(service), UnorderedElementsAreArray(expected_uploads));
  // Every upload names the account folder it came from.
  for (const auto& r : service.requests(kUpload)) {
    const std::string name = r.parts.count("file") ? r.parts.at("file").filename : "";
    for (const auto& f : placed)
      if (f.file_name == name) {
        ASSERT_TRUE(r.parts.count("ownerToon")) << name;
        EXPECT_EQ(r.parts.at("ownerToon").content, f.toon) << name;
      }
  }
}

// Files each replay under its owner's account folder.
std::vector<Placed> place(const fs::path& accounts, const std::vector<std::pair<std::string, std::string>>& replays) {
  std::vector<Placed> placed;
  for (const auto& [file, expected] : replays) {
    auto toon = FakeHome::owner_toon(file);
    EXPECT_FALSE(toon.empty()) << file;
    FakeHome::add_replay(FakeHome::add_account(accounts, toon), file);
    placed.push_back({file, toon, expected});
  }
  return placed;
}

fs::path ledger_of(const FakeHome& home, const testing::FakeService& service) {
  return home.home() / ".local/share/com.tarvex.uploader" / ("ledger." + origin_slug(service.origin()) + ".sqlite3");
}

TEST(StartupScan, UploadsEachReplayOfAWinePrefixOnceAndNothingOnTheNextStart) {
  // Every shared replay: the service takes every mode and patch, so only
  // what the program itself holds back (a brawl, builds whose mode it
  // cannot tell) stays home.
  const std::vector<std::pair<std::string, std::string>> replays = {
      {"AIDragonShire1_75589.StormReplay", "queued|-"},
      {"CustomBattlefieldofEternity1_65006.StormReplay", "queued|-"},
      {"EscapeFromBraxisHeroic1_70200.StormReplay", "skipped|brawl"},
      {"HanamuraSL1_89566.StormReplay", "queued|-"},
      {"LostCavernTeamAllLeft1.StormReplay", "queued|-"},
      {"SilverCity1_85267.StormReplay", "queued|-"},
      {"TowersofDoom1_39445.StormReplay", "skipped|unknown_mode"},
      {"VolskayaFoundry1_77548.StormReplay", "queued|-"},
      {"nydus_protocol32524.StormReplay", "skipped|unknown_mode"},
      {"nydus_protocol36359.StormReplay", "skipped|unknown_mode"},
  };
  FakeHome home;
  auto wine = home.add_prefix(Launcher::Wine);
  auto placed = place(wine.accounts, replays);
  testing::FakeService service;
  script_open_service(service);
  const fs::path ledger = ledger_of(home, service);

  auto first = run_startup_scan(home, wine.accounts, service, "first");
  std::printf("first start: scan began %lld ms after the banner; %s\n", static_cast<long long>(first.scan_start_ms),
              first.summary.c_str());
  EXPECT_GE(first.scan_start_ms, 2000);
  expect_ledger_and_uploads(ledger, service, placed);

  // The next start scans again and finds everything settled.
  const auto uploads = service.count(kUpload);
  auto second = run_startup_scan(home, wine.accounts, service, "second");
  std::printf("second start: %s\n", second.summary.c_str());
  EXPECT_EQ(service.count(kUpload), uploads);
  EXPECT_EQ(second.summary,
            R"({"processed":10,"total":10,"duplicates":6,"skipped":4,"uploaded":0,"errors":0,"quota_reached":false,"quota_deferred":0})");
  expect_ledger_and_uploads(ledger, service, placed);
}

// Steam keeps the game's prefix under compatdata/<app id>/pfx, user steamuser.
TEST(StartupScan, FindsAndUploadsTheReplaysOfASteamProtonPrefix) {
  FakeHome home;
  auto steam = home.add_prefix(Launcher::SteamNative);
  auto placed = place(steam.accounts, {{"HanamuraSL1_89566.StormReplay", "queued|-"},
                                       {"SilverCity1_85267.StormReplay", "queued|-"}});
  testing::FakeService service;
  script_open_service(service);
  auto run = run_startup_scan(home, steam.accounts, service, "steam");
  std::printf("steam start: %s\n", run.summary.c_str());
  EXPECT_GE(run.scan_start_ms, 2000);
  expect_ledger_and_uploads(ledger_of(home, service), service, placed);
}

}  // namespace
}  // namespace tarvex::e2e
