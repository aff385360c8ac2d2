// The mock's upload endpoint: forced scenarios, the checks before parsing,
// stored outcomes, acceptance and duplicates, and the exact reply bodies.

#include <gtest/gtest.h>

#include <thread>

#include "fixtures.h"

namespace tarvex::mock_server::testing {
namespace {

using replay_parser::ReplayParseError;

// SHA-256 of the 64 bytes of mpq_bytes().
std::string sha256_of_default_bytes();

// Each test gets its own FakeWorld, shared with the mock through fake_environment. Tests change
// the world's summary, analysis or scenario to steer the replies, and read its call counters to
// see how far an upload got.
class MockUploadTest : public ::testing::Test {
 protected:
  // Every test starts from a summary and match that pass every gate, so a test only changes the
  // field it is about.
  void SetUp() override {
    world->summary = good_summary();
    world->analysis = good_match();
  }
  // The scenario is written under world->mutex, the same lock the world uses around it, so a
  // concurrent upload never reads a half-written value.
  void set_scenario(std::optional<std::string> s) {
    std::lock_guard lock(world->mutex);
    world->scenario = std::move(s);
  }
  // Declared before mock so it exists when fake_environment(world) is passed in the initializer of
  // the next member.
  std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
  // open_policy() lets the fixture's default patch through. Tests that need the patch gate swap
  // the policy with set_cutoff_policy.
  MockServer mock{open_policy(), fake_environment(world), test_config()};
};

// Each scenario value is read after trimming whitespace and ignoring case, and either the numeric
// status or a name selects the same reply. Retry-after is 5 seconds for 429 and 503, 3600 for the
// daily quota, and absent for 401, 403 and 426. The JSON bodies must match byte for byte.
TEST_F(MockUploadTest, ForcedScenarios) {
  struct Case {
    std::optional<std::string> value;
    std::uint16_t status;
    std::optional<std::uint64_t> retry_after;
    std::string body;
  };
  const std::string unauthorized =
      R"j({"success":false,"status":"unauthorized","code":"INVALID_TOKEN","error":"Unauthorized uploader token (mock scenario)"})j";
  const std::string forbidden =
      R"j({"success":false,"status":"forbidden","code":"INSTALL_SUSPENDED","error":"Uploader install is suspended (mock scenario)"})j";
  const std::string upgrade =
      R"({"success":false,"status":"rejected","code":"CLIENT_UPGRADE_REQUIRED","error":"Please upgrade TARVEX Uploader to the latest version."})";
  const std::string rate =
      R"({"success":false,"status":"rate_limited","code":"INSTALL_RATE","error":"Mock server rate limit triggered"})";
  const std::string quota =
      R"({"success":false,"status":"rate_limited","code":"DAILY_QUOTA","error":"Daily upload quota of 1500 replays exceeded for new standing"})";
  const std::string unavailable =
      R"({"success":false,"status":"error","code":"DB_UNAVAILABLE","error":"Database temporarily unavailable. Please retry."})";
  const Case cases[] = {
      {"401", 401, {}, unauthorized},
      {"Unauthorized", 401, {}, unauthorized},
      {"403", 403, {}, forbidden},
      {"FORBIDDEN", 403, {}, forbidden},
      {"426", 426, {}, upgrade},
      {"upgrade_required", 426, {}, upgrade},
      {"429", 429, 5, rate},
      {"  Rate_Limit \t", 429, 5, rate},
      {"daily_quota", 429, 3600, quota},
      {"503", 503, 5, unavailable},
      {"Service_Unavailable", 503, 5, unavailable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.value);
    set_scenario(c.value);
    MockReply r = mock.handle_upload(upload("aa"));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.retry_after_secs, c.retry_after);
    EXPECT_EQ(r.body, c.body);
  }
  // summary_calls stays at 0 across all eleven forced replies, so the scenario is answered before
  // the replay is read.
  EXPECT_EQ(world->summary_calls, 0) << "a scenario reply comes before any parsing";
  set_scenario(std::nullopt);
  // Once the scenario is cleared, check_hashes knows nothing of "aa" even after eleven uploads of
  // it.
  EXPECT_TRUE(mock.check_hashes({"aa"}, {}).skipped.empty()) << "scenario replies are never stored";
}

// Values with inner blanks, unknown names and bytes that are not valid UTF-8 all fall through to a
// normal upload. Each pass builds its key from world->next_id, and the 202 expected every time
// holds only for a key not seen before.
TEST_F(MockUploadTest, ScenarioValuesThatAreIgnored) {
  const std::optional<std::string> ignored[] = {std::nullopt, "", "   ", "teapot", "rate limit", "4 2 9",
                                                std::string("\xff\xfe" "429")};
  for (const auto& v : ignored) {
    set_scenario(v);
    EXPECT_EQ(mock.handle_upload(upload(fmt::format("k{}", world->next_id.load()))).status, 202)
        << (v ? *v : "<unset>");
  }
}

// The forced 403 comes back even for a zero-byte file. Without the scenario, the same request
// stops at the empty-file check with 400.
TEST_F(MockUploadTest, ScenarioComesBeforeTheEmptyFileCheck) {
  set_scenario("forbidden");
  auto req = upload("aa", "x.StormReplay", std::make_shared<const std::vector<std::uint8_t>>());
  EXPECT_EQ(mock.handle_upload(req).status, 403);
  set_scenario(std::nullopt);
  MockReply r = mock.handle_upload(req);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"success":false,"status":"rejected","code":"INVALID_FILE","error":"File is empty"})");
}

