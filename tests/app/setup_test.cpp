// The start-up step against a headless shell, in each of its variants.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "app.h"
#include "fake_shell.h"
#include "ledger/import_json.h"
#include "logging.h"
#include "platform/store.h"
#include "settings.h"
#include "state.h"
#include "watcher/status.h"
#include "common/test_support.h"

namespace fs = std::filesystem;
using namespace tarvex;

namespace {

using ScopedEnv = tarvex::test_support::EnvGuard;

// Reads the whole file into a string. A missing file yields an empty string because the stream
// simply fails.
std::string read_file(const fs::path& p) {
  std::stringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own root named after the process and the test, so tests never share
    // files.
    root = fs::temp_directory_path() /
           fmt::format("tarvex-setup-{}-{}", getpid(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    data = root / "com.tarvex.uploader";
    fs::create_directories(data);
    // The shell reports this folder as the data directory, and setup puts the ledger, token file,
    // settings and logs there.
    shell.data_dir = data;
    // Built here rather than as a member because the path depends on root, which is only known in
    // SetUp.
    config_home = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (root / "config").c_str());
    // Clears stores cached from an earlier test, so files written in this test are read afresh.
    platform::Store::forget_all();
    logging::install();
  }
  void TearDown() override { fs::remove_all(root); }

  std::shared_ptr<AppServices> run_setup(const std::optional<std::string>& slug) {
    auto result = setup(shell, slug);
    EXPECT_TRUE(result) << (result ? "" : result.error());
    return shell.state().get<AppServices>();
  }
  // Tests search this log file for fixed text.
  std::string log() { return read_file(data / "logs" / "tarvex-uploader.log"); }
  void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

  // Never the user's keyring or display.
  ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  ScopedEnv no_display{"DISPLAY", nullptr};
  // Debug level, so no message a test looks for is filtered out.
  ScopedEnv level{"TARVEX_LOG_LEVEL", "debug"};
  std::unique_ptr<ScopedEnv> config_home;  // launch at login writes there
  fs::path root;
  fs::path data;
  // The shell is declared last, so it is built after the environment guards and destroyed before
  // they restore the environment.
  test_support::FakeShell shell;
};

}  // namespace

TEST_F(SetupTest, ProductionOpensTheLedgerFileAndShowsTheWindow) {
  ScopedEnv origin("TARVEX_API_BASE_URL", nullptr);
  ScopedEnv dry("TARVEX_DRY_RUN", nullptr);
  auto s = run_setup(std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ledger_file, data / "ledger.sqlite3");
  EXPECT_TRUE(fs::is_regular_file(data / "ledger.sqlite3"));
  // Production uses the secret store and the plain token file name, and has no mock service.
  EXPECT_TRUE(s->auth->uses_secret_store());
  EXPECT_EQ(s->auth->token_file(), data / "token");
  EXPECT_EQ(s->mock, nullptr);
  EXPECT_EQ(shell.shown, 1);
  EXPECT_NE(log().find("origin=production"), std::string::npos) << log();
  // The pipeline and its queue are built and shared with the state; a fresh
  // ledger has its parser decisions re-evaluated once, then not again.
  auto state = shell.state().get<AppState>();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->pipeline);
  // The state and the services hold the same pipeline and queue objects, compared by pointer.
  EXPECT_EQ(state->pipeline, s->pipeline);
  EXPECT_EQ(state->upload_queue, s->upload_queue);
  EXPECT_EQ(s->upload_queue->pending_count(), 0u);
  EXPECT_NE(log().find("INFO  tarvex_uploader_lib::pipeline] Parser v2: 0 earlier decisions will be re-evaluated"),
            std::string::npos)
      << log();
  // The ledger stores parser version 2 after the first start. The second start below, on the same
  // data folder, logs no re-evaluation.
  EXPECT_EQ(s->ledger->meta_get("last_parser_version").value(), "2");
  // A new fake shell stands for a second launch. Clearing the stores makes that launch reread
  // files instead of using this run's cache.
  test_support::FakeShell next;
  next.data_dir = data;
  platform::Store::forget_all();
  // Only log text written after this point is searched, so the first run's message does not count.
  auto before = log().size();
  ASSERT_TRUE(setup(next, std::nullopt));
  EXPECT_EQ(log().substr(before).find("Parser v2"), std::string::npos);
}

