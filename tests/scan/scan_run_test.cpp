// Scan runs against the real pipeline, ledger and service client, with a
// loopback service standing in for the web service.

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/crypto.h"
#include "scan/scan_fixture.h"
#include "scan/scan_harness.h"

namespace fs = std::filesystem;
using namespace tarvex;
using namespace tarvex::test_support;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;

namespace {

void random_file(const fs::path& p, std::size_t bytes) {
  std::vector<std::uint8_t> data(bytes);
  std::mt19937_64 gen(7);
  for (auto& b : data) b = static_cast<std::uint8_t>(gen());
  write_bytes(p, data);
}

std::string progress_json(std::uint64_t processed, std::uint64_t total, std::uint64_t dup, std::uint64_t skipped,
                          std::uint64_t uploaded, std::uint64_t errors, std::uint64_t scanned, const char* stage) {
  return fmt::format(
      R"({{"processed":{},"total":{},"duplicates":{},"skipped":{},"uploaded":{},"errors":{},"scanned":{},"stage":"{}"}})",
      processed, total, dup, skipped, uploaded, errors, scanned, stage);
}

template <class F>
auto within_seconds(F f, int secs = 20) {
  auto fut = std::async(std::launch::async, std::move(f));
  if (fut.wait_for(std::chrono::seconds(secs)) != std::future_status::ready) {
    ADD_FAILURE() << "blocked";
    std::_Exit(1);
  }
  return fut.get();
}

const std::vector<std::string> kNames = {"AIDragonShire1_75589",     "CustomBattlefieldofEternity1_65006",
                                         "EscapeFromBraxisHeroic1_70200", "HanamuraSL1_89566",
                                         "LostCavernTeamAllLeft1",   "SilverCity1_85267",
                                         "TowersofDoom1_39445",      "VolskayaFoundry1_77548",
                                         "nydus_protocol32524",      "nydus_protocol36359"};

}  // namespace

TEST(ScanRun, AnEmptyListReportsAnEmptySummaryWithoutAskingTheService) {
  ScanHarness h;
  auto done = h.run({});
  ASSERT_TRUE(done);
  EXPECT_EQ(h.events->get(),
            (std::vector<std::pair<std::string, std::string>>{
                {"scan-progress", progress_json(0, 0, 0, 0, 0, 0, 0, "scanning")},
                {"scan-progress", progress_json(0, 0, 0, 0, 0, 0, 0, "scanning")},
                {"scan-progress", progress_json(0, 0, 0, 0, 0, 0, 0, "uploading")},
                {"scan-complete",
                 R"({"processed":0,"total":0,"duplicates":0,"skipped":0,"uploaded":0,"errors":0,"quota_reached":false,"quota_deferred":0})"},
            }));
  EXPECT_EQ(h.service.count(kCheck), 0u);
  EXPECT_EQ(h.service.count(kUpload), 0u);
}