// An absent or blank toon is accepted, and surrounding whitespace is trimmed before the check.
// Otherwise the text needs four dash-separated parts with ASCII digits where numbers go. Of the
// three spellings of the second part shown, only "Hero" passes. The length cap is 64 bytes:
// "1-Hero-1-" is 9 bytes, so 55 nines pass and 56 fail.
TEST_F(MockUploadTest, OwnerToonFormats) {
  struct Case {
    std::optional<std::string> toon;
    bool ok;
  };
  const Case cases[] = {
      {std::nullopt, true},
      {"", true},
      {"  \t", true},
      {"1-Hero-1-123", true},
      {"2-Hero-1", true},
      {" 5-Hero-12-34567890 ", true},
      {"1-hero-1-123", false},
      {"1-HERO-1-123", false},
      {"1-Hero-1-2-3", false},
      {"1-Hero--5", false},
      {"1-Hero", false},
      {"-Hero-1-2", false},
      {"1-Hero-1-12a", false},
      {"1-Hero-1-" + std::string(55, '9'), true},   // 64 bytes
      {"1-Hero-1-" + std::string(56, '9'), false},  // 65 bytes
      {"１-Hero-1-2", false},                       // full-width digit is no ASCII digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toon ? "'" + *c.toon + "'" : "<none>");
    auto req = upload(fmt::format("t{}", world->next_id.load()));
    req.owner_toon = c.toon;
    MockReply r = mock.handle_upload(req);
    if (c.ok) {
      EXPECT_EQ(r.status, 202);
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body,
                R"({"success":false,"status":"rejected","code":"INVALID_TOON","error":"Invalid ownerToon format"})");
    }
  }
}

// The limit is inclusive: with a 100-byte policy, 100 bytes are accepted and 101 get 413. The
// reply text always names 10 MB, whatever limit the policy sets.
TEST_F(MockUploadTest, SizeLimitAtTheLimitAndOneByteOver) {
  const std::string too_large =
      R"({"success":false,"status":"rejected","code":"TOO_LARGE","error":"File exceeds 10 MB limit"})";
  CutoffPolicy p = open_policy();
  p.maxFileSizeBytes = 100;
  mock.set_cutoff_policy(p);
  EXPECT_EQ(mock.handle_upload(upload("s1", "a.StormReplay", mpq_bytes(100))).status, 202);
  MockReply over = mock.handle_upload(upload("s2", "a.StormReplay", mpq_bytes(101)));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, too_large);

  // No limit in the policy: the built-in 10 MiB applies.
  p.maxFileSizeBytes = 0;
  mock.set_cutoff_policy(p);
  EXPECT_EQ(mock.handle_upload(upload("s3", "a.StormReplay", mpq_bytes(MOCK_DEFAULT_MAX_FILE_SIZE_BYTES))).status,
            202);
  over = mock.handle_upload(upload("s4", "a.StormReplay", mpq_bytes(MOCK_DEFAULT_MAX_FILE_SIZE_BYTES + 1)));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, too_large);
}