TEST_F(SetupTest, DryRunStartsFromAnEmptyLedgerInMemory) {
  ScopedEnv origin("TARVEX_API_BASE_URL", nullptr);
  // Surrounding blanks and case are ignored for this switch, so " Yes " turns dry run on.
  ScopedEnv dry("TARVEX_DRY_RUN", " Yes ");
  // A legacy store is written so the test can show that dry run neither imports nor removes it.
  write(data / "history.json", R"({"uploaded_hashes":["h1"]})");
  auto s = run_setup(std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ledger_file, std::nullopt);
  EXPECT_FALSE(fs::exists(data / "ledger.sqlite3"));
  // A fresh in-memory ledger has zero in all three counts.
  EXPECT_EQ(s->ledger->counts().value(), (ledger::LedgerCounts{0, 0, 0}));
  EXPECT_NE(s->mock, nullptr) << "dry run answers through the mock service";
  EXPECT_TRUE(s->auth->uses_secret_store()) << "the token store does not change with dry run";
  EXPECT_TRUE(fs::exists(data / "history.json")) << "no import, no removal in dry run";
  EXPECT_NE(log().find("DRY-RUN mode active: using fresh in-memory ledger; uploads are routed to the local mock "
                       "server (no replays will be uploaded to "),
            std::string::npos)
      << log();
  // Dry run with no custom origin logs no isolated ledger line.
  EXPECT_EQ(log().find("isolated ledger"), std::string::npos);
}

TEST_F(SetupTest, CustomOriginIsolatesLedgerAndTokenAndLeavesTheLegacyStore) {
  ScopedEnv origin("TARVEX_API_BASE_URL", "http://127.0.0.1:8080/");
  ScopedEnv dry("TARVEX_DRY_RUN", nullptr);
  auto slug = app_custom_origin_slug();
  // The readable part of the origin, then a hash that tells it from origins that read alike.
  ASSERT_TRUE(slug && slug->starts_with("http_127_0_0_1_8080_")) << slug.value_or("<none>");
  const std::string k = *slug;
  write(data / "history.json", R"({"uploaded_hashes":["h1"]})");
  auto s = run_setup(slug);
  ASSERT_TRUE(s);
  // The ledger name carries the whole slug between dots.
  fs::path ledger_file = data / ("ledger." + k + ".sqlite3");
  EXPECT_EQ(s->ledger_file, ledger_file);
  EXPECT_TRUE(fs::is_regular_file(ledger_file));
  EXPECT_FALSE(fs::exists(data / "ledger.sqlite3"));
  EXPECT_TRUE(s->auth->uses_secret_store()) << "the token stays out of clear files where a store is at hand";
  // The secret entry and the fallback token file carry the same slug, so two origins never share a
  // token.
  EXPECT_EQ(s->auth->secret_user(), "install-token." + k);
  EXPECT_EQ(s->auth->token_file(), data / ("token." + k));
  EXPECT_TRUE(fs::exists(data / "history.json"));
  // With a custom origin no import is attempted, so the import mark is absent and the store stays.
  EXPECT_EQ(s->ledger->meta_get(ledger::import_json::IMPORT_DONE_KEY).value(), std::nullopt);
  EXPECT_NE(log().find("Custom API origin active; using isolated ledger at " + ledger_file.string()), std::string::npos);
  EXPECT_NE(log().find("Custom API origin active; using isolated token entry install-token." + k +
                       " (fallback file at " + (data / ("token." + k)).string() + ")"),
            std::string::npos);
}

TEST_F(SetupTest, DryRunWithCustomOriginKeepsTheIsolatedTokenButNoLedgerFile) {
  ScopedEnv origin("TARVEX_API_BASE_URL", "https://staging.example");
  ScopedEnv dry("TARVEX_DRY_RUN", "1");
  // The slug is derived from the environment, so it is read only after the guards above are set.
  auto s = run_setup(app_custom_origin_slug());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ledger_file, std::nullopt);
  EXPECT_EQ(s->auth->token_file(), data / ("token." + app_custom_origin_slug().value()));
  EXPECT_EQ(log().find("isolated ledger"), std::string::npos);
  EXPECT_EQ(s->auth->secret_user(), "install-token." + app_custom_origin_slug().value());
  EXPECT_NE(log().find("isolated token entry install-token." + app_custom_origin_slug().value()), std::string::npos);
}