TEST(ScanRun, RealReplaysAmongHostileFilesAreEachReportedAndNothingBlocks) {
  ScanHarness h;
  const fs::path root = h.dir.path() / "Replays";
  std::int64_t t = 1'600'000'000;
  for (const auto& n : kNames) place_replay(root, real_replay(n), 0, t++);
  const fs::path hanamura = account_folder(root, real_replay("HanamuraSL1_89566").owner_toon);
  fs::create_symlink("/dev/zero", hanamura / "zero.StormReplay");
  ::mkfifo((hanamura / "fifo.StormReplay").c_str(), 0600);
  fs::create_directory_symlink(root, hanamura / "loop");
  random_file(hanamura / ".StormReplay", 20u << 20);

  auto files = scan::walk_replays(root);
  ASSERT_THAT(files, SizeIs(kNames.size() + 1));  // the links and the FIFO are not replay files
  auto done = within_seconds([&] { return h.run(files); });
  ASSERT_TRUE(done);
  const auto& s = done->summary;
  EXPECT_EQ(s.total, files.size());
  EXPECT_EQ(s.processed, files.size());
  EXPECT_EQ(s.uploaded + s.skipped + s.duplicates + s.errors, files.size());
  EXPECT_EQ(s.uploaded, h.service.count(kUpload));
  EXPECT_GT(s.uploaded, 0u);
  EXPECT_FALSE(s.quota_reached);
  EXPECT_THAT(h.events->named("scan-complete"), SizeIs(1));
  EXPECT_THAT(h.events->named("scan-cancelled"), SizeIs(0));

  // The random 20 MiB file is judged too large by its length, never held.
  EXPECT_THAT(h.rows("file_name,status,skip_reason,listed", "file_name = '.StormReplay'"),
              ElementsAre(".StormReplay|skipped|too_large|1"));
  // Every upload carries its owner's account folder.
  for (const auto& up : h.service.requests(kUpload)) {
    ASSERT_TRUE(up.parts.contains("ownerToon"));
    EXPECT_TRUE(scan::looks_like_toon_handle(up.parts.at("ownerToon").content));
  }
  // Each file has exactly one settled row (skips by the scan, uploads by their jobs).
  EXPECT_THAT(h.rows("file_path"), SizeIs(files.size()));

  // The same files again: all known by path, size and time; nothing is read or asked.
  auto checks = h.service.count(kCheck);
  auto uploads = h.service.count(kUpload);
  h.events->all.clear();
  auto again = h.run(files);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->summary.processed, files.size());
  EXPECT_EQ(again->summary.uploaded, 0u);
  EXPECT_EQ(again->summary.duplicates + again->summary.skipped, files.size());
  EXPECT_EQ(h.service.count(kCheck), checks);
  EXPECT_EQ(h.service.count(kUpload), uploads);
  auto progress = h.events->named("scan-progress");
  ASSERT_THAT(progress, SizeIs(3));  // no chunk was pre-filtered
  EXPECT_THAT(progress[1], HasSubstr(R"("scanned":)" + std::to_string(files.size())));
}

TEST(ScanRun, AFileSwappedForAFifoOrADeviceAfterTheWalkDoesNotBlock) {
  ScanHarness h;
  const fs::path dir = h.dir.path() / "Accounts" / "1-Hero-1-5";
  fs::create_directories(dir);
  const fs::path fifo = dir / "fifo.StormReplay";
  const fs::path zero = dir / "zero.StormReplay";
  ::mkfifo(fifo.c_str(), 0600);
  fs::create_symlink("/dev/zero", zero);
  auto policy = CutoffPolicy::default_policy();
  for (const auto& p : {fifo, zero}) {
    auto out = within_seconds([&] { return scan::prefilter_file(*h.ledger, policy, scan::FoundReplay{p, 100, 1000}); });
    EXPECT_EQ(out.kind, scan::PrefilterOutcome::Kind::Candidate) << p;
    EXPECT_TRUE(out.file_hash.empty()) << p;
    EXPECT_FALSE(out.contents) << p;
  }
  // And through the whole road: the scan hands them on, their jobs fail, nothing waits.
  auto done = within_seconds([&] { return h.run({{fifo, 100, 1000}, {zero, 100, 2000}}); });
  ASSERT_TRUE(done);
  EXPECT_EQ(done->summary.errors, 2u);
  EXPECT_EQ(h.service.count(kUpload), 0u);
}