// The extension is compared without regard to case, and only as the final suffix. A trailing blank
// or a further suffix fails. An empty file name is not checked at all.
TEST_F(MockUploadTest, FileNameExtension) {
  const std::string bad =
      R"({"success":false,"status":"rejected","code":"INVALID_FILE","error":"File must have a .StormReplay extension"})";
  struct Case {
    const char* name;
    bool ok;
  };
  const Case cases[] = {{"MATCH.STORMREPLAY", true}, {"a.stormreplay", true},         {"", true},
                        {"match.StormReplay.bak", false}, {"match.StormSave", false}, {".StormReplay ", false}};
  for (const auto& c : cases) {
    MockReply r = mock.handle_upload(upload(fmt::format("e{}", world->next_id.load()), c.name));
    EXPECT_EQ(r.status, c.ok ? 202 : 400) << c.name;
    if (!c.ok) {
      EXPECT_EQ(r.body, bad);
    }
  }
}

// The signature is the three bytes 'M','P','Q' in upper case, followed by 0x1A or 0x1B. Anything
// shorter than four bytes fails. The helper and the upload path must agree on every case.
TEST_F(MockUploadTest, ArchiveSignatureBytes) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
  };
  const Case cases[] = {
      {"MPQ 1A", {'M', 'P', 'Q', 0x1A, 0}, true},
      {"MPQ 1B", {'M', 'P', 'Q', 0x1B}, true},
      {"MPQ alone", {'M', 'P', 'Q'}, false},
      {"MPQ 1C", {'M', 'P', 'Q', 0x1C, 0}, false},
      {"mpq 1B", {'m', 'p', 'q', 0x1B, 0}, false},
      {"one byte", {'M'}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_archive_signature(c.bytes), c.ok) << c.name;
    auto req = upload(fmt::format("m{}", world->next_id.load()), "a.StormReplay",
                      std::make_shared<const Bytes>(c.bytes));
    MockReply r = mock.handle_upload(req);
    EXPECT_EQ(r.status, c.ok ? 202 : 400) << c.name;
    if (!c.ok) {
      EXPECT_EQ(
          r.body,
          R"({"success":false,"status":"rejected","code":"INVALID_FILE","error":"Invalid file format: Missing Blizzard MPQ header"})");
    }
  }
}

// Each step removes one fault so the next check is reached. Since summary_calls stays 0, all four
// checks run before parsing.
TEST_F(MockUploadTest, EarlyChecksRunInOrder) {
  // A bad owner toon wins over an empty file, an empty file over a bad name,
  // a bad name over a missing signature.
  auto empty = std::make_shared<const std::vector<std::uint8_t>>();
  auto req = upload("o", "x.txt", empty);
  req.owner_toon = "nope";
  EXPECT_NE(mock.handle_upload(req).body.find("INVALID_TOON"), std::string::npos);
  req.owner_toon.reset();
  EXPECT_NE(mock.handle_upload(req).body.find("File is empty"), std::string::npos);
  req.contents = std::make_shared<const std::vector<std::uint8_t>>(8, 'x');
  EXPECT_NE(mock.handle_upload(req).body.find("extension"), std::string::npos);
  req.file_name = "x.StormReplay";
  EXPECT_NE(mock.handle_upload(req).body.find("MPQ header"), std::string::npos);
  EXPECT_EQ(world->summary_calls, 0);
}