TEST_F(SetupTest, ALedgerThatCannotBeOpenedFallsBackToMemory) {
  ScopedEnv origin("TARVEX_API_BASE_URL", nullptr);
  ScopedEnv dry("TARVEX_DRY_RUN", nullptr);
  // A folder where the database file should be.
  fs::create_directories(data / "ledger.sqlite3");
  write(data / "history.json", "{}");
  auto s = run_setup(std::nullopt);
  ASSERT_TRUE(s);
  // Opening fails because the path is a folder. Setup still returns a working in-memory ledger,
  // and no file is recorded.
  EXPECT_EQ(s->ledger_file, std::nullopt);
  ASSERT_TRUE(s->ledger);
  EXPECT_TRUE(s->ledger->counts());
  std::string expected = "Could not open ledger at " + (data / "ledger.sqlite3").string() + " (";
  auto at = log().find(expected);
  ASSERT_NE(at, std::string::npos) << log();
  // The failure reason sits between two fixed parts of the message, so the second part is searched
  // from where the first was found.
  EXPECT_NE(log().find("); using an in-memory ledger this session", at), std::string::npos);
  EXPECT_NE(log().find("ERROR tarvex_uploader_lib] Could not open ledger"), std::string::npos);
  EXPECT_TRUE(fs::exists(data / "history.json")) << "the legacy store stays while the ledger is not the file";
}

TEST_F(SetupTest, TheCachedPolicyIsReadFromTheSettingsStore) {
  ScopedEnv origin("TARVEX_API_BASE_URL", nullptr);
  ScopedEnv dry("TARVEX_DRY_RUN", "1");
  auto policy = CutoffPolicy::default_policy();
  // One field differs from the default, so a default result would not pass.
  policy.minMajorPatch = "2.49";
  json::Object store;
  store.emplace_back("cutoff_policy", to_json(policy));
  write(data / "settings.json", json::write(json::Value(std::move(store))));
  auto s = run_setup(std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->cached_policy, policy);
  EXPECT_EQ(s->policy->current(), policy);

  // Malformed JSON, a field of the wrong type and a top-level array each load as no policy. The
  // stores are cleared before each load so the file just written is reread.
  for (const char* broken : {"{not json", R"({"cutoff_policy":{"windowSize":"x"}})", "[]"}) {
    write(data / "settings.json", broken);
    platform::Store::forget_all();
    EXPECT_EQ(policy::load_persisted(data / "settings.json")->current(), std::nullopt) << broken;
  }
  // A missing file also gives no policy instead of an error.
  EXPECT_EQ(policy::load_persisted(data / "missing.json")->current(), std::nullopt);
}

TEST_F(SetupTest, UnreadableSettingsStartWithDefaultsAndAWarning) {
  ScopedEnv origin("TARVEX_API_BASE_URL", nullptr);
  ScopedEnv dry("TARVEX_DRY_RUN", "1");
  // The settings text stops partway through an object, so parsing fails.
  write(data / "settings.json", "{\"replay_directory\": ");
  auto s = run_setup(std::nullopt);
  ASSERT_TRUE(s);
  auto settings = shell.state().get<SettingsService>();
  ASSERT_TRUE(settings);
  // The settings service in the shell's state is the same object the services hold.
  EXPECT_EQ(settings.get(), s->settings.get());
  Settings defaults;
  EXPECT_EQ(settings->get().replay_directory, defaults.replay_directory);
  EXPECT_EQ(settings->get().desktop_notifications, defaults.desktop_notifications);
  EXPECT_NE(log().find("Could not open settings.json, using default settings"), std::string::npos) << log();
  // Broken settings also leave no cached policy.
  EXPECT_EQ(s->cached_policy, std::nullopt);
  // The rest of the start went on: state registered, window shown.
  auto state = shell.state().get<AppState>();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->install_state, s->auth);
  EXPECT_EQ(shell.shown, 1);
}

TEST(FormatElapsed, ReadableUnits) {
  using namespace std::chrono_literals;
  // Each value is shown in the largest unit it reaches: 12500 µs is 12.5 ms and 1500 ns is 1.5 µs.
  // Whole values print without a fraction, and 850 ns stays in nanoseconds.
  EXPECT_EQ(format_elapsed(12500us), "12.5ms");
  EXPECT_EQ(format_elapsed(850ns), "850ns");
  EXPECT_EQ(format_elapsed(1500ns), "1.5µs");
  EXPECT_EQ(format_elapsed(2s), "2s");
}