TEST(Prefilter, TheIdentityAndTheHoldCeilingComeFromTheReadFile) {
  ScanHarness h;
  const fs::path replay = place_replay(h.dir.path(), real_replay("HanamuraSL1_89566"), 0, 1'600'000'000);
  const fs::path huge = h.dir.path() / "huge.StormReplay";
  std::ofstream(huge) << "MPQ";
  fs::resize_file(huge, 100u << 20);  // sparse
  CutoffPolicy open = CutoffPolicy::default_policy();
  open.allowedGameTypes.clear();
  open.minMajorPatch = "0.0.0";
  open.maxFileSizeBytes = 0;  // no limit in the policy
  struct Case {
    std::string name;
    scan::FoundReplay file;
    scan::PrefilterOutcome::Kind kind;
    std::uint64_t size;
    std::int64_t modified_ms;
  };
  const std::vector<Case> cases = {
      // The walk could not read the metadata: the descriptor that was read tells.
      {"no identity from the walk", {replay, 0, 0}, scan::PrefilterOutcome::Kind::Candidate, fs::file_size(replay),
       1'600'000'000'000},
      {"the walk's identity", {replay, 7, 8}, scan::PrefilterOutcome::Kind::Candidate, 7, 8},
      // Never held whole, whatever the policy says.
      {"over the hold ceiling", {huge, 100u << 20, 1000}, scan::PrefilterOutcome::Kind::Skipped, 100u << 20, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = scan::prefilter_file(*h.ledger, open, c.file);
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.size, c.size);
    EXPECT_EQ(out.modified_ms, c.modified_ms);
    EXPECT_EQ(out.file_hash.size(), 64u);
    if (c.kind == scan::PrefilterOutcome::Kind::Skipped) {
      EXPECT_EQ(out.reason, SkipReason::TooLarge);
      EXPECT_FALSE(out.contents);
    }
  }
}

TEST(ScanRun, TwoCopiesOfOneNewReplayUploadOnce) {
  ScanHarness h;
  const auto& r = real_replay("HanamuraSL1_89566");
  auto first = place_replay(h.dir.path(), r, 0, 1'600'000'000);
  auto second = first.parent_path() / "copy.StormReplay";
  fs::copy_file(first, second);
  set_mtime(second, 1'600'000'001);
  auto done = h.run(scan::walk_replays(h.dir.path()));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->summary.uploaded, 1u);
  EXPECT_EQ(done->summary.duplicates, 1u);
  EXPECT_EQ(h.service.count(kUpload), 1u);
  EXPECT_THAT(h.rows("file_name,status"), ElementsAre("HanamuraSL1_89566.StormReplay|queued"));
  ASSERT_TRUE(done->last_reply);
  EXPECT_EQ(done->last_reply->file_name, "HanamuraSL1_89566.StormReplay");
}

TEST(ScanRun, CopiesInDifferentChunksAreJudgedInListOrder) {
  // Three chunks of files with a copy of one match in each: the first copy in
  // list order is the one uploaded however the pre-filter is scheduled.
  ScanHarness h;
  const fs::path kept = place_replay(h.dir.path(), real_replay("HanamuraSL1_89566"));
  std::vector<scan::FoundReplay> files;
  for (int i = 0; i < 150; ++i)
    files.push_back({h.dir.path() / "missing" / (std::to_string(i) + ".StormReplay"), 0, 0});
  auto copy_at = [&](const fs::path& from, std::size_t index, const std::string& name) {
    fs::path to = from.parent_path() / name;
    if (to != from) fs::copy_file(from, to);
    files[index] = {to, fs::file_size(to), 1'600'000'000'000 + static_cast<std::int64_t>(index)};
  };
  copy_at(kept, 140, "kept-c.StormReplay");
  copy_at(kept, 70, "kept-b.StormReplay");
  copy_at(kept, 5, "kept-a.StormReplay");

  auto done = h.run(files);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->summary.uploaded, 1u);
  EXPECT_EQ(done->summary.duplicates, 2u);
  EXPECT_THAT(h.rows("file_name,status", "file_name LIKE 'kept%'"), ElementsAre("kept-a.StormReplay|queued"));
  std::vector<std::uint64_t> scanned;
  for (const auto& p : h.events->named("scan-progress"))
    if (p.find(R"("stage":"scanning")") != std::string::npos)
      scanned.push_back(json::parse(p)->find("scanned")->as_u64().value());
  // The last one after the hash check.
  EXPECT_THAT(scanned, ElementsAre(0u, 0u, 64u, 128u, 150u, 150u));
}

TEST(ScanRun, TheServiceCheckSkipsAndKnowsAndItsPolicyReEvaluatesThisRunsSkips) {
  // The run's policy takes only Storm League: other modes are skipped locally.
  std::string sl_only = open_policy_json("v1");
  sl_only.replace(sl_only.find(R"("allowedGameTypes":[])"), 21, R"("allowedGameTypes":["Storm League"])");
  ScanHarness h(4, sl_only);
  const auto& hanamura = real_replay("HanamuraSL1_89566");   // Storm League
  const auto& volskaya = real_replay("VolskayaFoundry1_77548");
  const auto& silver = real_replay("SilverCity1_85267");
  const auto& towers = real_replay("TowersofDoom1_39445");
  place_replay(h.dir.path(), hanamura, 0, 1'600'000'000);
  auto v1 = place_replay(h.dir.path(), hanamura, 1, 1'600'000'001);
  auto v2 = place_replay(h.dir.path(), hanamura, 2, 1'600'000'002);
  place_replay(h.dir.path(), volskaya, 0, 1'600'000'003);
  place_replay(h.dir.path(), silver, 0, 1'600'000'004);
  place_replay(h.dir.path(), towers, 0, 1'600'000'005);
  auto files = scan::walk_replays(h.dir.path());

  // Which of them the local policy skips, and why.
  auto local = scan::prefilter_chunk(files, *h.ledger, CutoffPolicy::deserialize(*json::parse(sl_only)).value());
  std::size_t local_skips = 0, by_mode = 0;
  for (const auto& o : local) {
    local_skips += o.kind == scan::PrefilterOutcome::Kind::Skipped;
    by_mode += o.kind == scan::PrefilterOutcome::Kind::Skipped && o.reason == SkipReason::DisallowedMode;
  }
  ASSERT_GT(by_mode, 0u);
  const std::string h1 = pipeline::sha256_hex(read_bytes(v1));
  const std::string h2 = pipeline::sha256_hex(read_bytes(v2));
  h.service.on(kCheck, tarvex::testing::Reply{200, R"({"existingHashes":[")" + h2 + R"("],"existingFingerprints":[],)"
                                           R"("skippedHashes":[{"hash":")" + h1 + R"(","code":"TOO_LARGE"}],)"
                                           R"("cutoffPolicy":)" + open_policy_json("v2") + "}"});
  auto done = h.run(files);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->summary.uploaded, files.size() - local_skips - 2);
  EXPECT_EQ(done->summary.skipped, local_skips + 1);
  EXPECT_EQ(done->summary.duplicates, 1u);

  // The service's skip: listed, its code, and the version of the policy it sent.
  EXPECT_THAT(h.rows("status,skip_reason,skip_code,policy_version,listed", "file_hash = '" + h1 + "'"),
              ElementsAre("skipped|too_large|TOO_LARGE|v2|1"));
  EXPECT_THAT(h.rows("status,listed", "file_hash = '" + h2 + "'"), ElementsAre("duplicate|0"));
  // The local skips were written under v1 and then re-evaluated for v2: gone,
  // so the next scan judges those files again.
  EXPECT_THAT(h.rows("status", "skip_reason = 'disallowed_mode'"), SizeIs(0));
  EXPECT_EQ(h.pipeline->last_policy_version(), "v2");
  EXPECT_THAT(h.events->named("history-changed"), Not(SizeIs(0)));
  h.events->all.clear();
  auto again = h.run(files);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->summary.uploaded, by_mode);  // v2 takes every mode
}

// Another job (a watcher upload whose answer carried a policy, a policy
// refresh) adopts newer rules while this scan waits for its hash check: the
// skips it then writes were judged under the old rules and must not stay.
TEST(ScanRun, SkipsWrittenAfterAnotherJobAdoptedNewerRulesAreJudgedAgain) {
  std::string sl_only = open_policy_json("v1");
  sl_only.replace(sl_only.find(R"("allowedGameTypes":[])"), 21, R"("allowedGameTypes":["Storm League"])");
  ScanHarness h(4, sl_only);
  place_replay(h.dir.path(), real_replay("HanamuraSL1_89566"), 0, 1'600'000'000);  // Storm League: a candidate
  place_replay(h.dir.path(), real_replay("VolskayaFoundry1_77548"), 0, 1'600'000'001);
  place_replay(h.dir.path(), real_replay("SilverCity1_85267"), 0, 1'600'000'002);
  place_replay(h.dir.path(), real_replay("TowersofDoom1_39445"), 0, 1'600'000'003);
  auto files = scan::walk_replays(h.dir.path());
  std::uint64_t by_mode = 0;
  for (const auto& o : scan::prefilter_chunk(files, *h.ledger, CutoffPolicy::deserialize(*json::parse(sl_only)).value()))
    by_mode += o.kind == scan::PrefilterOutcome::Kind::Skipped && o.reason == SkipReason::DisallowedMode;
  ASSERT_GT(by_mode, 0u);
  const CutoffPolicy every_mode = CutoffPolicy::deserialize(*json::parse(open_policy_json("v2"))).value();
  h.api->on_check_hashes = [&] {
    h.pipeline->reevaluate_policy_skips(every_mode);
    h.policy->adopt_from_rejection(every_mode);
  };
  auto done = h.run(files);
  ASSERT_TRUE(done);
  ASSERT_GE(done->summary.skipped, by_mode) << "judged under v1";
  h.api->on_check_hashes = nullptr;
  EXPECT_THAT(h.rows("status", "skip_reason = 'disallowed_mode'"), SizeIs(0));

  const auto uploads = h.service.count(kUpload);
  auto again = h.run(files);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->summary.uploaded, by_mode) << "v2 takes every mode";
  EXPECT_EQ(h.service.count(kUpload), uploads + by_mode);
}

// A service may name its policy with any text its reply can hold, and the
// name is stored with every skip the policy causes: a long one is stored as
// its digest, still judged again only when the rules change.
TEST(ScanRun, ALongPolicyVersionIsStoredWithEachSkipAsItsDigest) {
  const std::string long_name(1'000'000, 'v');
  auto no_mode_taken = [](const std::string& version) {
    std::string p = open_policy_json(version);
    p.replace(p.find(R"("allowedGameTypes":[])"), 21, R"("allowedGameTypes":["No Such Mode"])");
    return p;
  };
  ScanHarness h(4, no_mode_taken(long_name + "1"));
  for (const char* name : {"HanamuraSL1_89566", "VolskayaFoundry1_77548", "SilverCity1_85267"})
    place_replay(h.dir.path(), real_replay(name), 0, 1'600'000'000);
  auto files = scan::walk_replays(h.dir.path());
  ASSERT_EQ(files.size(), 3u);
  auto done = h.run(files);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->summary.skipped, 3u);

  const std::string digest = "sha256:" + crypto::sha256_hex(long_name + "1");
  const std::string row = "skipped|disallowed_mode|" + digest;
  EXPECT_THAT(h.rows("status,skip_reason,policy_version"), ElementsAre(row, row, row));
  EXPECT_EQ(h.ledger->meta_get(LAST_POLICY_VERSION_KEY).value(), digest);

  // The same rules once more: the stored form is what they are compared by.
  const auto before = h.rows("id,policy_version");
  h.pipeline->reevaluate_policy_skips(CutoffPolicy::deserialize(*json::parse(no_mode_taken(long_name + "1"))).value());
  ASSERT_TRUE(h.run(files));
  EXPECT_EQ(h.rows("id,policy_version"), before);
  EXPECT_EQ(h.service.count(kUpload), 0u);

  // A name that differs in its last character only is another revision.
  h.pipeline->reevaluate_policy_skips(CutoffPolicy::deserialize(*json::parse(no_mode_taken(long_name + "2"))).value());
  EXPECT_THAT(h.rows("id"), SizeIs(0));
  EXPECT_EQ(h.ledger->meta_get(LAST_POLICY_VERSION_KEY).value(), "sha256:" + crypto::sha256_hex(long_name + "2"));
}

// The hash check and the write of the run's rows take a while on a large
// first scan: the front end hears from the scan between the two.
TEST(ScanRun, ProgressIsReportedBetweenTheHashCheckAndTheWriteOfTheRows) {
  ScanHarness h;
  place_replay(h.dir.path(), real_replay("HanamuraSL1_89566"), 0, 1'600'000'000);
  place_replay(h.dir.path(), real_replay("EscapeFromBraxisHeroic1_70200"), 0, 1'600'000'001);  // a brawl: a skip row
  struct Seen {
    std::size_t checks;
    std::size_t rows;
  };
  std::vector<Seen> scanning;
  h.events->on_event = [&](std::string_view name, const json::Value& payload) {
    if (name == "scan-progress" && payload.find("stage")->as_string() == "scanning")
      scanning.push_back({h.service.count(kCheck), h.rows("id").size()});
  };
  auto done = h.run(scan::walk_replays(h.dir.path()));
  h.events->on_event = nullptr;
  ASSERT_TRUE(done);
  ASSERT_EQ(done->summary.skipped, 1u);
  ASSERT_FALSE(scanning.empty());
  EXPECT_EQ(scanning.back().checks, 1u) << "the last scanning event comes after the check";
  EXPECT_EQ(scanning.back().rows, 0u) << "and before the rows are written";
}

// The consumer of the pre-filter stops taking chunks (here: its progress
// event does not return): the pass reads only a few chunks ahead of it.
TEST(ScanRun, ThePreFilterStaysAFewChunksAheadOfItsConsumer) {
  ScanHarness h;
  const fs::path root = h.dir.path() / "many";
  fs::create_directories(root);
  constexpr std::size_t kFiles = 20 * scan::SCAN_CHUNK;
  std::vector<scan::FoundReplay> files;
  for (std::size_t i = 0; i < kFiles; ++i) {
    fs::path p = root / (std::to_string(i) + ".StormReplay");
    std::ofstream(p) << "not a replay " << i;
    files.push_back({p, 0, 0});
  }
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, root.c_str(), IN_OPEN), 0);
  std::size_t total = 0;
  auto opened = [&] {
    alignas(struct inotify_event) char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(watch, buf, sizeof buf);
      if (n <= 0) break;
      for (char* at = buf; at < buf + n;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(at);
        total += (ev->mask & IN_OPEN) != 0;
        at += sizeof(struct inotify_event) + ev->len;
      }
    }
    return total;
  };
  std::optional<std::size_t> read_while_stalled;
  h.events->on_event = [&](std::string_view name, const json::Value& payload) {
    if (name != "scan-progress" || read_while_stalled || payload.find("scanned")->as_u64().value_or(0) == 0) return;
    // The first chunk is in; its consumer is away for a while.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    read_while_stalled = opened();
    h.token.cancel();
  };
  auto done = within_seconds([&] { return h.run(files); });
  h.events->on_event = nullptr;
  ::close(watch);
  EXPECT_FALSE(done) << "cancelled";
  ASSERT_TRUE(read_while_stalled);
  EXPECT_LE(*read_while_stalled, (1 + scan::SCAN_PREFILTER_AHEAD) * scan::SCAN_CHUNK) << "of " << kFiles;
  EXPECT_EQ(h.service.count(kUpload), 0u);
}

TEST(ScanRun, CancellationAtEachPoint) {
  enum class Point { BeforeStart, BeforeASecondChunk, AfterTheLastChunk, AfterTheServiceCheck, WhileCounting };
  struct Case {
    Point point;
    bool rows_written;
  };
  for (const Case& c : std::vector<Case>{{Point::BeforeStart, false},
                                         {Point::BeforeASecondChunk, false},
                                         {Point::AfterTheLastChunk, false},
                                         {Point::AfterTheServiceCheck, false},
                                         {Point::WhileCounting, true}}) {
    SCOPED_TRACE(static_cast<int>(c.point));
    ScanHarness h(1);
    const auto& r = real_replay("HanamuraSL1_89566");
    // 64 unreadable names fill the first chunk; then real matches, one skipped by its mode's map.
    for (int i = 0; i < 64; ++i) write_bytes(h.dir.path() / "junk" / (std::to_string(i) + ".StormReplay"), {1, 2, 3});
    for (int n = 1; n <= 3; ++n) place_replay(h.dir.path(), r, n);
    place_replay(h.dir.path(), real_replay("EscapeFromBraxisHeroic1_70200"));
    auto files = scan::walk_replays(h.dir.path());
    ASSERT_EQ(files.size(), 68u);
    rt::CancellationToken* token = &h.token;
    h.events->on_event = [&, token](std::string_view name, const json::Value& payload) {
      if (name != "scan-progress") return;
      auto scanned = payload.find("scanned")->as_u64();
      if (c.point == Point::BeforeASecondChunk && scanned == 64u) token->cancel();
      if (c.point == Point::AfterTheLastChunk && scanned == 68u &&
          payload.find("stage")->as_string() == "scanning")
        token->cancel();
    };
    if (c.point == Point::AfterTheServiceCheck) h.api->on_check_hashes = [token] { token->cancel(); };
    if (c.point == Point::WhileCounting) h.api->on_upload_answer = [token](const tarvex_api::UploadAnswer&) { token->cancel(); };
    if (c.point == Point::BeforeStart) h.service.on(kPatch, tarvex::testing::Reply{500, ""});

    h.flags = std::make_shared<BatchFlags>();
    if (c.point == Point::BeforeStart) h.token.cancel();
    auto done = h.rt.run(scan::run_scan(files, h.pipeline, h.queue, h.token, h.flags));
    EXPECT_FALSE(done);
    EXPECT_THAT(h.events->named("scan-cancelled"), ElementsAre("null"));
    EXPECT_THAT(h.events->named("scan-complete"), SizeIs(0));
    // Pre-filter decisions reach the ledger only when the run got past the service check.
    EXPECT_EQ(!h.rows("status", "status = 'skipped'").empty(), c.rows_written);
    EXPECT_LE(h.service.count(kUpload), 1u);
  }
}

TEST(ScanRun, TheDailyQuotaMetInsideTheBatchDefersTheRest) {
  ScanHarness h(1);  // one upload at a time: the order of answers is the order of files
  const auto& r = real_replay("HanamuraSL1_89566");
  for (int n = 1; n <= 8; ++n) place_replay(h.dir.path(), r, n, 1'600'000'000 + n);
  h.service.on(kUpload, tarvex::testing::Reply{200, R"({"status":"success","message":"ok"})"})
      .on(kUpload, tarvex::testing::Reply{200, R"({"status":"success","message":"ok"})"})
      .on(kUpload, tarvex::testing::Reply{429, R"({"code":"DAILY_QUOTA","message":"Come back tomorrow"})"});
  auto done = h.run(scan::walk_replays(h.dir.path()));
  ASSERT_TRUE(done);
  const auto& s = done->summary;
  EXPECT_EQ(s.uploaded, 2u);
  EXPECT_EQ(s.quota_deferred, 6u);  // the job that met the quota and the five refused after it
  EXPECT_EQ(s.processed, 2u);
  EXPECT_EQ(s.errors, 0u);
  EXPECT_TRUE(s.quota_reached);
  EXPECT_EQ(s.quota_message, "Come back tomorrow");
  ASSERT_TRUE(s.quota_reset_at_ms);
  EXPECT_EQ(*s.quota_reset_at_ms % 86'400'000, 0u);  // a UTC midnight
  EXPECT_EQ(h.service.count(kUpload), 3u);
  EXPECT_THAT(h.events->named("scan-cancelled"), SizeIs(0));
  auto complete = h.events->named("scan-complete");
  ASSERT_THAT(complete, SizeIs(1));
  EXPECT_THAT(complete[0], HasSubstr(R"("quota_reached":true,"quota_deferred":6,"quota_reset_at_ms":)"));
  EXPECT_THAT(complete[0], HasSubstr(R"("quota_message":"Come back tomorrow")"));
  // Only the two uploads were recorded; the deferred files stay unknown for the next scan.
  EXPECT_THAT(h.rows("status"), ElementsAre("queued", "queued"));
}

TEST(ScanMerge, SeenKeysAndTheContentsBudget) {
  scan::ScanState state = scan::ScanState::create(2, 1, "v", {});
  EXPECT_EQ(state.processed, 3u);
  EXPECT_EQ(state.duplicates, 2u);
  EXPECT_EQ(state.skipped, 1u);
  auto candidate = [](std::string name, std::string hash, std::size_t mib) {
    scan::PrefilterOutcome o;
    o.kind = scan::PrefilterOutcome::Kind::Candidate;
    o.path = "/r/" + name;
    o.size = mib << 20;
    o.modified_ms = 1000;
    o.file_hash = std::move(hash);
    o.contents = std::make_shared<const std::vector<std::uint8_t>>(mib << 20);
    return o;
  };
  scan::PrefilterOutcome skipped;
  skipped.kind = scan::PrefilterOutcome::Kind::Skipped;
  skipped.path = "/r/brawl";
  skipped.file_hash = "h1";
  skipped.reason = SkipReason::Brawl;
  std::vector<scan::PrefilterOutcome> outcomes;
  outcomes.push_back(candidate("a", "h1", 40));
  outcomes.push_back(candidate("b", "h2", 30));  // 70 MiB would be over the budget
  outcomes.push_back(candidate("c", "h3", 20));  // 60 MiB is not
  outcomes.push_back(candidate("d", "h1", 1));   // the same file as a
  outcomes.push_back(std::move(skipped));        // the same hash again: a duplicate, unlisted
  scan::record_prefilter_results(state, std::move(outcomes));
  ASSERT_THAT(state.pending, SizeIs(3));
  EXPECT_TRUE(state.pending[0].contents);
  EXPECT_FALSE(state.pending[1].contents);
  EXPECT_TRUE(state.pending[2].contents);
  EXPECT_EQ(state.retained_bytes, 60u << 20);
  EXPECT_EQ(state.duplicates, 4u);
  EXPECT_EQ(state.skipped, 1u);
  EXPECT_EQ(state.processed, 5u);
  ASSERT_THAT(state.rows, SizeIs(1));
  EXPECT_FALSE(state.rows[0].record.listed);
  EXPECT_EQ(state.rows[0].record.parser_version, PARSER_VERSION);
  EXPECT_EQ(state.rows[0].record.policy_version, std::nullopt);
  EXPECT_FALSE(state.rows[0].key);  // no identity without size and time
}
