// Clearing the upload history and retrying the failed uploads, on a real
// ledger file and real replay copies scanned through the real pipeline.

#include "command_harness.h"
#include "common/prefix_fixture.h"

namespace tarvex::test_support {
namespace {

namespace fs = std::filesystem;

// The two replays copied into every fixture's folder. Each scan here expects exactly these two, so
// a scan answers total_files 2 and a full round of uploads adds 2 to the upload count.
constexpr const char* kHanamura = "HanamuraSL1_89566.StormReplay";
constexpr const char* kSilverCity = "SilverCity1_85267.StormReplay";

// Each test starts with both replays in a configured folder and an empty history. A test that
// needs rows calls scan() and add_success_row() itself, so the order of those calls sets what the
// ledger holds.
class HistoryMaintenance : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = h.dir.path() / "Accounts";
    FakeHome::copy_replay(kReplayDir / kHanamura, folder / kHanamura);
    FakeHome::copy_replay(kReplayDir / kSilverCity, folder / kSilverCity);
    h.configure_folder(folder);
  }
  // A scan of the configured folder, waited for.
  void scan() {
    // The answer reports only how many files were found. The rows appear once wait_for_scans has
    // been called after it.
    Answer a = h.invoke("scan_directory");
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_EQ(a.value(), R"({"total_files":2})");
    h.wait_for_scans();
  }
  // A settled row of a file that is not in the folder.
  void add_success_row() {
    // A settled success row whose file is not in the folder, so retry and clear can be told apart:
    // retry must keep it, and clear removes it for good because no rescan can find its file again.
    ledger::LedgerRecord r;
    r.uid = "kept";
    // Any 64-character text is enough here; the hash is never compared with a real file.
    r.file_hash = std::string(64, 'a');
    r.file_name = "Elsewhere.StormReplay";
    r.status = UploadStatus::success("ok");
    r.recorded_at = Instant::from_unix_ms(1'700'000'000'000);
    r.listed = true;
    ASSERT_TRUE(h.services->ledger->record_one(r, std::nullopt));
  }
  std::size_t count(std::string_view event) { return h.payloads(event).size(); }
  // Counts rows of known_files directly. A failed query gives -1, so it cannot be mistaken for an
  // empty table.
  std::int64_t known_files() {
    return h.services->ledger->with_connection(
        [](ledger::Db& db) { return ledger::query_count(db, "SELECT COUNT(*) FROM known_files").value_or(-1); });
  }

  CommandHarness h;
  fs::path folder;
};

TEST_F(HistoryMaintenance, RetryRequeuesTheFailedRowsAndKeepsTheSettledOnes) {
  // Two single replies, one for each replay's first upload, so both end up as rejected rows.
  h.service.on(kUpload, testing::Reply{422, R"({"status":"rejected","message":"Bad replay"})"});
  h.service.on(kUpload, testing::Reply{422, R"({"status":"rejected","message":"Bad replay"})"});
  scan();
  add_success_row();
  ASSERT_EQ(h.rows("status", "status = 'rejected'").size(), 2u);
  // Marked blocked beforehand so the test can see retry lift the mark.
  h.services->auth->mark_blocked("Uploader install is blocked");
  h.clear_events();

  Answer a = h.invoke("retry_failed_uploads");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a.value(), R"({"total_files":2})");
  h.wait_for_scans();
  EXPECT_FALSE(h.services->auth->blocked_message()) << "the install's marks are lifted";
  EXPECT_EQ(count("watcher-status-changed"), 1u);
  EXPECT_GE(count("history-changed"), 1u);
  // Two rejected uploads from the scan plus the two resent replays give 4.
  EXPECT_EQ(h.service.count(kUpload), 4u) << "both replays were sent again";
  auto statuses = h.rows("status");
  // Sorted because row order is not part of what is checked.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<std::string>{"queued", "queued", "success"}));
}

