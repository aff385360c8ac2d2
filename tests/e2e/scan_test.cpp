// A user's first start on a machine where the game keeps its replays in a
// launcher's Wine prefix: the program finds the accounts folder by itself,
// scans it shortly after start and uploads what the policy allows, once; a
// later start finds everything settled without reading the files again.

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/two_accounts.h"

namespace tarvex::e2e {
namespace {

using test_support::FakeHome;
using test_support::Launcher;
using ::testing::UnorderedElementsAreArray;

// The progress right after the known-file skip: how many files the ledger
// knew by path, size and modification time, so that the scan did not read them.
std::uint64_t known_without_reading(const ScanRun& run) {
  if (run.progress.size() < 2) return 0;
  const auto* scanned = run.progress[1].find("scanned");
  return scanned ? scanned->as_u64().value_or(0) : 0;
}

TEST(StartupScan, UploadsEachReplayOfAWinePrefixOnceAndNothingOnTheNextStart) {
  const auto& expected = kSharedReplayOutcomes;
  std::vector<std::string> files, rows;
  for (const auto& [f, outcome] : expected) {
    files.push_back(f);
    rows.push_back(f + "|" + outcome);
  }
  FakeHome home;
  auto wine = home.add_prefix(Launcher::Wine);
  auto placed = place_in_two_accounts(wine.accounts, files);
  std::vector<PlacedReplay> uploadable;
  for (const auto& r : placed)
    if (expected.at(r.file_name).starts_with("queued")) uploadable.push_back(r);
  LoopbackService service;
  const fs::path ledger = ledger_of(home, service);
  const std::string row_query = "SELECT file_name, status, COALESCE(skip_reason, '-') FROM replays";

  auto first = run_startup_scan(home, wine.accounts, service, "first");
  std::printf("first start: scan began %lld ms after the banner; %s\n", static_cast<long long>(first.scan_start_ms),
              first.summary.c_str());
  EXPECT_GE(first.scan_start_ms, 2000);
  EXPECT_THAT(ledger_rows(ledger, row_query), UnorderedElementsAreArray(rows));
  // What the service logged is what the ledger holds: the file part's hash
  // is the row's, under the account folder the replay lies in.
  expect_kept_once(service, ledger, uploadable);
  const auto settled = ledger_rows(ledger, "SELECT id, file_hash, status FROM replays ORDER BY id");

  // The game rewrote one file's time (same bytes): its identity no longer
  // matches, so that one is read again, and recognised by its hash.
  const fs::path touched = uploadable.front().path;
  fs::last_write_time(touched, fs::last_write_time(touched) + std::chrono::seconds(60));
  const auto uploads = service.fake().count(kUpload);
  const auto checks = service.fake().count(kCheck);
  auto second = run_startup_scan(home, wine.accounts, service, "second");
  std::printf("second start: %llu of %zu files known by path, size and time; %s\n",
              static_cast<unsigned long long>(known_without_reading(second)), files.size(), second.summary.c_str());
  EXPECT_EQ(known_without_reading(second), files.size() - 1);
  EXPECT_EQ(second.summary,
            R"({"processed":10,"total":10,"duplicates":6,"skipped":4,"uploaded":0,"errors":0,"quota_reached":false,"quota_deferred":0})");
  // Nothing was offered for upload: no request, not even the hash check.
  EXPECT_EQ(service.fake().count(kUpload), uploads);
  EXPECT_EQ(service.fake().count(kCheck), checks);
  EXPECT_EQ(second.log.find("Uploading to TARVEX"), std::string::npos);
  EXPECT_EQ(ledger_rows(ledger, "SELECT id, file_hash, status FROM replays ORDER BY id"), settled);
  // The rewritten file is known by its new identity from now on.
  EXPECT_THAT(ledger_rows(ledger, fmt::format("SELECT k.modified_ms FROM known_files k WHERE k.path_key = '{}'",
                                              touched.string())),
              ::testing::ElementsAre(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                        std::chrono::file_clock::to_sys(fs::last_write_time(touched))
                                                            .time_since_epoch())
                                                        .count())));
}

// Steam keeps the game's prefix under compatdata/<app id>/pfx, user steamuser.
TEST(StartupScan, FindsAndUploadsTheReplaysOfASteamProtonPrefix) {
  FakeHome home;
  auto steam = home.add_prefix(Launcher::SteamNative);
  auto placed = place_in_two_accounts(steam.accounts, {"HanamuraSL1_89566.StormReplay", "VolskayaFoundry1_77548.StormReplay"});
  LoopbackService service;
  auto run = run_startup_scan(home, steam.accounts, service, "steam");
  std::printf("steam start: %s\n", run.summary.c_str());
  EXPECT_GE(run.scan_start_ms, 2000);
  expect_kept_once(service, ledger_of(home, service), placed);
}

// A user copies a replay from a backup into the replay folder (a copy gets
// a new modification time) as the program starts: the watch begins after
// the copy and never sees it written, so the scan that follows the start
// must find the replay and upload it once.
TEST(StartupScan, AReplayCopiedAsTheProgramStartsIsFoundAndUploadedOnce) {
  FakeHome home;
  auto wine = home.add_prefix(Launcher::Wine);
  const std::string name = "HanamuraSL1_89566.StormReplay";
  auto account = FakeHome::add_account(wine.accounts, FakeHome::owner_toon(name));
  LoopbackService service;
  const fs::path replay = account.replays / name;
  Program p(home.home(), {{"TARVEX_API_BASE_URL", service.origin()}, {"TARVEX_STARTUP_SCAN", "1"}},
            home.scratch() / "copied-at-start.out");
  ASSERT_TRUE(p.started());
  // As soon as it has begun its start-up, the closer to its walk the better.
  const std::string bytes = test_support::read_text(test_support::kReplayDir / name);
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (!p.log_has("=== TARVEX Replay Uploader v") && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(5ms);
  std::ofstream(replay, std::ios::binary) << bytes;
  const auto copied_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();

  ASSERT_TRUE(wait_until(60s, [&] { return !p.events("scan-complete").empty(); })) << p.diagnostics();
  // What this case is about: the copy came before the watch.
  const auto watching = p.log_time(fmt::format("Watching replay folder \"{}\"", wine.accounts.string()));
  ASSERT_TRUE(watching && *watching >= copied_ms) << "the watch began before the copy" << p.diagnostics();
  const auto walked = p.log_time("Event scan-progress emitted");
  std::printf("copied %lld ms before the watch began and %lld ms before the start-up scan\n",
              static_cast<long long>(*watching - copied_ms),
              static_cast<long long>(walked.value_or(copied_ms) - copied_ms));
  auto complete = p.events("scan-complete");
  ASSERT_EQ(complete.size(), 1u) << p.diagnostics();
  EXPECT_EQ(json::write(complete.front()),
            R"({"processed":1,"total":1,"duplicates":0,"skipped":0,"uploaded":1,"errors":0,"quota_reached":false,"quota_deferred":0})");
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(p.close());
  expect_kept_once(service, ledger_of(home, service),
                   {PlacedReplay{name, FakeHome::owner_toon(name), replay, file_sha256(replay)}});
}

}  // namespace
}  // namespace tarvex::e2e
