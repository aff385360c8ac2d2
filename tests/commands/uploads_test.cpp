// Uploads by hand through the command table: a lone replay as a priority
// job, several paths and folders as a batch through the real scan, and the
// checks and messages on the way, on real replay copies.

#include <sys/stat.h>
#include <sys/time.h>

#include <fstream>

#include <fmt/format.h>

#include "command_harness.h"
#include "commands/uploads.h"
#include "common/prefix_fixture.h"

namespace tarvex::test_support {
namespace {

namespace fs = std::filesystem;

// The three constants name distinct matches, so uploading them together gives separate uploads
// rather than duplicates; the path test below expects exactly three uploads from them.
constexpr const char* kHanamura = "HanamuraSL1_89566.StormReplay";
constexpr const char* kSilverCity = "SilverCity1_85267.StormReplay";
constexpr const char* kVolskaya = "VolskayaFoundry1_77548.StormReplay";

// Resolves a fixture name against kReplayDir, the directory of real replay copies, and hands back
// FakeHome::copy_replay's result, which the tests use as the copied file's path.
fs::path copy_replay(const char* name, const fs::path& to) { return FakeHome::copy_replay(kReplayDir / name, to); }

// Parent folders are created first so fixtures can name nested paths directly; binary mode writes
// the text byte for byte; an empty text gives a zero-length file that resize_file can later grow.
void write_file(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Splits milliseconds into seconds and nanoseconds, e.g. 5000 ms gives tv_sec 5 and tv_nsec 0,
// 1234 ms gives 1 s and 234,000,000 ns; access and modification times get the same value.
void set_mtime_ms(const fs::path& p, std::int64_t ms) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ms / 1000;
  times[0].tv_nsec = times[1].tv_nsec = (ms % 1000) * 1'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

std::string status_type(const Answer& a) {
  const json::Value reply = a.json();
  const json::Value* status = reply.find("tarvex_status");
  return status ? status->find("type")->as_string() : "<none>";
}

// Assumes the key is present and holds an unsigned integer; it performs no check of either.
std::uint64_t field(const json::Value& v, std::string_view key) { return *v.find(key)->as_u64(); }

// A lone file goes as a priority job: the first call sends one upload, the second is answered from
// the ledger as Duplicate with no second request.
TEST(ManualUpload, ARealReplayIsQueuedThenADuplicate) {
  CommandHarness h;
  const fs::path file = copy_replay(kHanamura, h.dir.path() / "picked" / kHanamura);

  Answer first = h.invoke("manual_upload", json_args("filePath", file.string()));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(status_type(first), "Queued");
  EXPECT_EQ(first.json().find("file_name")->as_string(), kHanamura);
  EXPECT_EQ(first.json().find("map_name")->as_string(), "Hanamura Temple");
  EXPECT_FALSE(first.json().find("batch_mode")->as_bool());
  EXPECT_EQ(h.service.count(kUpload), 1u);

  Answer second = h.invoke("manual_upload", json_args("filePath", file.string()));
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(status_type(second), "Duplicate");
  EXPECT_EQ(h.service.count(kUpload), 1u) << "the ledger knew it; nothing sent again";
  // rows joins a row's columns with '|', so one queued row for the file means the duplicate added
  // no row of its own.
  EXPECT_EQ(h.rows("status,file_name"), std::vector<std::string>{std::string("queued|") + kHanamura});

  // A lone job reports its own progress; it is no scan.
  auto names = h.event_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "upload-progress"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "scan-complete"), names.end());
  // scan_cancel holds no value because no scan was started for a lone job.
  EXPECT_FALSE(h.app_state->scan_cancel.get().has_value());
}

TEST(ManualUpload, AFolderIsABatchAndAnAllKnownFolderAnswersForItself) {
  CommandHarness h;
  const fs::path folder = h.dir.path() / "drop";
  copy_replay(kHanamura, folder / kHanamura);
  // The nested copy finds its way into the walk through the subfolder, and its invalid name byte
  // comes back as U+FFFD in the recorded file_name; notes.txt is passed over, giving two uploads.
  copy_replay(kSilverCity, folder / "sub" / "Silber-\xE4.StormReplay");  // a name that is not UTF-8
  write_file(folder / "notes.txt");

  Answer first = h.invoke("manual_upload", json_args("filePath", folder.string()));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(status_type(first), "Queued");
  EXPECT_TRUE(first.json().find("batch_mode")->as_bool());
  EXPECT_EQ(h.service.count(kUpload), 2u);
  EXPECT_EQ(h.payloads("scan-complete").size(), 1u);
  auto names = h.rows("file_name");
  // Sorting makes the comparison independent of the order the rows come back in.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{kHanamura, "Silber-\uFFFD.StormReplay"}));

  // Everything is settled by the scan's pre-filter: no job runs.
  Answer again = h.invoke("manual_upload", json_args("filePath", folder.string()));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(status_type(again), "Duplicate");
  // When the pre-filter settles every file, the reply speaks for the batch: the name is a count of
  // replays, the hash is empty, and an id of 36 characters is still issued.
  EXPECT_EQ(again.json().find("file_name")->as_string(), "2 replays");
  EXPECT_EQ(again.json().find("file_hash")->as_string(), "");
  EXPECT_TRUE(again.json().find("batch_mode")->as_bool());
  EXPECT_EQ(again.json().find("id")->as_string().size(), 36u);
  EXPECT_EQ(h.service.count(kUpload), 2u);
  // Back to zero: the batch's scan released its count even though no job ran.
  EXPECT_EQ(h.app_state->active_scans.load(), 0u);
}

TEST(ManualUpload, CancellingTheBatchEndsTheCommand) {
  CommandHarness h;
  // Each upload answer is delayed 400 ms so the batch is still running when cancel_scan arrives.
  h.service.always(kUpload, testing::Reply{200, R"({"status":"queued","message":"Queued"})", "application/json",
                                               {}, std::chrono::milliseconds(400)});
  const fs::path folder = h.dir.path() / "drop";
  copy_replay(kHanamura, folder / kHanamura);
  copy_replay(kSilverCity, folder / kSilverCity);

  // start returns at once; the loop polls for up to 2000 × 5 ms = 10 s until the first upload
  // request reaches the service, so the cancel below meets a scan under way.
  auto pending = h.start("manual_upload", json_args("filePath", folder.string()));
  for (int i = 0; i < 2000 && h.service.count(kUpload) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(h.app_state->active_scans.load(), 1u);
  EXPECT_EQ(h.invoke("cancel_scan").value(), "true");
  Answer a = h.finish(std::move(pending));
  // The pending command ends with the cancellation error rather than a summary, and the scan count
  // drops back to zero.
  EXPECT_EQ(a.error(), "Upload cancelled");
  EXPECT_EQ(h.app_state->active_scans.load(), 0u);
}

TEST(UploadPaths, FilesAndFoldersCountAsTheScanCountsThem) {
  CommandHarness h;
  const fs::path folder = h.dir.path() / "folder";
  const fs::path in_folder = copy_replay(kHanamura, folder / kHanamura);
  copy_replay(kSilverCity, folder / "deeper" / kSilverCity);
  write_file(folder / "readme.txt");
  const fs::path loose = copy_replay(kVolskaya, h.dir.path() / "loose" / kVolskaya);
  // Counted as the scan counts them: the folder gives two files (one in a subfolder), the loose
  // file counts once though named three times, the file inside the folder is already covered, and
  // the missing path is skipped, so total is 3.
  const std::vector<std::string> paths = {
      folder.string(), loose.string(), loose.string(),          // a file twice is taken once
      in_folder.string(),                                       // and so is one inside a listed folder
      (h.dir.path() / "missing.StormReplay").string(),          // passed over
      (h.dir.path() / "loose").string() + "/../loose/" + kVolskaya,  // the same file by another name
  };

  Answer first = h.invoke("upload_paths", json_args("paths", paths));
  ASSERT_TRUE(first.ok()) << first.error();
  // The reply is the scan summary string exactly, identical to the scan-complete payload checked
  // next.
  EXPECT_EQ(first.value(), R"({"processed":3,"total":3,"duplicates":0,"skipped":0,"uploaded":3,"errors":0,)"
                           R"("quota_reached":false,"quota_deferred":0})");
  ASSERT_EQ(h.payloads("scan-complete").size(), 1u);
  EXPECT_EQ(h.payloads("scan-complete")[0], first.value()) << "the reply is the scan's own summary";
  EXPECT_EQ(h.service.count(kUpload), 3u);

  // Same paths again: all three are known, so duplicates is 3, uploaded 0, and the service sees no
  // new request.
  Answer second = h.invoke("upload_paths", json_args("paths", paths));
  ASSERT_TRUE(second.ok()) << second.error();
  auto s = second.json();
  EXPECT_EQ(field(s, "total"), 3u);
  EXPECT_EQ(field(s, "processed"), 3u);
  EXPECT_EQ(field(s, "duplicates"), 3u);
  EXPECT_EQ(field(s, "uploaded"), 0u);
  EXPECT_EQ(h.service.count(kUpload), 3u);
}

// A single file skips the scan yet replies in the scan summary's shape, with every count taken
// from its one outcome.
TEST(UploadPaths, ALoneFileIsAPriorityJobSummarisedByItsOutcome) {
  CommandHarness h;
  const fs::path file = copy_replay(kHanamura, h.dir.path() / kHanamura);
  Answer first = h.invoke("upload_paths", json_args("paths", std::vector<std::string>{file.string()}));
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first.value(), R"({"processed":1,"total":1,"duplicates":0,"skipped":0,"uploaded":1,"errors":0,)"
                           R"("quota_reached":false,"quota_deferred":0})");
  EXPECT_TRUE(h.payloads("scan-complete").empty()) << "no scan ran";
  Answer second = h.invoke("upload_paths", json_args("paths", std::vector<std::string>{file.string()}));
  EXPECT_EQ(field(second.json(), "duplicates"), 1u);
  EXPECT_EQ(field(second.json(), "processed"), 1u);
}

TEST(UploadPaths, ALoneFileHeldBackByTheDailyQuotaIsDeferred) {
  CommandHarness h;
  // Every upload answers 429 with code DAILY_QUOTA, which the command turns into a deferral rather
  // than an error.
  h.service.always(kUpload, testing::Reply{429, R"({"code":"DAILY_QUOTA","message":"Daily limit reached"})"});
  const fs::path file = copy_replay(kHanamura, h.dir.path() / kHanamura);
  Answer a = h.invoke("upload_paths", json_args("paths", std::vector<std::string>{file.string()}));
  ASSERT_TRUE(a.ok()) << a.error();
  auto s = a.json();
  // Nothing is processed: the one file is counted as deferred, the server's message is passed
  // through, and a reset time is reported.
  EXPECT_EQ(field(s, "processed"), 0u);
  EXPECT_EQ(field(s, "total"), 1u);
  EXPECT_TRUE(s.find("quota_reached")->as_bool());
  EXPECT_EQ(field(s, "quota_deferred"), 1u);
  EXPECT_EQ(s.find("quota_message")->as_string(), "Daily limit reached");
  EXPECT_GT(field(s, "quota_reset_at_ms"), 0u);
}

// A batch that meets the daily quota uploads nothing more: the other files
// are held back unrecorded, to be uploaded when the quota resets.
TEST(UploadPaths, ABatchStopsAtTheDailyQuota) {
  CommandHarness h;
  // Every upload is refused by the quota, so whichever upload answers first stops the batch.
  h.service.always(kUpload, testing::Reply{429, R"({"code":"DAILY_QUOTA","message":"Daily limit reached"})"});
  const fs::path folder = h.dir.path() / "folder";
  // More distinct matches than uploads run at once.
  const char* names[] = {kHanamura, kSilverCity, kVolskaya, "LostCavernTeamAllLeft1.StormReplay",
                         "TowersofDoom1_39445.StormReplay", "CustomBattlefieldofEternity1_65006.StormReplay",
                         "AIDragonShire1_75589.StormReplay", "nydus_protocol36359.StormReplay"};
  for (const char* name : names) copy_replay(name, folder / name);
  Answer a = h.invoke("upload_paths", json_args("paths", std::vector<std::string>{folder.string()}));
  ASSERT_TRUE(a.ok()) << a.error();
  auto s = a.json();
  EXPECT_TRUE(s.find("quota_reached")->as_bool());
  // Every file ends either processed or deferred, none uncounted.
  EXPECT_EQ(field(s, "quota_deferred") + field(s, "processed"), field(s, "total"));
  // Only uploads already sent when the first refusal came reach the service, so at most
  // UPLOAD_CONCURRENCY requests are seen.
  EXPECT_LE(h.service.count(kUpload), UPLOAD_CONCURRENCY) << "only those already under way were sent";
  // No status row is left as rate_limited: deferred files are kept out of the table.
  EXPECT_EQ(h.rows("status", "status = 'rate_limited'"), std::vector<std::string>{}) << "held back, not failed";
}

// What a lone file must pass before it is read, checked on real files.
TEST(UploadChecks, ALoneFile) {
  TempDir dir;
  const fs::path root = dir.path();
  write_file(root / "notes.txt");
  write_file(root / "real.StormReplay");
  // The check follows links and judges the target's name: a .StormReplay link to a text file is
  // refused, while a .bin link to a replay is accepted and returned as the canonical target.
  fs::create_symlink(root / "notes.txt", root / "link-to-text.StormReplay");
  fs::create_symlink(root / "real.StormReplay", root / "link-to-replay.bin");
  fs::create_directories(root / "folder.StormReplay");
  // A FIFO with a replay name is refused as "Not a file", the same as a folder.
  ASSERT_EQ(::mkfifo((root / "pipe.StormReplay").c_str(), 0600), 0);
  // The messages print sizes in units of 1,048,576 bytes to one decimal: 10,485,761 bytes shows as
  // 10.0 MB, 15,728,640 as 15.0 MB; exactly the limit is accepted, one byte more is refused.
  const std::uint64_t limit = 10'485'760;
  for (auto [name, size] : {std::pair{"exact.StormReplay", limit}, {"over.StormReplay", limit + 1},
                            {"fifteen.StormReplay", std::uint64_t{15'728'640}}}) {
    write_file(root / name, "");
    // Growing the file by resize gives it the wanted size without writing data.
    fs::resize_file(root / name, size);  // sparse: nothing is written
  }

  struct Case {
    std::string path;
    std::uint64_t limit;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"missing.StormReplay", limit, "Cannot open file: No such file or directory"},
      {"notes.txt", limit, "Only .StormReplay files can be uploaded"},
      {"link-to-text.StormReplay", limit, "Only .StormReplay files can be uploaded"},
      {"link-to-replay.bin", limit, ""},  // the target's name counts
      {"folder.StormReplay", limit, "Not a file"},
      {"pipe.StormReplay", limit, "Not a file"},
      {"real.StormReplay/", limit, "Cannot open file: Not a directory"},  // a file given as a folder
      {"exact.StormReplay", limit, ""},
      {"over.StormReplay", limit, "File is too large (10.0 MB; limit 10.0 MB)"},
      {"fifteen.StormReplay", limit, "File is too large (15.0 MB; limit 10.0 MB)"},
      {"fifteen.StormReplay", 0, ""},  // no limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Returns either the canonical path or the error text; a limit of 0 turns the size check off.
    auto r = commands::check_upload_file(root / c.path, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, fs::canonical(root / c.path));
    } else {
      // An unexpected acceptance prints "<accepted>" so the mismatch reads clearly.
      EXPECT_EQ(r ? std::string("<accepted>") : r.error(), c.error);
    }
  }
}