TEST_F(SetupTest, GetConfigAnswersWithTheLoadedSettings) {
  ScopedEnv origin("TARVEX_API_BASE_URL", nullptr);
  ScopedEnv dry("TARVEX_DRY_RUN", "1");
  write(data / "settings.json", R"({"replay_directory":"/games/replays","desktop_notifications":false})");
  ASSERT_TRUE(run_setup(std::nullopt));
  auto handler = app_invoke_handler();
  std::vector<std::expected<std::string, std::string>> answers;
  auto invoke = [&](std::string name) {
    // Each call builds an invocation with empty arguments and a reply that appends its outcome, so
    // `answers` counts the replies sent.
    platform::Invocation inv{std::move(name), json::Object{},
                             platform::Reply([&](auto outcome) { answers.push_back(std::move(outcome)); }), &shell};
    // The handler's return value says whether it accepted the name.
    return handler(inv);
  };
  EXPECT_TRUE(invoke("get_config"));
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_TRUE(answers[0]) << answers[0].error();
  auto reply = json::parse(*answers[0]);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->find("replay_directory")->as_string(), "/games/replays");
  EXPECT_FALSE(reply->find("desktop_notifications")->as_bool());
  // Names are matched exactly; anything else is the shell's to reject.
  EXPECT_FALSE(invoke("get_Config"));
  // A trailing blank is not trimmed, so this name is not accepted.
  EXPECT_FALSE(invoke("get_config "));
}

namespace {

// One imported row and one orphan key, as an older version left them.
constexpr std::string_view LEGACY_STORE = R"json({
  "upload_history": [
    {
      "id": "6f1c2a3e-0d4b-4c1e-9a53-0b7c9b1e2f10",
      "file_name": "2023-11-02 18.04.05 Cursed Hollow.StormReplay",
      "file_hash": "9f2b6c1de0a84f37b5c2d91e6a7f0b3c4d5e6f708192a3b4c5d6e7f8091a2b3c",
      "tarvex_status": {"type": "Success", "message": "Uploaded"},
      "map_name": "Cursed Hollow",
      "game_result": "Storm League (2.55)",
      "game_length_secs": 1234,
      "player_hero": "Valla",
      "player_winner": true,
      "uploaded_at": "2023-11-02T20:04:05.120+02:00",
      "batch_mode": false
    }
  ],
  "uploaded_hashes": ["9f2b6c1de0a84f37b5c2d91e6a7f0b3c4d5e6f708192a3b4c5d6e7f8091a2b3c", "orphan-key"]
})json";

}  // namespace

TEST_F(SetupTest, ALegacyHistoryIsImportedOnceAndRemoved) {
  ScopedEnv origin("TARVEX_API_BASE_URL", nullptr);
  ScopedEnv dry("TARVEX_DRY_RUN", nullptr);
  write(data / "history.json", LEGACY_STORE);
  auto s = run_setup(std::nullopt);
  ASSERT_TRUE(s);
  // A successful import sets the import mark to 1.
  EXPECT_EQ(s->ledger->meta_get(ledger::import_json::IMPORT_DONE_KEY).value(), "1");
  // Only the history row is listed, and the orphan key adds no listed entry.
  EXPECT_EQ(s->ledger->counts().value().listed, 1);
  EXPECT_FALSE(fs::exists(data / "history.json"));
  std::string first = log();
  auto line = first.find("INFO  tarvex_uploader_lib] Imported history.json into the ledger in ");
  ASSERT_NE(line, std::string::npos) << first;
  // The report and the counts are searched from the line's position, so they must follow it in the
  // log.
  EXPECT_NE(first.find(": ImportReport { already_done: false, history_rows: 1,", line), std::string::npos) << first;
  EXPECT_NE(first.find("; ledger (listed, rows, known_files) = (1, ", line), std::string::npos) << first;
  EXPECT_NE(first.find("Removed migrated legacy history store " + (data / "history.json").string()), std::string::npos);

  // The next start finds nothing to import and nothing to remove.
  test_support::FakeShell next;
  next.data_dir = data;
  // The stores are cleared again so the second start rereads from disk.
  platform::Store::forget_all();
  ASSERT_TRUE(setup(next, std::nullopt));
  std::string second = log().substr(first.size());
  EXPECT_EQ(second.find("Imported history.json"), std::string::npos) << second;
  EXPECT_EQ(second.find("Removed migrated legacy history store"), std::string::npos) << second;
}