// The client hash is lower-cased in the reply ("ABCDEF" becomes "abcdef"), so the second upload in
// lower case is the same key and gets 200 with ALREADY_INGESTED. Only the first counts as an
// accepted upload.
TEST_F(MockUploadTest, AcceptedThenDuplicateWithExactBodies) {
  MockReply first = mock.handle_upload(upload("ABCDEF"));
  EXPECT_EQ(first.status, 202);
  EXPECT_EQ(first.retry_after_secs, std::nullopt);
  EXPECT_EQ(first.body,
            R"({"success":true,"status":"queued","queued":true,"duplicate":false,"isDuplicate":false,)"
            R"("uploadId":"00000000-0000-4000-8000-000000000000","fileHash":"abcdef","replayHash":"abcdef",)"
            R"("fingerprint":"0a1b2c3d-0000-4000-8000-00000000abcd","patchVersion":"2.55.3.89566",)"
            R"("mapName":"Hanamura Temple","playersCount":10,)"
            R"j("message":"Dry run: validated & queued on mock server (not uploaded to svc.test)"})j");

  MockReply second = mock.handle_upload(upload("abcdef"));
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body,
            R"({"success":true,"status":"duplicate","duplicate":true,"isDuplicate":true,"code":"ALREADY_INGESTED",)"
            R"("fileHash":"abcdef","replayHash":"abcdef","fingerprint":"0a1b2c3d-0000-4000-8000-00000000abcd",)"
            R"j("message":"Replay already ingested (mock server)"})j");
  EXPECT_EQ(mock.fetch_account_status().accepted_uploads, 1u);
}

// Two different file keys carrying one fingerprint are both queued. The fingerprint lookup ignores
// case: the upper-case query still finds it, and it is counted once.
TEST_F(MockUploadTest, AnotherFileOfTheSameMatchIsQueuedAgain) {
  EXPECT_EQ(mock.handle_upload(upload("file-one")).status, 202);
  EXPECT_EQ(mock.handle_upload(upload("file-two")).status, 202);
  auto r = mock.check_hashes({}, {"0A1B2C3D-0000-4000-8000-00000000ABCD"});
  EXPECT_EQ(r.existing_fingerprints.size(), 1u);
}

// With an empty client hash, the key is the lower-case hex SHA-256 of the file bytes. Re-sending
// the empty hash, or that digest as the hash, hits the same stored entry.
TEST_F(MockUploadTest, FileWithoutHashIsKeyedByItsBytes) {
  MockReply first = mock.handle_upload(upload(""));
  EXPECT_EQ(first.status, 202);
  const std::string key = sha256_of_default_bytes();
  EXPECT_NE(first.body.find(R"("fileHash":")" + key + "\""), std::string::npos) << first.body;
  EXPECT_EQ(mock.handle_upload(upload("")).status, 200);
  EXPECT_EQ(mock.handle_upload(upload(key)).status, 200) << "the client hash of the same bytes is the same key";
}

// The first skip is built from the live policy and embeds it under cutoffPolicy.
TEST_F(MockUploadTest, PatchSkipIsStoredAndAnsweredFromTheStore) {
  mock.set_cutoff_policy(CutoffPolicy::default_policy());  // 2.55.3 is too old
  MockReply first = mock.handle_upload(upload("PATCHY"));
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body,
            R"({"success":true,"status":"skipped","skipped":true,"code":"UNSUPPORTED_PATCH","fileHash":"patchy",)"
            R"("replayHash":"patchy","patchVersion":"2.55.3.89566","gameType":"Storm League",)"
            R"("message":"Patch 2.55.3 is older than cutoff","cutoffPolicy":)" +
                json::write(to_json(CutoffPolicy::default_policy())) + "}");

  // A later policy would allow it; the stored answer still holds, unparsed.
  mock.set_cutoff_policy(open_policy());
  const int parses = world->summary_calls;
  MockReply again = mock.handle_upload(upload("patchy"));
  EXPECT_EQ(world->summary_calls, parses);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body,
            R"({"success":true,"status":"skipped","skipped":true,"code":"UNSUPPORTED_PATCH","replayHash":"patchy",)"
            R"("fileHash":"patchy","fingerprint":"0A1B2C3D-0000-4000-8000-00000000ABCD","gameType":"Storm League",)"
            R"("patchVersion":"2.55.3.89566","message":"Patch 2.55.3 is older than cutoff","error":null})");
  auto check = mock.check_hashes({"PATCHY"}, {});
  ASSERT_EQ(check.skipped.size(), 1u);
  EXPECT_EQ(check.skipped[0].code, "UNSUPPORTED_PATCH");
}