TEST(UploadChecks, CollectingSeveralPaths) {
  TempDir dir;
  const fs::path root = dir.path();
  write_file(root / "a.txt");
  write_file(root / "b.txt");
  fs::create_directories(root / "empty");
  // With a limit of 1024 bytes, the 2048-byte file is over and the 16-byte file under.
  write_file(root / "big.StormReplay", std::string(2048, 'x'));
  write_file(root / "small.StormReplay", std::string(16, 'x'));
  for (const char* name : {"c.StormReplay", "b.StormReplay", "a.StormReplay"}) write_file(root / "same" / name);
  // All three share one modification time, so nothing but the given order can decide their place
  // in the result.
  for (const char* name : {"c.StormReplay", "b.StormReplay", "a.StormReplay"}) set_mtime_ms(root / "same" / name, 5000);
  const fs::path latin1 = root / "latin" / std::string("Partie-\xE9t\xE9.StormReplay");  // not UTF-8
  write_file(latin1);

  // Native filename bytes are compared so a name that is not UTF-8 is checked exactly.
  auto texts = [](const std::vector<scan::FoundReplay>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.path.filename().native());
    return out;
  };
  auto p = [&](const char* rel) { return (root / rel).string(); };
  using V = std::vector<std::string>;

  // Among several paths, missing ones are passed over; when none is left the error is about file
  // types, not the open failure a lone path reports.
  EXPECT_EQ(commands::collect_upload_files({}, 0).error(), "No files selected");
  EXPECT_EQ(commands::collect_upload_files({p("a.txt"), p("b.txt")}, 0).error(),
            "Only .StormReplay files can be uploaded");
  EXPECT_EQ(commands::collect_upload_files({p("empty")}, 0).error(), "No .StormReplay files found in directory");
  EXPECT_EQ(commands::collect_upload_files({p("empty"), p("a.txt")}, 0).error(),
            "No .StormReplay files found in directory");
  EXPECT_EQ(commands::collect_upload_files({p("missing"), p("gone.StormReplay")}, 0).error(),
            "Only .StormReplay files can be uploaded");
  // Too large among several: left out without a word.
  EXPECT_EQ(texts(*commands::collect_upload_files({p("big.StormReplay"), p("small.StormReplay")}, 1024)),
            V{"small.StormReplay"});
  // Equal times keep the order given.
  EXPECT_EQ(texts(*commands::collect_upload_files(
                {p("same/c.StormReplay"), p("same/b.StormReplay"), p("same/a.StormReplay")}, 0)),
            (V{"c.StormReplay", "b.StormReplay", "a.StormReplay"}));
  // A name that is not UTF-8 keeps its bytes.
  auto latin = commands::collect_upload_files({p("latin")}, 0);
  ASSERT_TRUE(latin);
  ASSERT_EQ(latin->size(), 1u);
  // The collected path keeps the original bytes rather than a converted name.
  EXPECT_EQ(latin->front().path.native(), latin1.native());
}