TEST_F(SetupTest, AStoreLeftBehindAfterTheImportIsRemovedWithoutImportingAgain) {
  ScopedEnv origin("TARVEX_API_BASE_URL", nullptr);
  ScopedEnv dry("TARVEX_DRY_RUN", nullptr);
  {
    // Opens the ledger file directly to set the import mark. The ledger closes at the end of the
    // scope, before setup opens the same file.
    auto ledger = ledger::Ledger::open(data / "ledger.sqlite3").value();
    ASSERT_TRUE(ledger->meta_set(ledger::import_json::IMPORT_DONE_KEY, "1"));
  }
  write(data / "history.json", LEGACY_STORE);
  auto s = run_setup(std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_FALSE(fs::exists(data / "history.json"));
  // The mark alone decides: the store is removed but its row is not imported, so the ledger has no
  // rows.
  EXPECT_EQ(s->ledger->counts().value().rows, 0);
  EXPECT_EQ(log().find("Imported history.json"), std::string::npos);
}

TEST_F(SetupTest, AFailedImportKeepsTheStoreAndUsesItsKeysReadOnly) {
  ScopedEnv origin("TARVEX_API_BASE_URL", nullptr);
  ScopedEnv dry("TARVEX_DRY_RUN", nullptr);
  // A history row without its required `uploaded_at` fails the import.
  write(data / "history.json", R"({"upload_history":[{"id":"x","file_name":"a.StormReplay","file_hash":"h-row"}],
                                   "uploaded_hashes":["h-orphan"]})");
  auto s = run_setup(std::nullopt);
  ASSERT_TRUE(s);
  // A failed import leaves the store on disk and the import mark unset.
  EXPECT_TRUE(fs::exists(data / "history.json"));
  EXPECT_EQ(s->ledger->meta_get(ledger::import_json::IMPORT_DONE_KEY).value(), std::nullopt);
  EXPECT_NE(log().find("ERROR tarvex_uploader_lib] history.json import failed ("), std::string::npos) << log();
  EXPECT_NE(log().find("); using its dedupe keys read-only this session"), std::string::npos);
}

TEST_F(SetupTest, TheWatcherStartsOnTheConfiguredFolderAndInternalSignalsSendItsStatus) {
  ScopedEnv origin("TARVEX_API_BASE_URL", nullptr);
  ScopedEnv dry("TARVEX_DRY_RUN", "1");
  // A real folder under root gives the watcher something to watch.
  fs::path accounts = root / "Accounts";
  fs::create_directories(accounts);
  json::Object store;
  store.emplace_back("replay_directory", json::Value(accounts.string()));
  store.emplace_back("launch_on_startup", json::Value(false));
  store.emplace_back("desktop_notifications", json::Value(true));
  store.emplace_back("run_in_background", json::Value(true));
  write(data / "settings.json", json::write(json::Value(std::move(store))));
  auto s = run_setup(std::nullopt);
  ASSERT_TRUE(s);
  // The directory is written through the JSON writer so any escaping in the path matches. The
  // doubled braces are literal braces in the format string.
  const std::string watching = fmt::format(R"({{"status":"watching","directory":{},"error":null,"dry_run":true}})",
                                           json::write(json::Value(accounts.string())));
  auto at_start = shell.recorded();
  const std::pair<std::string, std::string> announced{"watcher-status-changed", watching};
  // Setup sends this status somewhere among its start-up events, so the test searches for it
  // instead of comparing the whole list.
  EXPECT_NE(std::find(at_start.begin(), at_start.end(), announced), at_start.end());
  // Cleared directly, so only the events from the two signals below remain.
  shell.events.clear();
  s->event_sink("daily-quota-changed", json::Value("dropped"));
  s->event_sink("auth-forbidden", nullptr);
  std::vector<std::pair<std::string, std::string>> expected = {{"watcher-status-changed", watching},
                                                               {"watcher-status-changed", watching}};
  // The internal signals give the same watching status whatever their payload, because nothing
  // changed between them.
  EXPECT_EQ(shell.recorded(), expected);
  // Stop watching before the folder goes.
  s->app_state->watcher->debouncer.exchange(nullptr);
}