// A brawl flag, a brawl map, a mode missing from the list, or a blank mode each give a 200
// DISALLOWED_MODE skip. gameType echoes the summary's mode text unchanged, even a single blank.
TEST_F(MockUploadTest, ModeSkips) {
  struct Case {
    const char* name;
    std::function<void(replay_parser::ReplaySummary&)> change;
  };
  const Case cases[] = {
      {"brawl flag", [](auto& s) { s.is_brawl = true; }},
      {"brawl map", [](auto& s) { s.map_name = "Escape From Braxis"; }},
      {"mode not listed", [](auto& s) { s.game_mode = "Versus AI"; }},
      {"blank mode", [](auto& s) { s.game_mode = " "; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = good_summary();
    c.change(s);
    world->summary = s;
    // Post-incrementing next_id gives each case a key that no earlier case stored.
    const std::string hash = fmt::format("mode{}", world->next_id++);
    MockReply r = mock.handle_upload(upload(hash));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, fmt::format(R"({{"success":true,"status":"skipped","skipped":true,"code":"DISALLOWED_MODE",)"
                                  R"("fileHash":"{0}","replayHash":"{0}","fingerprint":"{1}","gameType":"{2}",)"
                                  R"("message":"Game mode \"{2}\" is not supported"}})",
                                  hash, s.fingerprint, s.game_mode));
  }
  // analysis_calls stays 0, so the mode gate runs on the summary alone, before the deeper
  // analysis.
  EXPECT_EQ(world->analysis_calls, 0) << "mode skips come before the match analysis";
}

// A summary error is reported with the prefix "Not a readable replay archive: ". An empty
// fingerprint is also treated as unreadable. Both are 422 and neither is stored: once the summary
// is fixed, the same key is accepted.
TEST_F(MockUploadTest, ParseFailuresAreNotStored) {
  world->summary = std::unexpected(ReplayParseError::archive("bad block table"));
  MockReply r = mock.handle_upload(upload("CORRUPT"));
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, R"({"success":false,"status":"rejected","code":"CORRUPT_REPLAY","fileHash":"corrupt",)"
                    R"("replayHash":"corrupt","error":"Not a readable replay archive: bad block table"})");

  auto s = good_summary();
  s.fingerprint = "";
  world->summary = s;
  r = mock.handle_upload(upload("corrupt"));
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, R"({"success":false,"status":"rejected","code":"CORRUPT_REPLAY","fileHash":"corrupt",)"
                    R"("replayHash":"corrupt","error":"Replay has no player Battle.net ids"})");

  world->summary = good_summary();
  EXPECT_EQ(mock.handle_upload(upload("corrupt")).status, 202) << "nothing was remembered for the file";
}

// A failed match analysis, unlike a summary failure, is stored under the file key. After the
// analysis is fixed, the repeat still gets 422, and the stored body adds skipped, gameType,
// patchVersion and message.
TEST_F(MockUploadTest, AnalysisFailureIsStored) {
  world->analysis = std::unexpected(ReplayParseError::no_scoreboard());
  MockReply r = mock.handle_upload(upload("deep"));
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.body, R"({"success":false,"status":"rejected","code":"CORRUPT_REPLAY","fileHash":"deep",)"
                    R"("replayHash":"deep","fingerprint":"0A1B2C3D-0000-4000-8000-00000000ABCD",)"
                    R"("error":"Replay has no end-of-game scoreboard"})");
  world->analysis = good_match();
  MockReply again = mock.handle_upload(upload("deep"));
  EXPECT_EQ(again.status, 422);
  EXPECT_EQ(again.body,
            R"({"success":false,"status":"rejected","skipped":false,"code":"CORRUPT_REPLAY","replayHash":"deep",)"
            R"("fileHash":"deep","fingerprint":"0A1B2C3D-0000-4000-8000-00000000ABCD","gameType":"Storm League",)"
            R"("patchVersion":"2.55.3.89566","message":"Replay has no end-of-game scoreboard",)"
            R"("error":"Replay has no end-of-game scoreboard"})");
}

