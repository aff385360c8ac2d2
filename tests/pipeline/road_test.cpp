// The road of one job, against the real ledger and the real client on a
// loopback service.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/chrono.h>

#include "pipeline_fixture.h"
#include "platform/crypto.h"

namespace tarvex::pipeline_test {
namespace {

using K = UploadStatus::Kind;

// Builds the path Accounts/111/<toon>/Replays/Multiplayer/<name> under the temp dir, which is the
// layout the pipeline takes an owner toon from.
fs::path in_account_folder(PipelineTest& t, const fs::path& replay, const std::string& toon, const std::string& name) {
  return t.copy(replay, "Accounts/111/" + toon + "/Replays/Multiplayer/" + name);
}

TEST_F(PipelineTest, AnAcceptedReplayIsUploadedWithItsAccountRecordedAndReported) {
  service.always(kUpload, queued_reply());
  fs::path file = in_account_folder(*this, accepted_replay(), "1-Hero-1-6497102", "Lost Cavern.StormReplay");

  UploadResult r = run(file);
  EXPECT_EQ(r.tarvex_status, UploadStatus::queued("Queued!"));
  EXPECT_EQ(r.file_name, "Lost Cavern.StormReplay");
  EXPECT_EQ(r.file_hash, crypto::sha256_hex(test_support::read_bytes(file)));
  EXPECT_EQ(r.player_hero, "Nova");  // the account folder's player
  EXPECT_EQ(r.game_result, "ARAM (2.55.4)");
  EXPECT_FALSE(r.batch_mode);

  auto uploads = service.requests(kUpload);
  ASSERT_EQ(uploads.size(), 1u);
  // The folder's toon is sent as the ownerToon part.
  EXPECT_EQ(uploads[0].parts.at("ownerToon").content, "1-Hero-1-6497102");
  EXPECT_EQ(uploads[0].parts.at("file").content, test_support::read_text(file));

  auto stored = rows(*ledger);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].status, "queued");
  EXPECT_EQ(stored[0].listed, 1);
  EXPECT_EQ(stored[0].fingerprint, r.fingerprint);
  // Three progress events, then upload-success and replay-processed; their stages and percentages
  // are checked next.
  EXPECT_EQ(events.names(), (std::vector<std::string>{"upload-progress", "upload-progress", "upload-progress",
                                                      "upload-success", "replay-processed"}));
  auto all = events.all();
  EXPECT_NE(all[0].second.find(R"("stage":"hashing","progress":10)"), std::string::npos) << all[0].second;
  EXPECT_NE(all[1].second.find(R"("stage":"uploading_tarvex","progress":50)"), std::string::npos);
  EXPECT_NE(all[2].second.find(R"("stage":"complete","progress":100)"), std::string::npos);
  // A completed job stamps the activity clock with the manual clock's current time.
  EXPECT_EQ(activity.get(), clock->unix_ms());
  EXPECT_TRUE(pipeline->is_idle());

  // The same file again is a duplicate by its hash: no second upload.
  events.clear();
  // The hash now matches a ledger row, so nothing is sent. upload-success is not emitted again
  // because the row is already listed, but replay-processed still is.
  UploadResult again = run(file);
  EXPECT_EQ(again.tarvex_status, UploadStatus::duplicate());
  EXPECT_EQ(service.count(kUpload), 1u);
  EXPECT_EQ(rows(*ledger).size(), 1u);
  EXPECT_EQ(events.count("upload-success"), 0u) << "the row was listed already";
  EXPECT_EQ(events.count("replay-processed"), 1u);
}

TEST_F(PipelineTest, WithoutAnAccountFolderTheFirstOwnerToonInTheReplayIsTheOwner) {
  service.always(kUpload, queued_reply());
  // Both toons play in this replay; the list order decides.
  fs::path file = copy(accepted_replay(), "loose/a.StormReplay");
  auto summary = replay_parser::parse_summary(test_support::read_bytes(file), file).value();
  // players[3]'s toon is placed second in the provider list, after an empty entry and before the
  // other toon that also plays. Getting its hero back shows that the first non-empty listed toon
  // wins.
  std::string second = summary.players[3].toon_handle;
  auth->set_owner_toon_provider(
      [second] { return std::vector<std::string>{"", second, "1-Hero-1-6497102"}; });
  UploadResult r = run(file);
  EXPECT_EQ(r.player_hero, summary.players[3].hero);
  // Without a folder toon, no ownerToon part is sent even though an owner player was found.
  EXPECT_FALSE(service.requests(kUpload).at(0).parts.contains("ownerToon"));
}