TEST_F(HistoryMaintenance, RetryWithoutAFolderStillForgetsTheFailures) {
  // Every upload is refused, so the scan leaves exactly two failed rows and nothing settled.
  h.service.always(kUpload, testing::Reply{403, R"({"status":"forbidden","message":"Blocked"})"});
  scan();
  ASSERT_EQ(h.rows("status").size(), 2u);
  h.configure_folder(h.dir.path() / "gone");
  h.clear_events();

  Answer a = h.invoke("retry_failed_uploads");
  EXPECT_EQ(a.error(), "Directory does not exist");
  // The failed rows are gone even though the command returned an error, so they are forgotten
  // before the folder is checked.
  EXPECT_TRUE(h.rows("status").empty());
  EXPECT_EQ(count("history-changed"), 1u);
  EXPECT_EQ(count("watcher-status-changed"), 1u);
}

TEST_F(HistoryMaintenance, ClearEmptiesTheLedgerThenRescansTheFolder) {
  scan();
  add_success_row();
  ASSERT_EQ(h.rows("status").size(), 3u);
  h.clear_events();

  // The rescan runs as a task: held back, the cleared state can be seen.
  auto gate = h.hold_tasks();
  Answer a = h.invoke("clear_upload_history");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_TRUE(a.answered_on_return);
  EXPECT_EQ(a.value(), "null");
  EXPECT_TRUE(h.rows("status").empty());
  EXPECT_EQ(known_files(), 0);
  // Only history-cleared so far; a scan event here would mean the rescan ran inline.
  EXPECT_EQ(h.event_names(), std::vector<std::string>{"history-cleared"});

  gate->set_value();
  // Polls for up to 2000 × 5 ms, about 10 seconds, for the rescan to publish scan-complete.
  for (int i = 0; i < 2000 && h.payloads("scan-complete").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  h.wait_for_scans();
  ASSERT_EQ(count("scan-complete"), 1u);
  // Only the two replays come back. The success row had no file in the folder and stays gone.
  EXPECT_EQ(h.rows("status"), (std::vector<std::string>{"queued", "queued"})) << "found again and sent again";
  EXPECT_EQ(h.service.count(kUpload), 4u);
  // Counted, searchable and known by their files again, as any new rows.
  json::Value stats = h.invoke("get_upload_stats").json();
  ASSERT_TRUE(stats.is_object()) << json::write(stats);
  EXPECT_EQ(json::write(*stats.find("total")), "2");
  EXPECT_EQ(json::write(*stats.find("successful")), "2");
  // A lower-case search finds HanamuraSL1_89566, so the search ignores case in file names.
  json::Value found = h.invoke("get_upload_history", R"({"query":{"search":"hanamura"}})").json();
  ASSERT_TRUE(found.is_object()) << json::write(found);
  EXPECT_EQ(json::write(*found.find("total")), "1");
  EXPECT_EQ(known_files(), 2);
}

TEST_F(HistoryMaintenance, ClearWithoutAFolderStartsNoRescan) {
  add_success_row();
  h.configure_folder(h.dir.path() / "gone");
  h.clear_events();
  Answer a = h.invoke("clear_upload_history");
  ASSERT_TRUE(a.ok()) << a.error();
  // Joining the pool lets any task that clear started finish, so the single event below shows that
  // no rescan ran.
  h.task_pool.join();
  EXPECT_TRUE(h.rows("status").empty());
  EXPECT_EQ(h.event_names(), std::vector<std::string>{"history-cleared"});
}

TEST_F(HistoryMaintenance, ALedgerFailureIsTheCommandsError) {
  // Dropping a table that clear must touch forces a database error partway through the command.
  h.services->ledger->with_connection([](auto& db) { return db.exec("DROP TABLE known_files"); });
  EXPECT_NE(h.invoke("clear_upload_history").error().find("no such table: known_files"), std::string::npos);
  EXPECT_TRUE(h.payloads("history-cleared").empty());
}

}  // namespace
}  // namespace tarvex::test_support