// Validation failures come in two outcomes: a 200 skip (roster count) or a 422 reject (length).
// Both are stored, so re-uploading "short" with a good match still gets 422. check_hashes lists
// the two codes in the same order as the keys asked for. Neither counts as accepted.
TEST_F(MockUploadTest, ValidationFailuresWithBothOutcomes) {
  auto a = good_match();
  a.players.pop_back();
  world->analysis = a;
  MockReply skipped = mock.handle_upload(upload("nine"));
  EXPECT_EQ(skipped.status, 200);
  EXPECT_EQ(skipped.body,
            R"({"success":true,"status":"skipped","skipped":true,"code":"INVALID_ROSTER","fileHash":"nine",)"
            R"("replayHash":"nine","fingerprint":"0a1b2c3d-0000-4000-8000-00000000abcd","error":null,)"
            R"("message":"Replay has 9 players; supported modes require 10."})");

  a = good_match();
  a.game_length_secs = 60;
  world->analysis = a;
  MockReply rejected = mock.handle_upload(upload("short"));
  EXPECT_EQ(rejected.status, 422);
  EXPECT_EQ(rejected.body,
            R"({"success":false,"status":"rejected","skipped":false,"code":"IMPLAUSIBLE_LENGTH","fileHash":"short",)"
            R"("replayHash":"short","fingerprint":"0a1b2c3d-0000-4000-8000-00000000abcd",)"
            R"("error":"Game length 60s is outside 180-5400s.","message":"Game length 60s is outside 180-5400s."})");

  world->analysis = good_match();
  EXPECT_EQ(mock.handle_upload(upload("short")).status, 422) << "answered from the store";
  auto check = mock.check_hashes({"nine", "short"}, {});
  ASSERT_EQ(check.skipped.size(), 2u);
  EXPECT_EQ(check.skipped[0].code, "INVALID_ROSTER");
  EXPECT_EQ(check.skipped[1].code, "IMPLAUSIBLE_LENGTH");
  EXPECT_EQ(mock.fetch_account_status().accepted_uploads, 0u);
}

// An accepted file is not fixed forever. Under the stricter policy the re-upload is stored as a
// patch skip, and that stored skip outlives the return to the open policy.
TEST_F(MockUploadTest, AcceptedFileCanLaterBeStoredUnderAStricterPolicy) {
  EXPECT_EQ(mock.handle_upload(upload("later")).status, 202);
  mock.set_cutoff_policy(CutoffPolicy::default_policy());
  EXPECT_NE(mock.handle_upload(upload("later")).body.find("UNSUPPORTED_PATCH"), std::string::npos);
  mock.set_cutoff_policy(open_policy());
  EXPECT_NE(mock.handle_upload(upload("later")).body.find("UNSUPPORTED_PATCH"), std::string::npos);
}

// Eight threads send one unseen key at the same moment. Exactly one is queued and the other seven
// see it as a duplicate, so the check for an existing key and the storing of the new one cannot
// interleave between threads.
TEST_F(MockUploadTest, ConcurrentUploadsOfOneNewFileAcceptExactlyOne) {
  constexpr int kThreads = 8;
  std::vector<std::uint16_t> statuses(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] { statuses[i] = mock.handle_upload(upload("race")).status; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 202), 1);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), kThreads - 1);
}

// The digest is fixed here rather than computed through the mock, so the test does not depend on
// the mock's own hashing.
std::string sha256_of_default_bytes() {
  // Computed independently of the mock: printf 'MPQ\x1b' + 60 zero bytes | sha256sum.
  return "575419a798094ceeab75d406af62eb13340945bd8888f92534fb35dd545a3a83";
}

}  // namespace
}  // namespace tarvex::mock_server::testing

namespace tarvex::mock_server::testing {
namespace {

// Each call gives a different id. Each id is 36 characters with dashes at 8, 13, 18 and 23 and
// lower-case hex elsewhere. Index 14 holds the version digit '4', and index 19 holds one of 8, 9,
// a or b.
TEST(MockUploadId, IsAFreshLowerCaseVersion4Uuid) {
  auto env = MockEnvironment::system();
  const std::string a = env.new_upload_id();
  const std::string b = env.new_upload_id();
  EXPECT_NE(a, b);
  for (const auto& id : {a, b}) {
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t i = 0; i < id.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(id[i], '-') << id;
      } else {
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(static_cast<unsigned char>(id[i])))
            << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  }
}

}  // namespace
}  // namespace tarvex::mock_server::testing
