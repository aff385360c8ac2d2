#pragma once
// A player's home whose Wine prefix holds two account folders with replays
// already in them, and a start of the program that lasts until its start-up
// scan has summed up. Shared by the cases that watch a scan upload what it
// found, and what becomes of it when the service answers with faults.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "common/prefix_fixture.h"
#include "e2e/program.h"
#include "e2e/service.h"
#include "platform/crypto.h"

namespace tarvex::e2e {

// Account A plays in several of the shared replays; B is the owner of one.
inline constexpr const char* kToonA = "1-Hero-1-1527252";
inline constexpr const char* kToonB = "1-Hero-1-200999";

// The shared replays the open policy lets through, by the account folder
// they go into.
inline const std::vector<std::string> kUploadable = {
    "AIDragonShire1_75589.StormReplay", "LostCavernTeamAllLeft1.StormReplay", "VolskayaFoundry1_77548.StormReplay",
    "CustomBattlefieldofEternity1_65006.StormReplay", "HanamuraSL1_89566.StormReplay", "SilverCity1_85267.StormReplay"};

// Every shared replay with its ledger status and skip reason after a scan:
// the service takes every mode and patch, so only what the program itself
// holds back (a brawl, builds whose mode it cannot tell) stays home.
inline const std::map<std::string, std::string> kSharedReplayOutcomes = {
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

struct PlacedReplay {
  std::string file_name;
  std::string toon;  // of the account folder it is in
  fs::path path;
  std::string sha256;
};

inline std::string file_sha256(const fs::path& p) { return crypto::sha256_hex(test_support::read_text(p)); }

// A replay goes into account A when A played in it, else into B.
inline std::vector<PlacedReplay> place_in_two_accounts(const fs::path& accounts, const std::vector<std::string>& files) {
  auto a = test_support::FakeHome::add_account(accounts, kToonA);
  auto b = test_support::FakeHome::add_account(accounts, kToonB);
  std::vector<PlacedReplay> out;
  for (const auto& f : files) {
    auto toons = test_support::FakeHome::replay_toons(f);
    const bool in_a = std::find(toons.begin(), toons.end(), kToonA) != toons.end();
    auto path = test_support::FakeHome::add_replay(in_a ? a : b, f);
    out.push_back({f, in_a ? kToonA : kToonB, path, file_sha256(path)});
  }
  return out;
}

inline fs::path ledger_of(const test_support::FakeHome& home, const LoopbackService& service) {
  return ledger_in(home.home(), service.origin());
}

struct ScanRun {
  std::int64_t scan_start_ms = -1;  // from the start banner to the scan's first event
  std::string summary;              // the scan-complete payload, as JSON text
  std::vector<json::Value> progress;
  std::string log;                  // this run's part of the log
};

// Starts the program on `home` with the start-up scan allowed, waits for the
// scan to sum up and closes the window.
inline ScanRun run_startup_scan(const test_support::FakeHome& home, const fs::path& accounts,
                                const LoopbackService& service, const std::string& name,
                                std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  ScanRun out;
  Program p(home.home(), {{"TARVEX_API_BASE_URL", service.origin()}, {"TARVEX_STARTUP_SCAN", "1"}},
            home.scratch() / (name + ".out"));
  EXPECT_TRUE(p.started());
  if (!wait_until(limit, [&] { return !p.events("scan-complete").empty(); })) {
    ADD_FAILURE() << name << ": no scan-complete" << p.diagnostics();
    return out;
  }
  out.scan_start_ms = p.ms_after_start("Event scan-progress emitted").value_or(-1);
  auto complete = p.events("scan-complete");
  EXPECT_EQ(complete.size(), 1u) << p.diagnostics();
  out.summary = json::write(complete.front());
  out.progress = p.events("scan-progress");
  // It found the accounts folder by itself.
  EXPECT_TRUE(p.log_has(fmt::format("Watching replay folder \"{}\"", accounts.string()))) << p.diagnostics();
  EXPECT_TRUE(p.screenshot(name));
  EXPECT_TRUE(p.close()) << name;
  out.log = p.log();
  return out;
}

// The service's count of upload requests per file part's SHA-256, from the
// `from`th request on.
inline std::map<std::string, int> uploads_by_hash(const LoopbackService& service, std::size_t from = 0) {
  std::map<std::string, int> out;
  auto hashes = service.upload_hashes();
  for (std::size_t i = from; i < hashes.size(); ++i) ++out[hashes[i]];
  return out;
}

// Each replay reached the service once and is kept whole, under the account
// folder it came from; the ledger settled it under the same hash.
inline void expect_kept_once(const LoopbackService& service, const fs::path& ledger,
                             const std::vector<PlacedReplay>& replays, std::size_t faulted_requests = 0) {
  std::map<std::string, int> once;
  for (const auto& r : replays) once[r.sha256] = 1;
  EXPECT_EQ(uploads_by_hash(service, faulted_requests), once);
  auto stored = service.stored();
  EXPECT_EQ(stored.size(), replays.size());
  for (const auto& r : replays) {
    auto it = stored.find(r.sha256);
    if (it == stored.end()) {
      ADD_FAILURE() << r.file_name << " is not on the service";
      continue;
    }
    EXPECT_EQ(it->second.file_name, r.file_name);
    EXPECT_EQ(it->second.owner_toon, r.toon) << r.file_name;
    EXPECT_THAT(ledger_rows(ledger, fmt::format("SELECT status, file_hash, COALESCE(next_attempt_at, '-') FROM replays "
                                                "WHERE file_path = '{}'",
                                                r.path.string())),
                ::testing::ElementsAre("queued|" + r.sha256 + "|-"))
        << r.file_name;
  }
}

}  // namespace tarvex::e2e