// Bad input through the commands: a clear text each, and nothing written.
TEST(UploadCommands, BadInputIsRefusedAndNothingIsWritten) {
  CommandHarness h;
  const fs::path root = h.dir.path();
  const fs::path replay = copy_replay(kHanamura, root / "one" / kHanamura);
  const fs::path noise = root / "noise";
  fs::create_directories(noise);
  // A folder of 10,000 text files holds no replay, so walking it must still end in the no-replay
  // error.
  for (int i = 0; i < 10'000; ++i) std::ofstream(noise / fmt::format("log-{:05}.txt", i)) << i;
  fs::create_directories(root / "folder.StormReplay");
  write_file(root / std::string("not-utf8-\xFF\xFE.txt"));

  struct Case {
    std::string command;
    std::string args;
    std::string error;
  };
  // manual_upload reports a missing path and a file given with a trailing slash as not existing,
  // while upload_paths passes on the system error text; scan_directory refuses a file as a missing
  // directory.
  const Case cases[] = {
      {"manual_upload", json_args("filePath", (root / "missing.StormReplay").string()),
       "File or directory does not exist"},
      {"manual_upload", json_args("filePath", replay.string() + "/"), "File or directory does not exist"},
      {"manual_upload", json_args("filePath", noise.string()), "No .StormReplay files found in directory"},
      {"manual_upload", json_args("filePath", (root / "folder.StormReplay").string()),
       "No .StormReplay files found in directory"},
      {"manual_upload", json_args("filePath", (root / "one" / "notes.txt").string()),
       "File or directory does not exist"},
      {"upload_paths", json_args("paths", std::vector<std::string>{}), "No files selected"},
      {"upload_paths", json_args("paths", std::vector<std::string>{noise.string()}),
       "No .StormReplay files found in directory"},
      {"upload_paths", json_args("paths", std::vector<std::string>{(root / "missing.StormReplay").string()}),
       "Cannot open file: No such file or directory"},
      {"upload_paths", json_args("paths", std::vector<std::string>{replay.string() + "/"}),
       "Cannot open file: Not a directory"},
      {"upload_paths", json_args("paths", std::vector<std::string>{(noise / "log-00001.txt").string()}),
       "Only .StormReplay files can be uploaded"},
      {"scan_directory", json_args("directoryPath", replay.string()), "Directory does not exist"},
      {"scan_directory", json_args("directoryPath", (root / "missing").string()), "Directory does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    Answer a = h.invoke(c.command, c.args);
    // handled means the command was found and answered; the error is matched as a substring, so
    // extra text around it is allowed.
    ASSERT_TRUE(a.handled);
    ASSERT_FALSE(a.ok());
    EXPECT_NE(a.error().find(c.error), std::string::npos) << a.error();
  }
  // Waiting for scans first lets any late write show up before the checks that nothing was
  // written.
  h.wait_for_scans();
  EXPECT_TRUE(h.rows("status").empty());
  EXPECT_EQ(h.service.count(kUpload), 0u);
  auto names = h.event_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "replay-processed"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "history-changed"), 0);
}

}  // namespace
}  // namespace tarvex::test_support
