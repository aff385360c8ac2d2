// Settings, history pages, statistics, the active lobby and scan
// cancellation through the command table, on a real settings file and a
// real ledger file.

#include <fmt/format.h>

#include "command_harness.h"

namespace tarvex::test_support {
namespace {

// Settings go under a "config" key. Fields such as auto_open_lobby_scout and selected_owner_toons
// are left out, so the saved file shows their defaults.
constexpr const char* kConfig =
    R"({"config":{"replay_directory":"/games/replays","launch_on_startup":false,"desktop_notifications":false,)"
    R"("run_in_background":true}})";

TEST(ConfigCommands, SetConfigSavesPublishesAndReadsBack) {
  CommandHarness h;
  Answer set = h.invoke("set_config", kConfig);
  ASSERT_TRUE(set.ok()) << set.error();
  // A successful set_config answers JSON null.
  EXPECT_EQ(set.value(), "null");

  // Saved to the file with the defaults of what was left out: no account
  // selection is automatic account-folder mode.
  auto file = json::parse(h.settings_file()).value();
  EXPECT_EQ(json::write(*file.find("replay_directory")), R"("/games/replays")");
  EXPECT_EQ(json::write(*file.find("desktop_notifications")), "false");
  EXPECT_EQ(json::write(*file.find("auto_open_lobby_scout")), "true");
  const json::Value* toons = file.find("selected_owner_toons");
  // The missing account selection is saved either as null or not at all; both mean automatic
  // account-folder mode.
  EXPECT_TRUE(!toons || toons->is_null());

  auto events = h.events();
  // The save publishes config-changed exactly once, with no other event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "config-changed");

  Answer got = h.invoke("get_config");
  ASSERT_TRUE(got.ok());
  // Comparing raw text checks that the reply and the event serialize the settings identically.
  EXPECT_EQ(got.value(), events[0].second) << "the reply and the event carry the same settings";
  EXPECT_EQ(got.json().find("replay_directory")->as_string(), "/games/replays");
}

TEST(ConfigCommands, DefaultReplayDirectoryWithoutAnyGameFolder) {
  CommandHarness h;
  // With no game folder found, there is nothing to fall back on, so the command fails.
  set_replay_folder_locator({});
  Answer a = h.invoke("get_default_replay_directory");
  EXPECT_EQ(a.error(), "Could not determine default replay directory");
}

class HistoryCommands : public ::testing::Test {
 protected:
  // 25 listed rows, newest last: every fifth one failed.
  void SetUp() override {
    auto& ledger = *h.services->ledger;
    // Odd i gives Cursed Hollow (12 rows) and even i Towers of Doom (13). Indices 0, 5, 10, 15 and
    // 20 failed. Rows are one second apart, so index 24 is the newest.
    for (int i = 0; i < 25; ++i) {
      ledger::LedgerRecord r;
      r.uid = fmt::format("uid-{:02}", i);
      r.file_hash = fmt::format("hash-{:02}", i);
      r.file_name = fmt::format("{} Match {:02}.StormReplay", i % 2 ? "Cursed Hollow" : "Towers of Doom", i);
      r.status = i % 5 == 0 ? UploadStatus::error("Service unavailable") : UploadStatus::success("ok");
      r.recorded_at = Instant::from_unix_ms(1'700'000'000'000 + i * 1000);
      ASSERT_TRUE(ledger.record_one(r, std::nullopt)) << i;
    }
  }
  std::vector<std::string> names(const Answer& a) {
    std::vector<std::string> out;
    const json::Value page = a.json();
    for (const auto& item : page.find("items")->as_array()) out.push_back(item.find("file_name")->as_string());
    return out;
  }
  CommandHarness h;
};

TEST_F(HistoryCommands, PagesByQuery) {
  struct Case {
    std::string args;
    std::size_t rows;
    std::uint64_t total;
    std::string first;
  };
  // With 25 rows newest first, offset 20 leaves indices 04 down to 00. The array form is offset,
  // limit, tab and search. The successful Towers rows are the 10 even non-multiples of 5, so limit
  // 2 gives 24 and 22. The lowercase "cursed" still matches 12 rows.
  const Case cases[] = {
      // No query at all is the plain request: one row, the newest.
      {"{}", 1, 25, "Towers of Doom Match 24.StormReplay"},
      {R"({"query":null})", 1, 25, "Towers of Doom Match 24.StormReplay"},
      // An empty query takes the defaults: the first 20 of the All tab.
      {R"({"query":{}})", 20, 25, "Towers of Doom Match 24.StormReplay"},
      {R"({"query":{"tab":"failed"}})", 5, 5, "Towers of Doom Match 20.StormReplay"},
      {R"({"query":{"offset":20,"limit":10}})", 5, 25, "Towers of Doom Match 04.StormReplay"},
      {R"({"query":{"offset":20,"limit":10,"search":null}})", 5, 25, "Towers of Doom Match 04.StormReplay"},
      {R"({"query":{"search":"cursed"}})", 12, 12, "Cursed Hollow Match 23.StormReplay"},
      {R"({"query":[0, 2, "success", "Towers"]})", 2, 10, "Towers of Doom Match 24.StormReplay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Answer a = h.invoke("get_upload_history", c.args);
    ASSERT_TRUE(a.ok()) << a.error();
    auto rows = names(a);
    ASSERT_EQ(rows.size(), c.rows);
    EXPECT_EQ(rows.front(), c.first);
    // total counts every match of the query, not just the rows on this page.
    EXPECT_EQ(*a.json().find("total")->as_u64(), c.total);
  }
}

TEST_F(HistoryCommands, StatisticsOverTheListedRows) {
  Answer a = h.invoke("get_upload_stats");
  ASSERT_TRUE(a.ok()) << a.error();
  auto stats = a.json();
  // All 25 rows count: 20 successes and the 5 failures.
  EXPECT_EQ(*stats.find("total")->as_u64(), 25u);
  EXPECT_EQ(*stats.find("successful")->as_u64(), 20u);
  EXPECT_EQ(*stats.find("failed")->as_u64(), 5u);
}

TEST_F(HistoryCommands, LedgerFailureIsTheCommandsError) {
  // Dropping the table makes both commands hit a SQLite error, whose text reaches the caller
  // inside the error.
  h.services->ledger->with_connection([](auto& db) { return db.exec("DROP TABLE replays"); });
  Answer page = h.invoke("get_upload_history", R"({"query":{}})");
  EXPECT_NE(page.error().find("no such table: replays"), std::string::npos) << page.error();
  Answer stats = h.invoke("get_upload_stats");
  EXPECT_NE(stats.error().find("no such table: replays"), std::string::npos) << stats.error();
}

TEST(StatusCommands, ActiveLobbyIsNullUntilOneIsKeptThenACopy) {
  CommandHarness h;
  // Before any lobby is kept, the command answers JSON null.
  EXPECT_EQ(h.invoke("get_active_lobby").value(), "null");
  ActiveLobby lobby;
  lobby.lobby_hash = "abc";
  lobby.region = 2;
  lobby.source = "live";
  lobby.recommended_mode = "Storm League";
  h.app_state->active_lobby.set(lobby);
  Answer a = h.invoke("get_active_lobby");
  // The reply is the kept lobby serialized as it was set.
  EXPECT_EQ(a.value(), json::write(to_json(lobby)));
}

// cancel_scan answers true only when it finds a batch token in the slot; it cancels that token and
// empties the slot.
TEST(StatusCommands, CancelScanAnswersWhetherItCancelledSomething) {
  CommandHarness h;
  EXPECT_EQ(h.invoke("cancel_scan").value(), "false") << "no scan ever started";
  // begin_scan places this batch's token in the slot that cancel_scan empties.
  auto batch = h.app_state->begin_scan();
  EXPECT_EQ(h.invoke("cancel_scan").value(), "true");
  EXPECT_TRUE(batch.token.is_cancelled());
  EXPECT_EQ(h.invoke("cancel_scan").value(), "false") << "the slot is empty now";
  h.app_state->begin_scan();  // a scan that has since finished by itself keeps its token there
  EXPECT_EQ(h.invoke("cancel_scan").value(), "true");
  EXPECT_TRUE(h.events().empty()) << "the scan reports its own cancellation";
}

}  // namespace
}  // namespace tarvex::test_support
