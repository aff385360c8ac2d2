/*
 * Checks that Ledger::open brings a SQLite file to the current schema (user_version 4), logging
 * each migration it runs and keeping old rows. It also covers refusing a file it cannot migrate
 * and accepting a newer version. build_old_database runs the first N migration scripts by hand,
 * and SchemaTest routes logging to a temporary folder. The tests compare the log text before and
 * after open to see which "migrated to" lines were added. Further tests cover reopening, in-memory
 * ledgers and meta values. They also check that clear_all and direct deletes respect foreign keys
 * and triggers that other tables define on replays and known_files.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "ledger/schema.h"
#include "ledger_fixture.h"
#include "logging.h"

namespace tarvex::ledger::test {
namespace {

// Builds a database file at an older schema version, as an earlier program
// left it, with one row of that version's columns.
void build_old_database(const std::filesystem::path& file, int version) {
  // The single row inserted below is the one the migration test later expects to find as uid old
  // with default columns.
  auto db = Db::open(file.string());
  ASSERT_TRUE(db.has_value());
  // MIGRATIONS is zero-based, so migration n is element n - 1, and a version of 0 runs no script
  // and leaves an empty file.
  for (int n = 1; n <= version; ++n) ASSERT_TRUE(db->exec(std::string(schema::MIGRATIONS[n - 1])).has_value());
  // Without the stamp the file would read as version 0, and open would try to rerun the scripts
  // from v1.
  ASSERT_TRUE(db->exec("PRAGMA user_version = " + std::to_string(version)).has_value());
  if (version >= 1) {
    ASSERT_TRUE(db->exec("INSERT INTO replays (uid, file_hash, status, updated_at) "
                         "VALUES ('old', 'h-old', 'success', '2023-01-01T00:00:00.000Z');"
                         "INSERT INTO known_files VALUES ('/r/old.StormReplay', 10, 20, 1);"
                         "INSERT INTO meta VALUES ('json_import_done', '1');")
                    .has_value());
  }
}

using tarvex::test_support::read_text;

// Overlapping matches are counted because the search restarts one character after each hit, not
// after its end, so "aa" occurs twice in "aaa".
std::size_t count_of(const std::string& hay, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

class SchemaTest : public ::testing::Test {
 protected:
  // Every SchemaTest writes its log into its own temporary folder, so log_text sees only this
  // test's lines.
  void SetUp() override {
    logging::install();
    logging::init_file(logs.path());
  }
  // Reads the whole log file; tests take its suffix past the earlier length, which holds because
  // the log only grows during a test.
  std::string log_text() { return read_text(logs.path() / "logs" / "tarvex-uploader.log"); }

  TempDir dir;
  TempDir logs;
  TestEnv env;
};

TEST_F(SchemaTest, OldDatabasesMigrateToTheCurrentVersionKeepingTheirRows) {
  struct Case {
    int from;
    std::vector<int> logged;
  };
  // Each starting version should log exactly the migrations above it. A database already at v4
  // logs none.
  for (const Case& c : {Case{0, {1, 2, 3, 4}}, Case{1, {2, 3, 4}}, Case{2, {3, 4}}, Case{3, {4}}, Case{4, {}}}) {
    SCOPED_TRACE("from v" + std::to_string(c.from));
    auto file = dir.path() / ("v" + std::to_string(c.from) + ".sqlite3");
    build_old_database(file, c.from);
    std::string before = log_text();

    auto ledger = Ledger::open(file, env.options());
    ASSERT_TRUE(ledger.has_value()) << ledger.error();
    // Only the lines this open added are inspected, so migrations of earlier loop cases, logged to
    // the same file, do not count.
    std::string logged = log_text().substr(before.size());
    for (int v = 1; v <= 4; ++v) {
      bool expected = std::find(c.logged.begin(), c.logged.end(), v) != c.logged.end();
      // The trailing newline in the needle makes each match a whole version number, so it does not
      // match a longer number that merely begins with the same digit.
      EXPECT_EQ(count_of(logged, "Ledger schema migrated to v" + std::to_string(v) + "\n"), expected ? 1u : 0u) << v;
    }
    EXPECT_EQ(value_of(**ledger, "PRAGMA user_version"), "4");
    EXPECT_EQ(value_of(**ledger, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(value_of(**ledger, "PRAGMA foreign_keys"), "1");
    // Every later column exists, with its default on old rows.
    EXPECT_TRUE(value_of(**ledger, "SELECT COUNT(next_attempt_at) + COUNT(game_length_secs) FROM replays").has_value());
    if (c.from >= 1) {
      EXPECT_EQ(row_of(**ledger, "SELECT uid, attempt_count, player_winner FROM replays"),
                (std::vector<std::optional<std::string>>{"old", "0", std::nullopt}));
      EXPECT_EQ(ledger.value()->meta_get("json_import_done").value(), "1");
      // The old row is counted and found by the new history indexes.
      EXPECT_EQ(ledger.value()->stats().value().successful, 1u);
      // The history indexes built by later migrations must include a row written before they
      // existed.
      EXPECT_EQ(ledger.value()->history_page({HistoryTab::Success, std::nullopt, 0, 20}).value().total, 1u);
      EXPECT_EQ(value_of(**ledger, "SELECT COUNT(*) FROM history_search"), "1");
    }
  }
}

// The path's missing folders are created by open.
TEST_F(SchemaTest, AFileKeepsItsRowsAcrossReopening) {
  auto file = dir.path() / "nested" / "deeper" / "ledger.sqlite3";
  {
    auto ledger = Ledger::open(file, env.options());
    ASSERT_TRUE(ledger.has_value()) << ledger.error();
    ASSERT_TRUE(ledger.value()->record_one(record("h1", st::success("ok")), KnownFileKey{"/r/a", 5, 6}).has_value());
    ASSERT_TRUE(ledger.value()->meta_set("k", "v").has_value());
  }
  std::string before = log_text();
  auto again = Ledger::open(file, env.options());
  ASSERT_TRUE(again.has_value()) << again.error();
  // Reopening a file already at v4 logs no migration line.
  EXPECT_EQ(log_text(), before) << "a current database is not migrated again";
  EXPECT_EQ(again.value()->counts().value(), (LedgerCounts{1, 1, 1}));
  EXPECT_EQ(again.value()->meta_get("k").value(), "v");
  EXPECT_EQ(again.value()->known_file_status("/r/a", 5, 6), KnownFileStatus::Settled);
}

// With no version stamp, open runs migration v1 from scratch, and its CREATE TABLE meta collides
// with the table already in the file.
TEST_F(SchemaTest, AnUnversionedFileThatAlreadyHasTablesFailsTheFirstMigration) {
  auto file = dir.path() / "clash.sqlite3";
  {
    auto db = Db::open(file.string());
    ASSERT_TRUE(db->exec("CREATE TABLE meta (key TEXT)").has_value());
  }
  auto ledger = Ledger::open(file, env.options());
  ASSERT_FALSE(ledger.has_value());
  // The error is built from the migration number and SQLite's own message.
  EXPECT_EQ(ledger.error(), "ledger migration v1 failed: table meta already exists");
  // The failed script left nothing behind: still version 0, no replays table.
  auto db = Db::open(file.string());
  // The failed script is undone as a whole, so the file is neither stamped nor given a replays
  // table.
  EXPECT_EQ(query_count(*db, "PRAGMA user_version").value(), 0);
  EXPECT_EQ(query_count(*db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'replays'").value(), 0);
}

// A file stamped with a version above 4 is opened as it is: no script runs, nothing is logged and
// the stamp is not lowered.
TEST_F(SchemaTest, ANewerVersionIsUsedWithoutMigration) {
  auto file = dir.path() / "future.sqlite3";
  build_old_database(file, 3);
  {
    auto db = Db::open(file.string());
    ASSERT_TRUE(db->exec("PRAGMA user_version = 7").has_value());
  }
  std::string before = log_text();
  auto ledger = Ledger::open(file, env.options());
  ASSERT_TRUE(ledger.has_value()) << ledger.error();
  EXPECT_EQ(log_text(), before);
  EXPECT_EQ(value_of(**ledger, "PRAGMA user_version"), "7");
}

// A plain file where a folder should be makes folder creation fail with ENOTDIR, and open returns
// the system's text for that error.
TEST_F(SchemaTest, OpeningFailsWithTheSystemMessageWhenTheFolderCannotBeMade) {
  auto blocker = dir.path() / "file";
  std::ofstream(blocker) << "x";
  auto ledger = Ledger::open(blocker / "sub" / "ledger.sqlite3", env.options());
  ASSERT_FALSE(ledger.has_value());
  EXPECT_EQ(ledger.error(), std::make_error_code(std::errc::not_a_directory).message());
}

// Each in-memory ledger gets its own database, so a write to one is not seen by the other. SQLite
// reports the memory journal mode for such databases instead of WAL.
TEST_F(SchemaTest, InMemoryLedgersAreFreshAndMigrated) {
  auto a = Ledger::open_in_memory(env.options());
  auto b = Ledger::open_in_memory(env.options());
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a.value()->record_one(record("h1", st::success()), std::nullopt).has_value());
  EXPECT_EQ(a.value()->counts().value(), (LedgerCounts{1, 1, 0}));
  EXPECT_EQ(b.value()->counts().value(), (LedgerCounts{0, 0, 0}));
  EXPECT_EQ(value_of(**b, "PRAGMA user_version"), "4");
  EXPECT_EQ(value_of(**b, "PRAGMA journal_mode"), "memory");
}

TEST_F(SchemaTest, MetaValuesAreReplacedAndSurviveClearingTheHistory) {
  auto ledger = Ledger::open_in_memory(env.options()).value();
  // A key that was never set reads as an empty optional, not as an error.
  EXPECT_EQ(ledger->meta_get("json_import_done").value(), std::nullopt);
  ASSERT_TRUE(ledger->meta_set("json_import_done", "0").has_value());
  ASSERT_TRUE(ledger->meta_set("json_import_done", "1").has_value());
  ASSERT_TRUE(ledger->record_one(record("h1", st::success()), KnownFileKey{"/r/a", 1, 2}).has_value());
  // clear_all empties the history and known files but leaves meta untouched, so the second value,
  // "1", is still there.
  ASSERT_TRUE(ledger->clear_all().has_value());
  EXPECT_EQ(ledger->counts().value(), (LedgerCounts{0, 0, 0}));
  EXPECT_EQ(ledger->meta_get("json_import_done").value(), "1");
}

// A newer program may add tables that refer to the history, or triggers on
// it. Clearing must let their keys and triggers act as deleting the rows
// would: cascading rows go (and never attach to the new rows that reuse the
// ids), a refusing key refuses the whole clear, and nothing is left pointing
// into the emptied tables. Each case also runs on a connection whose foreign
// keys were switched off beforehand: the clear must not depend on it.
TEST_F(SchemaTest, ClearingHonoursTheKeysAndTriggersOfTablesThisSchemaDoesNotCreate) {
  // One row per foreign-key or trigger arrangement on an extra table notes that refers to the
  // three rows the test writes first.
  struct Case {
    const char* name;
    const char* schema;  // the other program's table `notes`, filled from the history
    std::string after;   // a query on `notes` ...
    std::string rows;    // ... and its result once the clear has run
    std::optional<std::string> refused;
  };
  // Counts only the non-NULL references, which is what a refused clear must leave at 3.
  const std::string refers = "SELECT COUNT(ref) FROM notes";
  // The set null case spells the table Replays, which SQLite resolves to replays just as it does
  // for triggers. The deferred key case expects an error worded by clear_all itself rather than by
  // SQLite, naming both tables.
  const Case cases[] = {
      {"cascade from replays",
       "CREATE TABLE notes (ref INTEGER REFERENCES replays(id) ON DELETE CASCADE, t TEXT);"
       "INSERT INTO notes SELECT id, uid FROM replays;",
       "SELECT COUNT(*) FROM notes", "0", std::nullopt},
      {"cascade from file identities",
       "CREATE TABLE notes (ref TEXT REFERENCES known_files(path_key) ON DELETE CASCADE);"
       "INSERT INTO notes SELECT path_key FROM known_files;",
       "SELECT COUNT(*) FROM notes", "0", std::nullopt},
      {"set null", "CREATE TABLE notes (ref INTEGER REFERENCES Replays(id) ON DELETE SET NULL);"
                   "INSERT INTO notes SELECT id FROM replays;",
       "SELECT COUNT(*) || ' ' || COUNT(ref) FROM notes", "3 0", std::nullopt},
      {"restrict", "CREATE TABLE notes (ref INTEGER REFERENCES replays(id) ON DELETE RESTRICT);"
                   "INSERT INTO notes SELECT id FROM replays;",
       refers, "3", "FOREIGN KEY constraint failed"},
      {"deferred key",
       "CREATE TABLE notes (ref INTEGER REFERENCES replays(id) DEFERRABLE INITIALLY DEFERRED);"
       "INSERT INTO notes SELECT id FROM replays;",
       refers, "3", "rows of `notes` would still refer to cleared rows of `replays`"},
      {"trigger", "CREATE TABLE notes (ref TEXT);"
                  "CREATE TRIGGER notes_log AFTER DELETE ON replays BEGIN INSERT INTO notes VALUES (OLD.uid); END;",
       refers, "3", std::nullopt},
      // SQLite finds a trigger's table without regard to case, as it finds
      // any table: these act on the history as the lower-case spelling does.
      {"cleaning trigger on Replays", "CREATE TABLE notes (ref INTEGER); INSERT INTO notes SELECT id FROM replays;"
                                      "CREATE TRIGGER notes_clean AFTER DELETE ON Replays BEGIN "
                                      "DELETE FROM notes WHERE ref = OLD.id; END;",
       "SELECT COUNT(*) FROM notes", "0", std::nullopt},
      {"cleaning trigger on KNOWN_FILES", "CREATE TABLE notes (ref TEXT); INSERT INTO notes SELECT path_key FROM known_files;"
                                          "CREATE TRIGGER notes_clean AFTER DELETE ON KNOWN_FILES BEGIN "
                                          "DELETE FROM notes WHERE ref = OLD.path_key; END;",
       "SELECT COUNT(*) FROM notes", "0", std::nullopt},
      {"refusing trigger", "CREATE TABLE notes (ref INTEGER); INSERT INTO notes SELECT id FROM replays;"
                           "CREATE TRIGGER notes_keep BEFORE DELETE ON replays BEGIN "
                           "SELECT RAISE(ABORT, 'kept by another program'); END;",
       refers, "3", "kept by another program"},
  };
  // Takes a snapshot of the row counts, the search index size and the summed listed rows.
  // Comparing snapshots taken before and after a refused clear shows that nothing was removed.
  const auto state = [](Ledger& l) {
    return std::tuple{l.counts().value(), value_of(l, "SELECT COUNT(*) FROM history_search"),
                      value_of(l, "SELECT COALESCE(SUM(listed_rows), 0) FROM history_counts")};
  };
  int n = 0;
  for (const Case& c : cases) {
    for (bool keys_off : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, keys_off ? ", foreign keys off" : ""));
      // Each run gets its own file, because a refused clear leaves rows that would spoil the next
      // run.
      auto l = Ledger::open(dir.path() / fmt::format("other-{}.sqlite3", n++), env.options()).value();
      for (const char* h : {"a", "b", "c"})
        ASSERT_TRUE(l->record_one(record(h, st::success()), KnownFileKey{fmt::format("/r/{}", h), 1, 2}).has_value());
      exec(*l, c.schema);
      // With foreign keys already off, the cascade and restrict cases still have to behave as they
      // do with keys on.
      if (keys_off) exec(*l, "PRAGMA foreign_keys = OFF");
      const auto keys_before = value_of(*l, "PRAGMA foreign_keys");
      const auto before = state(*l);

      auto cleared = l->clear_all();
      if (c.refused) {
        EXPECT_EQ(cleared.has_value() ? "cleared" : cleared.error(), *c.refused);
        EXPECT_EQ(state(*l), before) << "a refused clear removes nothing";
        EXPECT_EQ(l->known_file_status("/r/a", 1, 2), KnownFileStatus::Settled);
      } else {
        ASSERT_TRUE(cleared.has_value()) << cleared.error();
        EXPECT_EQ(state(*l), std::tuple(LedgerCounts{0, 0, 0}, std::optional<std::string>("0"),
                                        std::optional<std::string>("0")));
        // The ids start again at 1: nothing of the old rows may meet the new ones.
        ASSERT_TRUE(l->record_one(record("new", st::success()), KnownFileKey{"/r/new", 1, 2}).has_value());
      }
      // In the refused cases this checks that notes still holds its three references; otherwise it
      // checks what the cascade, SET NULL or trigger left behind.
      EXPECT_EQ(value_of(*l, c.after), c.rows);
      EXPECT_EQ(value_of(*l, "SELECT COUNT(*) FROM pragma_foreign_key_check"), "0");
      EXPECT_EQ(value_of(*l, "PRAGMA foreign_keys"), keys_before) << "the connection is set up as before";
      // Not left inside a transaction: the next write is its own.
      ASSERT_TRUE(l->record_one(record("after", st::success()), std::nullopt).has_value());
    }
  }
}

// A known_files row depends on its replay row, so deleting the h1 row outside the ledger also
// removes its file identity, and /r/a reads as Unknown again.
TEST_F(SchemaTest, DeletingAReplayRowTakesItsFileIdentitiesWithIt) {
  auto ledger = Ledger::open_in_memory(env.options()).value();
  ASSERT_TRUE(ledger->record_one(record("h1", st::rejected("bad")), KnownFileKey{"/r/a", 1, 2}).has_value());
  ASSERT_TRUE(ledger->record_one(record("h2", st::success()), KnownFileKey{"/r/b", 1, 2}).has_value());
  exec(*ledger, "DELETE FROM replays WHERE file_hash = 'h1'");
  EXPECT_EQ(ledger->counts().value(), (LedgerCounts{1, 1, 1}));
  EXPECT_EQ(ledger->known_file_status("/r/a", 1, 2), KnownFileStatus::Unknown);
}

}  // namespace
}  // namespace tarvex::ledger::test