// Outcomes the job decides by itself: nothing is uploaded.
TEST_F(PipelineTest, LocalOutcomesAreRecordedOrReportedEachWithItsText) {
  // The first 2000 bytes of a real replay, which are too short to parse.
  std::string truncated = test_support::read_text(accepted_replay()).substr(0, 2000);
  fs::create_directories(dir.path() / "a folder.StormReplay");
  struct Case {
    std::string name;
    fs::path path;
    UploadStatus::Kind kind;
    std::string message;                 // Error and Unreadable texts
    std::optional<std::string> stored = std::nullopt;  // none: no row
    std::optional<std::string> reason = std::nullopt;
    bool policy_version = false;
    bool parser_version = false;
  };
  // The decision version of the default policy; only rows skipped by the policy (old patch) carry
  // it.
  const std::string policy_version = CutoffPolicy::decision_version(CutoffPolicy::default_policy());
  // Skips and unreadable files get a row with a reason. Errors reading the path get no row and
  // keep the system's message, and /proc/self/mem fails its read with EIO.
  const std::vector<Case> cases = {
      {"old patch", copy(old_patch_replay(), "old.StormReplay"), K::Skipped, "", "skipped", "old_patch", true, false},
      {"brawl", copy(brawl_replay(), "brawl.StormReplay"), K::Skipped, "", "skipped", "brawl", false, true},
      {"truncated", write("truncated.StormReplay", truncated), K::Unreadable, "", "unreadable", std::nullopt, false,
       true},
      {"folder", dir.path() / "a folder.StormReplay", K::Error, "Is a directory", std::nullopt},
      {"vanished", dir.path() / "gone.StormReplay", K::Error, "No such file or directory", std::nullopt},
      {"unreadable", "/proc/self/mem", K::Error, "Input/output error", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events.clear();
    std::size_t before = rows(*ledger).size();
    UploadResult r = run(c.path);
    EXPECT_EQ(r.tarvex_status.kind(), c.kind) << json::write(to_json(r.tarvex_status));
    // An empty message in a case means the text is not checked.
    if (!c.message.empty()) {
      EXPECT_EQ(r.tarvex_status.message(), c.message);
    }
    auto stored = rows(*ledger);
    if (!c.stored) {
      EXPECT_EQ(stored.size(), before);
      // Without a row the job ends with two progress events and upload-error, and no
      // replay-processed.
      EXPECT_EQ(events.names(), (std::vector<std::string>{"upload-progress", "upload-progress", "upload-error"}));
      continue;
    }
    ASSERT_EQ(stored.size(), before + 1);
    const Row& row = stored.back();
    EXPECT_EQ(row.status, *c.stored);
    EXPECT_EQ(row.skip_reason, c.reason);
    EXPECT_EQ(row.policy_version, c.policy_version ? std::optional(policy_version) : std::nullopt);
    // Outcomes decided by the parser (brawl, unreadable) record parser version 2.
    EXPECT_EQ(row.parser_version, c.parser_version ? std::optional<std::int64_t>(2) : std::nullopt);
    if (c.kind == K::Unreadable) {
      EXPECT_FALSE(r.tarvex_status.message().empty());
    }
    // A recorded local outcome emits upload-success even though nothing was uploaded.
    EXPECT_EQ(events.names(), (std::vector<std::string>{"upload-progress", "upload-progress", "upload-success",
                                                        "replay-processed"}));
  }
  EXPECT_EQ(service.count(kUpload), 0u);
  EXPECT_TRUE(pipeline->is_idle());
}

// The parsed summary is altered one field at a time. Each case gets a different all-'a' or all-'b'
// hash so the second is not a duplicate of the first row.
TEST_F(PipelineTest, AMatchWithoutADateOrWithoutPlayerIdsIsUnreadable) {
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(test_support::read_bytes(accepted_replay()));
  auto summary = replay_parser::parse_summary(*bytes, accepted_replay()).value();
  struct Case {
    std::function<void(replay_parser::ReplaySummary&)> change;
    std::string text;
  };
  const std::vector<Case> cases = {
      {[](auto& s) { s.played_at.reset(); }, "Replay has no game date"},
      {[](auto& s) { s.fingerprint.clear(); }, "Replay has no player Battle.net ids"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto s = summary;
    c.change(s);
    // Size and modification time 0, with the buffer given, so the job reads nothing from the path.
    PrefilterRecord pre{dir.path() / "x.StormReplay", 0, 0, std::string(64, static_cast<char>('a' + n++)), s, bytes};
    UploadResult r = run(UploadJob{pre.path, pre, std::nullopt});
    EXPECT_EQ(r.tarvex_status, UploadStatus::unreadable(c.text));
    // These are parser-side rejections, so the row carries parser version 2.
    EXPECT_EQ(rows(*ledger).back().parser_version, 2);
  }
  EXPECT_EQ(service.count(kUpload), 0u);
}

// Formats an HTTP date such as "Mon, 01 Jan 2024 00:02:00 GMT", floored to whole seconds because
// the format has no fractions.
std::string http_date(std::chrono::system_clock::time_point t) {
  return fmt::format("{:%a, %d %b %Y %H:%M:%S} GMT", std::chrono::floor<std::chrono::seconds>(t));
}

// Every kind of answer of the service, through the real client.
TEST_F(PipelineTest, TheServicesAnswersEndInTheirOutcomesAndEffects) {
  // The version has surrounding spaces on purpose: the stored policy keeps " v9 " while the
  // decision version is "v9". uploadRatePerMinute 7 becomes the pipeline's upload_rate.
  const std::string policy_json =
      R"({"windowSize":10,"activeMajorPatch":"2.57.0","minMajorPatch":"2.50.0","allowedMajorPatches":["2.55.4"],)"
      R"("uploadRatePerMinute":7,"version":" v9 "})";
  struct Case {
    std::string name;
    std::vector<testing::Reply> replies;
    UploadStatus::Kind kind;
    std::string stored;
    std::function<void(PipelineTest&, const UploadResult&)> check;
  };
  // Each case lists the replies in the order they are served, one per attempt; the case checks
  // hold after the whole job ends.
  const std::vector<Case> cases = {
      {"202 queued", {testing::Reply{202, R"({"status":"queued","message":"in line"})"}}, K::Queued, "queued",
       [](PipelineTest& t, const UploadResult& r) {
         EXPECT_EQ(r.tarvex_status.message(), "in line");
         // A plain queued answer sets no daily-quota block.
         EXPECT_FALSE(t.pipeline->daily_quota_block());
       }},
      {"duplicate", {testing::Reply{200, R"({"isDuplicate":true})"}}, K::Duplicate, "duplicate", {}},
      {"401 then a new token",
       {testing::Reply{401, ""}, testing::Reply{200, R"({"status":"queued","message":"ok"})"}},
       K::Queued,
       "queued",
       [](PipelineTest& t, const UploadResult&) {
         // The 401 triggers one register call, whose token "fresh" replaces "tok", and the second
         // reply answers the retried upload.
         EXPECT_EQ(t.service.count(kRegister), 1u);
         EXPECT_EQ(t.auth->token(), "fresh");
       }},
      {"403", {testing::Reply{403, R"({"error":"install banned"})"}}, K::Forbidden, "forbidden",
       [](PipelineTest& t, const UploadResult&) {
         EXPECT_EQ(t.events.count("auth-forbidden"), 1u);
         // The forbidden marks are cleared so they do not affect the later cases.
         t.auth->clear_marks();
       }},
      {"413", {testing::Reply{413, ""}}, K::Skipped, "skipped",
       [](PipelineTest& t, const UploadResult&) {
         // A 413 is a skip for size, recorded with the current policy's decision version.
         EXPECT_EQ(rows(*t.ledger).back().skip_reason, "too_large");
         EXPECT_TRUE(rows(*t.ledger).back().policy_version);
       }},
      {"429 after seconds", {testing::Reply{429, "", "application/json", {{"Retry-After", "30"}}}}, K::RateLimited,
       "rate_limited",
       [](PipelineTest& t, const UploadResult&) {
         // Retry-After of 30 seconds pauses uploads until 30,000 ms after the manual clock's now.
         EXPECT_EQ(t.pipeline->pause_until_ms(), t.clock->unix_ms() + 30'000);
         // A rate-limited row is scheduled for a retry in the ledger.
         EXPECT_TRUE(rows(*t.ledger).back().next_attempt_at);
       }},
      {"429 until a date", {testing::Reply{429, "", "application/json", {{"Retry-After", "DATE+120"}}}},
       K::RateLimited, "rate_limited",
       [](PipelineTest& t, const UploadResult&) {
         // The DATE+120 placeholder is rewritten to an HTTP date 120 s after fixed_now, so the
         // pause is 120,000 ms.
         EXPECT_EQ(t.pipeline->pause_until_ms(), t.clock->unix_ms() + 120'000);
       }},
      {"daily quota", {testing::Reply{429, R"({"code":"DAILY_QUOTA","message":""})"}}, K::RateLimited, "rate_limited",
       [](PipelineTest& t, const UploadResult& r) {
         auto block = t.pipeline->daily_quota_block();
         ASSERT_TRUE(block);
         EXPECT_EQ(block->message, DEFAULT_DAILY_QUOTA_MESSAGE);
         // The block lasts until the next UTC midnight, and the row's next attempt is that instant
         // in whole seconds.
         EXPECT_EQ(block->reset_at_ms, pipeline::next_utc_midnight_ms(t.clock->unix_ms()));
         EXPECT_EQ(rows(*t.ledger).back().next_attempt_at, static_cast<std::int64_t>(block->reset_at_ms / 1000));
         EXPECT_EQ(t.events.count("daily-quota-changed"), 1u);
         EXPECT_EQ(t.events.count("upload-success"), 1u) << "an attempted upload";
         (void)r;
         // Cleared so the following cases are not blocked by this quota.
         t.pipeline->clear_daily_quota();
       }},
      {"5xx", {testing::Reply{500, "down"}, testing::Reply{500, "down"}, testing::Reply{500, "down"}}, K::Error,
       "error",
       [](PipelineTest& t, const UploadResult&) {
         EXPECT_EQ(t.events.count("upload-success"), 1u);
         EXPECT_TRUE(rows(*t.ledger).back().next_attempt_at) << "the ledger schedules the retry";
       }},
      // The line drops halfway through the body: only the status is left to go by.
      {"cut connection",
       {testing::Reply{500, R"({"status":"queued","message":"lost"})", "application/json", {}, 0ms, true},
        testing::Reply{500, R"({"status":"queued","message":"lost"})", "application/json", {}, 0ms, true},
        testing::Reply{500, R"({"status":"queued","message":"lost"})", "application/json", {}, 0ms, true}},
       K::Error,
       "error",
       {}},
      {"a policy sent along",
       {testing::Reply{200, R"({"code":"UNSUPPORTED_PATCH","cutoffPolicy":)" + policy_json + "}"}},
       K::Skipped,
       "skipped",
       [](PipelineTest& t, const UploadResult&) {
         // A policy in the answer is adopted: the row takes its trimmed decision version, the
         // stored policy keeps the raw version and is stamped as fetched now, and its rate reaches
         // the pipeline.
         EXPECT_EQ(rows(*t.ledger).back().skip_reason, "unsupported_patch");
         EXPECT_EQ(rows(*t.ledger).back().policy_version, "v9") << "the sent policy's decision version";
         ASSERT_TRUE(t.policy->current());
         EXPECT_EQ(t.policy->current()->version, " v9 ");
         EXPECT_EQ(t.policy->current()->lastFetchedTimestamp, t.clock->unix_ms() / 1000);
         EXPECT_EQ(t.pipeline->upload_rate(), 7u);
         EXPECT_EQ(t.pipeline->last_policy_version(), "v9");
       }},
  };
  // Every register call returns the token "fresh".
  service.always(kRegister, testing::Reply{200, R"({"token":"fresh"})"});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // fixed_now is the runtime's idea of wall time that the client reads Retry-After dates
    // against.
    rt.fixed_now = clock->wall_now();  // the client reads Retry-After dates against this
    for (auto reply : c.replies) {
      for (auto& [k, v] : reply.headers)
        if (v == "DATE+120") v = http_date(rt.fixed_now + std::chrono::seconds(120));
      service.on(kUpload, reply);
    }
    std::size_t asked = service.count(kUpload);
    events.clear();
    // A distinct file each time: the earlier rows must not make it a duplicate.
    std::string bytes = test_support::read_text(accepted_replay()) + std::string(++n, '\0');
    fs::path file = write("answers/" + std::to_string(n) + ".StormReplay", bytes);
    auto summary = replay_parser::parse_summary(test_support::read_bytes(file), file);
    ASSERT_TRUE(summary) << "trailing bytes keep the archive readable";
    // A distinct fingerprint per case, for example "00000000-0000-0000-0000-000000000003" for n =
    // 3, so the match is not a fingerprint duplicate either.
    summary->fingerprint = fmt::format("00000000-0000-0000-0000-{:012}", n);
    // No hash and no contents, so the job still reads and hashes the file before uploading it.
    PrefilterRecord pre{file, 0, 0, std::nullopt, *summary, nullptr};
    UploadResult r = run(UploadJob{file, pre, std::nullopt});
    EXPECT_EQ(r.tarvex_status.kind(), c.kind) << json::write(to_json(r.tarvex_status));
    EXPECT_EQ(rows(*ledger).back().status, c.stored);
    EXPECT_EQ(events.count("upload-success"), 1u) << "every attempted upload";
    // The difference in request counts shows that each scripted reply was served to exactly one
    // attempt.
    EXPECT_EQ(service.count(kUpload) - asked, c.replies.size()) << "each scripted reply answered one attempt";
    if (c.check) c.check(*this, r);
    EXPECT_TRUE(pipeline->is_idle());
    // Let a pause the answer asked for run out before the next case.
    if (pipeline->pause_until_ms() > clock->unix_ms())
      clock->advance(std::chrono::milliseconds(pipeline->pause_until_ms() - clock->unix_ms()));
  }
}

// Two jobs for one file, the first held just before its outcome is written:
// its claim still stands, so the second cannot upload the file again.
TEST_F(PipelineTest, TwoJobsForOneFileGiveExactlyOneUpload) {
  Latch latch;
  std::atomic<int> held{0};
  // Only the first Queued record is parked (fetch_add returns 0 once), which keeps the first job's
  // claims in place.
  build({.before_record = [&](const ledger::LedgerRecord& row) {
    if (row.status.is(K::Queued) && held.fetch_add(1) == 0) latch.wait();
  }});
  service.always(kUpload, queued_reply());
  fs::path file = copy(accepted_replay(), "twice.StormReplay");

  // The first job runs on the task pool through a future, so this thread stays free to run the
  // second job.
  auto first = boost::asio::co_spawn(rt.tasks, UploadPipeline::process_job(pipeline, UploadJob{file}),
                                     boost::asio::use_future);
  ASSERT_TRUE(latch.wait_for_waiters(1));
  EXPECT_FALSE(pipeline->is_idle());
  events.clear();
  UploadResult second = run(file);
  EXPECT_EQ(second.tarvex_status, UploadStatus::in_flight());
  // An InFlight result emits only two progress events: no success, error or processed event.
  EXPECT_EQ(events.names(), (std::vector<std::string>{"upload-progress", "upload-progress"}))
      << "InFlight: complete and nothing else";
  latch.open();
  EXPECT_EQ(first.get().tarvex_status.kind(), K::Queued);
  EXPECT_EQ(service.count(kUpload), 1u);
  EXPECT_TRUE(pipeline->is_idle());
  // Once the first job is recorded, the same file is a duplicate by its hash.
  EXPECT_EQ(run(file).tarvex_status, UploadStatus::duplicate());
  EXPECT_EQ(service.count(kUpload), 1u);
  EXPECT_EQ(rows(*ledger).size(), 1u);
}

// The same match in two different files: the fingerprint claim holds.
TEST_F(PipelineTest, TwoFilesOfOneMatchGiveExactlyOneUpload) {
  Latch latch;
  std::atomic<int> held{0};
  build({.before_record = [&](const ledger::LedgerRecord& row) {
    if (row.status.is(K::Queued) && held.fetch_add(1) == 0) latch.wait();
  }});
  service.always(kUpload, queued_reply());
  fs::path a = copy(accepted_replay(), "a.StormReplay");
  // One extra byte gives b a different hash but the same parsed match, so only the fingerprint
  // claim can stop it.
  fs::path b = write("b.StormReplay", test_support::read_text(accepted_replay()) + "x");
  auto first =
      boost::asio::co_spawn(rt.tasks, UploadPipeline::process_job(pipeline, UploadJob{a}), boost::asio::use_future);
  ASSERT_TRUE(latch.wait_for_waiters(1));
  EXPECT_EQ(run(b).tarvex_status, UploadStatus::in_flight());
  latch.open();
  EXPECT_EQ(first.get().tarvex_status.kind(), K::Queued);
  EXPECT_EQ(run(b).tarvex_status, UploadStatus::duplicate()) << "now by its fingerprint";
  EXPECT_EQ(service.count(kUpload), 1u);
}

TEST_F(PipelineTest, AFileOverTheSizeLimitIsHashedRecordedTooLargeAndNeverHeldWhole) {
  CutoffPolicy small = fresh_policy(*clock);
  // The limit is 4096 bytes and the file is 10,000: the hash covers all 10,000 bytes while the
  // contents are dropped.
  small.maxFileSizeBytes = 4096;
  policy->store(small);
  // Not a replay at all: parsed, it would be unreadable.
  std::string junk(10'000, 'j');
  fs::path file = write("big.StormReplay", junk);
  UploadResult r = run(file);
  EXPECT_EQ(r.tarvex_status, UploadStatus::skipped(SkipReason::TooLarge));
  EXPECT_EQ(r.file_hash, crypto::sha256_hex(std::string_view(junk)));
  // The skip is recorded with the decision version of the policy that set the limit.
  EXPECT_EQ(rows(*ledger).back().policy_version, CutoffPolicy::decision_version(small));
  EXPECT_EQ(service.count(kUpload), 0u);
}

// A file over the cached (stale) limit but within the fetched one is read
// after all and sent whole, also when a scan handed its summary and hash but
// not its contents (left out of the scan's budget): never an empty part.
TEST_F(PipelineTest, AFileOverAnOldLimitIsReadAfterAllWhenTheFetchedPolicyLiftsIt) {
  CutoffPolicy lifted = CutoffPolicy::default_policy();
  // A maxFileSizeBytes of 0 means no policy limit; the fake service serves this policy on the
  // patch endpoint.
  lifted.maxFileSizeBytes = 0;
  service.always(kPatch, testing::Reply{200, R"({"cutoffPolicy":)" + json::write(to_json(lifted)) + "}"});
  service.always(kUpload, queued_reply());
  for (bool from_scan : {false, true}) {
    SCOPED_TRACE(from_scan ? "the scan's summary and hash" : "no scan record");
    CutoffPolicy stale = CutoffPolicy::default_policy();
    // Stored without a fetch timestamp, unlike fresh_policy.
    stale.maxFileSizeBytes = 4096;  // never fetched: stale
    policy->store(stale);
    // Distinct bytes each time: the first upload must not make the second a duplicate.
    const std::string bytes = test_support::read_text(accepted_replay()) + std::string(from_scan ? 2 : 1, '\0');
    fs::path file = write(from_scan ? "lifted-scan.StormReplay" : "lifted.StormReplay", bytes);
    UploadJob job{file};
    if (from_scan) {
      auto summary = replay_parser::parse_summary(test_support::read_bytes(file), file).value();
      summary.fingerprint = "00000000-0000-0000-0000-000000000042";
      // The scan record gives the hash and summary but a null contents pointer, so the job must
      // read the file before sending it.
      job.prefilter = PrefilterRecord{file, 0, 0, crypto::sha256_hex(std::string_view(bytes)), summary, nullptr};
    }
    const std::size_t before = service.count(kUpload);
    UploadResult r = run(std::move(job));
    EXPECT_EQ(r.tarvex_status.kind(), K::Queued) << json::write(to_json(r.tarvex_status));
    ASSERT_EQ(service.count(kUpload), before + 1);
    // The whole file is sent, not an empty part.
    EXPECT_EQ(service.requests(kUpload).back().parts.at("file").content, bytes);
  }
}

// A scan record without contents: the job reads the file itself, through the
// same bounded reader, and sends only what hashes to the scan's hash.
TEST_F(PipelineTest, AFileSwappedAfterThePreFilterIsNotUploadedUnderTheScansHash) {
  service.always(kUpload, queued_reply());
  const fs::path text = write("notes.txt", "not a replay, and not for the service");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> swap;
    // nullopt means the OS error text is not compared.
    std::optional<std::string> message;  // none: the system's text
  };
  const std::vector<Case> cases = {
      {"a link to a text file",
       [&](const fs::path& p) {
         fs::remove(p);
         fs::create_symlink(text, p);
       },
       std::nullopt},
      {"another file", [&](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::trunc) << "other bytes"; },
       "The file changed while it was being read"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path file = copy(accepted_replay(), "swapped/" + std::to_string(++n) + ".StormReplay");
    auto bytes = test_support::read_bytes(file);
    auto summary = replay_parser::parse_summary(bytes, file).value();
    // The record's hash and size describe the original replay, which the swap then replaces at the
    // same path.
    PrefilterRecord pre{file, bytes.size(), 1'600'000'000'000, pipeline::sha256_hex(bytes), summary, nullptr};
    c.swap(file);
    UploadResult r = run(UploadJob{file, pre, std::nullopt});
    EXPECT_EQ(r.tarvex_status.kind(), K::Error) << json::write(to_json(r.tarvex_status));
    if (c.message) {
      EXPECT_EQ(r.tarvex_status.message(), *c.message);
    }
  }
  EXPECT_EQ(service.count(kUpload), 0u);
  // Neither swap leaves a ledger row or an upload.
  EXPECT_TRUE(rows(*ledger).empty());
}

// With no size limit in the policy a job still never holds more than the
// hold ceiling: a longer file is hashed as it streams past and is too large.
TEST_F(PipelineTest, AFileOverTheHoldCeilingIsTooLargeEvenUnderAnOpenPolicy) {
  CutoffPolicy open = fresh_policy(*clock);
  // No policy limit, so only the pipeline's own hold ceiling can mark the file too large.
  open.maxFileSizeBytes = 0;
  policy->store(open);
  fs::path file = dir.path() / "huge.StormReplay";
  {
    std::ofstream(file, std::ios::binary) << "MPQ";
  }
  // 100u << 20 is 104,857,600 bytes; resize_file fills the rest with zeros without writing them.
  fs::resize_file(file, 100u << 20);  // sparse: 100 MiB to read, none on disk
  crypto::Sha256 sha;
  std::vector<std::uint8_t> chunk(1 << 20);
  for (std::size_t at = 0; at < (100u << 20); at += chunk.size()) {
    std::fill(chunk.begin(), chunk.end(), 0);
    // Rebuilds the file's bytes in 1 MiB chunks: "MPQ" at the start of the first chunk and zeros
    // everywhere else, so the digest matches the file's.
    if (at == 0) std::copy_n("MPQ", 3, chunk.begin());
    sha.update(chunk);
  }
  const std::string digest = crypto::hex(sha.finish());
  UploadResult r = run(file);
  EXPECT_EQ(r.tarvex_status, UploadStatus::skipped(SkipReason::TooLarge)) << json::write(to_json(r.tarvex_status));
  EXPECT_EQ(r.file_hash, digest);
  EXPECT_EQ(service.count(kUpload), 0u);
  // Limit 0 here as well, and the result still holds no contents, which shows the ceiling applies
  // inside hashing itself.
  auto h = pipeline::hash_file_blocking(HashInput{file, std::nullopt, std::nullopt, nullptr, 0});
  ASSERT_TRUE(h) << h.error();
  EXPECT_FALSE(h->contents) << "held whole";
  EXPECT_EQ(h->file_hash, digest);
}

// The scan read the file but could not tell its size and time: the job takes
// none from a later look at the path, which may name another file by then.
TEST_F(PipelineTest, ScanContentsWithoutAnIdentityRecordNoIdentityOfWhatThePathNamesLater) {
  service.always(kUpload, queued_reply());
  fs::path file = copy(accepted_replay(), "later.StormReplay");
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(test_support::read_bytes(file));
  auto summary = replay_parser::parse_summary(*bytes, file).value();
  // Size and time are 0, so the record has contents and a hash but no file identity; the file is
  // overwritten right after.
  PrefilterRecord pre{file, 0, 0, pipeline::sha256_hex(*bytes), summary, bytes};
  std::ofstream(file, std::ios::binary | std::ios::trunc) << "a different file now";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  UploadResult r = run(UploadJob{file, pre, std::nullopt});
  // The upload goes through with the scan's bytes.
  EXPECT_EQ(r.tarvex_status.kind(), K::Queued);
  // The new file's size and mtime in ms, computed the same way as in the HashFile test, must not
  // be known to the ledger.
  EXPECT_EQ(ledger->known_file_status(pipeline::path_key(file), st.st_size,
                                      st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1'000'000),
            ledger::KnownFileStatus::Unknown)
      << "the identity of the file that was not uploaded";
}

// Hashing on its own: what is read, what is kept, where the identity comes from.
TEST(HashFile, StreamsKeepsWithinTheLimitAndTakesTheIdentityOfTheReadFile) {
  test_support::TempDir dir;
  fs::path file = dir.path() / "f.bin";
  // Three chunks plus 17 bytes, with a repeating i*7 pattern, so both chunk joins and the short
  // tail affect the digest.
  std::string bytes(3 * HASH_READ_CHUNK + 17, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  std::ofstream(file, std::ios::binary) << bytes;
  const std::string digest = crypto::sha256_hex(std::string_view(bytes));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The identity the hasher should report when it reads the file itself.
  const FileIdentity on_disk{bytes.size(), st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1'000'000};

  struct Case {
    std::string name;
    HashInput input;
    bool kept;
    std::string hash;
    FileIdentity identity;
  };
  auto given = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{1, 2, 3});
  // A limit of 0 keeps everything, and a limit equal to the size still keeps it, while one byte
  // less drops the contents but hashes all bytes. A given identity or hash is used as it is, and a
  // given buffer is hashed instead of the path, which here does not exist.
  const std::vector<Case> cases = {
      {"no limit", {file, std::nullopt, std::nullopt, nullptr, 0}, true, digest, on_disk},
      {"within the limit", {file, std::nullopt, std::nullopt, nullptr, bytes.size()}, true, digest, on_disk},
      {"over the limit", {file, std::nullopt, std::nullopt, nullptr, bytes.size() - 1}, false, digest, on_disk},
      {"the scan's identity", {file, FileIdentity{5, 6}, std::nullopt, nullptr, 0}, true, digest, {5, 6}},
      {"the scan's hash over the limit", {file, std::nullopt, std::string("given"), nullptr, 10}, false, "given",
       on_disk},
      {"the scan's buffer", {dir.path() / "missing", FileIdentity{3, 9}, std::nullopt, given, 0}, true,
       crypto::sha256_hex(*given), {3, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = pipeline::hash_file_blocking(c.input);
    ASSERT_TRUE(h) << h.error();
    EXPECT_EQ(h->file_hash, c.hash);
    EXPECT_EQ(static_cast<bool>(h->contents), c.kept);
    EXPECT_EQ(h->identity, c.identity);
    // Contents are compared with the file only when the hasher read them from disk.
    if (c.kept && !c.input.contents) {
      EXPECT_EQ(std::string(h->contents->begin(), h->contents->end()), bytes);
    }
  }
}

TEST(OwnerPlayer, FolderToonFirstThenOwnerToonsInListOrder) {
  replay_parser::ReplaySummary s;
  s.players = {{"1-Hero-1-1", "a", "Abathur", true}, {"1-Hero-1-2", "b", "Butcher", false},
               {"1-Hero-1-3", "c", "Chen", true}};
  s.has_winner = true;
  struct Case {
    std::optional<std::string> folder;
    std::vector<std::string> owners;
    std::optional<std::string> hero;
  };
  // The folder toon wins when it plays in the match. Otherwise the owner list is tried in order,
  // and the expected Abathur shows that entries are matched after trimming while letter case must
  // be exact.
  const std::vector<Case> cases = {
      {"1-Hero-1-2", {"1-Hero-1-3"}, "Butcher"},
      {" ", {"1-Hero-1-3", "1-Hero-1-1"}, "Chen"},
      {"1-Hero-1-9", {"", " 1-Hero-1-1 "}, "Abathur"},  // no match in the folder: the owner list
      {std::nullopt, {"1-hero-1-1"}, std::nullopt},       // case-sensitive
      {std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto* p = pipeline::find_owner_player(s, c.folder, c.owners);
    EXPECT_EQ(p ? std::optional(p->hero) : std::nullopt, c.hero);
  }
  JobRecord rec;
  s.has_winner = false;
  // Applied with toon 1-Hero-1-1 to a summary that has no winner, no fingerprint and no length.
  pipeline::apply_replay_summary(rec, s, std::string("1-Hero-1-1"), {});
  EXPECT_EQ(rec.player_hero, "Abathur");
  EXPECT_EQ(rec.player_winner, std::nullopt) << "no winner in the match: no flag";
  // An empty fingerprint string becomes no fingerprint.
  EXPECT_EQ(rec.fingerprint, std::nullopt);
  EXPECT_EQ(rec.game_length_secs, std::nullopt);
}

}  // namespace
}  // namespace tarvex::pipeline_test
