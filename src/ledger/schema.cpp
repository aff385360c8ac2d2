#include "ledger/schema.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "logging.h"

namespace tarvex::ledger::schema {

const std::array<std::string_view, 4> MIGRATIONS = {
    // v1: the history, file identities and a small key/value table.
    R"sql(
CREATE TABLE meta (
  key   TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE replays (
  id             INTEGER PRIMARY KEY,
  uid            TEXT NOT NULL,
  file_hash      TEXT UNIQUE,
  fingerprint    TEXT,
  file_name      TEXT NOT NULL DEFAULT '',
  status         TEXT NOT NULL,
  skip_reason    TEXT,
  message        TEXT,
  map_name       TEXT,
  game_type      TEXT,
  major_patch    TEXT,
  policy_version TEXT,
  parser_version INTEGER,
  batch_mode     INTEGER NOT NULL DEFAULT 0,
  listed         INTEGER NOT NULL DEFAULT 1,
  updated_at     TEXT NOT NULL
);
CREATE INDEX ix_replays_fp ON replays(fingerprint) WHERE fingerprint IS NOT NULL;
CREATE INDEX ix_replays_list ON replays(listed, updated_at DESC);
CREATE INDEX ix_replays_status ON replays(status, skip_reason);
CREATE TABLE known_files (
  path_key    TEXT PRIMARY KEY,
  size        INTEGER NOT NULL,
  modified_ms INTEGER NOT NULL,
  replay_id   INTEGER NOT NULL REFERENCES replays(id) ON DELETE CASCADE
);
CREATE INDEX ix_known_files_replay ON known_files(replay_id);
)sql",
    // v2: retry schedule, the service's code and the path to retry.
    R"sql(
ALTER TABLE replays ADD COLUMN next_attempt_at INTEGER;
ALTER TABLE replays ADD COLUMN attempt_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE replays ADD COLUMN skip_code TEXT;
ALTER TABLE replays ADD COLUMN file_path TEXT;
CREATE INDEX ix_replays_next_attempt ON replays(next_attempt_at) WHERE next_attempt_at IS NOT NULL;
)sql",
    // v3: match details shown in the history.
    R"sql(
ALTER TABLE replays ADD COLUMN game_length_secs INTEGER;
ALTER TABLE replays ADD COLUMN player_hero TEXT;
ALTER TABLE replays ADD COLUMN player_winner INTEGER;
)sql",
    // v4: the history without scans. Each row names its history tab in a
    // computed column; per-tab indexes serve the newest-first pages, and a
    // small table kept by triggers counts the listed rows of each tab, so
    // neither a page nor the statistics has to count the whole history. The
    // list index gives way to them: its mixed sort order could not serve the
    // tie on the row id, and it drew the fingerprint lookup into a scan.
    R"sql(
ALTER TABLE replays ADD COLUMN history_tab TEXT GENERATED ALWAYS AS (CASE
  WHEN status IN ('queued','success') THEN 'success'
  WHEN status IN ('rejected','forbidden','rate_limited','unauthorized','error','unreadable') THEN 'failed'
  WHEN status = 'duplicate' THEN 'duplicate'
  WHEN status = 'skipped' THEN 'skipped'
  ELSE 'other' END) VIRTUAL;
DROP INDEX ix_replays_list;
CREATE INDEX ix_replays_listed ON replays(updated_at) WHERE listed = 1;
CREATE INDEX ix_replays_tab ON replays(history_tab, updated_at) WHERE listed = 1;
CREATE TABLE history_counts (
  tab         TEXT PRIMARY KEY,
  listed_rows INTEGER NOT NULL
) WITHOUT ROWID;
INSERT INTO history_counts (tab, listed_rows)
  SELECT history_tab, COUNT(*) FROM replays WHERE listed = 1 GROUP BY history_tab;
CREATE TRIGGER replays_count_insert AFTER INSERT ON replays WHEN NEW.listed = 1 BEGIN
  INSERT INTO history_counts (tab, listed_rows) VALUES (NEW.history_tab, 1)
    ON CONFLICT(tab) DO UPDATE SET listed_rows = listed_rows + 1;
END;
CREATE TRIGGER replays_count_delete AFTER DELETE ON replays WHEN OLD.listed = 1 BEGIN
  UPDATE history_counts SET listed_rows = listed_rows - 1 WHERE tab = OLD.history_tab;
END;
CREATE TRIGGER replays_count_update AFTER UPDATE OF status, listed ON replays
  WHEN (OLD.listed = 1) IS NOT (NEW.listed = 1) OR OLD.history_tab IS NOT NEW.history_tab BEGIN
  UPDATE history_counts SET listed_rows = listed_rows - 1 WHERE OLD.listed = 1 AND tab = OLD.history_tab;
  INSERT INTO history_counts (tab, listed_rows) SELECT NEW.history_tab, 1 WHERE NEW.listed = 1
    ON CONFLICT(tab) DO UPDATE SET listed_rows = listed_rows + 1;
END;
)sql",
};

namespace {

// The searched texts as the search index holds them: ASCII letters folded
// (SQLite's own lower() folds nothing else, as its LIKE ignores the case of
// nothing else), cut at a NUL as LIKE reads them, and blobs left out, which
// LIKE never matches in the builds that take this path.
constexpr std::string_view FOLD = "lower(CASE WHEN typeof({0}) = 'blob' THEN NULL "
                                  "WHEN instr({0}, char(0)) > 0 THEN substr({0}, 1, instr({0}, char(0)) - 1) "
                                  "ELSE {0} END)";

std::string folded(std::string_view column) { return fmt::format(fmt::runtime(FOLD), column); }

std::string search_values(std::string_view row) {
  auto col = [&](std::string_view c) { return folded(fmt::format("{}.{}", row, c)); };
  // The tab as one upper-case trigram: no folded text can contain it, so the
  // search phrase needs no column filter and the tab filter is one token.
  return fmt::format("{0}.id, {1}, {2}, {3}, upper(substr({0}.history_tab, 1, 3))", row, col("file_name"), col("map_name"),
                     col("player_hero"));
}

// The search index and the triggers that keep it equal to the listed rows.
std::string search_index_script() {
  return fmt::format(
      "CREATE VIRTUAL TABLE history_search USING fts5(file_name, map_name, player_hero, tab, "
      "tokenize = 'trigram case_sensitive 1');\n"
      "CREATE TRIGGER replays_search_insert AFTER INSERT ON replays WHEN NEW.listed = 1 BEGIN\n"
      "  INSERT INTO history_search (rowid, file_name, map_name, player_hero, tab) VALUES ({0});\n"
      "END;\n"
      "CREATE TRIGGER replays_search_delete AFTER DELETE ON replays WHEN OLD.listed = 1 BEGIN\n"
      "  DELETE FROM history_search WHERE rowid = OLD.id;\n"
      "END;\n"
      "CREATE TRIGGER replays_search_update AFTER UPDATE OF id, file_name, map_name, player_hero, status, listed "
      "ON replays\n"
      "  WHEN (OLD.listed = 1 OR NEW.listed = 1) AND (OLD.id IS NOT NEW.id OR OLD.listed IS NOT NEW.listed "
      "OR OLD.history_tab IS NOT NEW.history_tab OR OLD.file_name IS NOT NEW.file_name "
      "OR OLD.map_name IS NOT NEW.map_name OR OLD.player_hero IS NOT NEW.player_hero) BEGIN\n"
      "  DELETE FROM history_search WHERE rowid = OLD.id;\n"
      "  INSERT INTO history_search (rowid, file_name, map_name, player_hero, tab) SELECT {1} WHERE NEW.listed = 1;\n"
      "END;\n"
      "INSERT INTO history_search (rowid, file_name, map_name, player_hero, tab) "
      "SELECT {2} FROM replays WHERE listed = 1;\n",
      search_values("NEW"), search_values("NEW"), search_values("replays"));
}

constexpr std::array<std::string_view, 4> SEARCH_OBJECTS = {"history_search", "replays_search_insert",
                                                            "replays_search_delete", "replays_search_update"};

// Every trigger the schema puts on the history's tables: they keep the
// counters and the search index, which a bulk clear empties itself.
constexpr std::array<std::string_view, 6> HISTORY_TRIGGERS = {
    "replays_count_insert",  "replays_count_delete",  "replays_count_update",
    "replays_search_insert", "replays_search_delete", "replays_search_update"};

bool trigram_search_available(Db& db) {
  if (!db.exec("CREATE VIRTUAL TABLE temp.search_probe USING fts5(x, tokenize = 'trigram case_sensitive 1')"))
    return false;
  (void)db.exec("DROP TABLE temp.search_probe");
  return true;
}

std::int64_t search_objects_present(Db& db) {
  std::string names;
  for (auto n : SEARCH_OBJECTS) names += fmt::format("{}'{}'", names.empty() ? "" : ",", n);
  auto n = query_count(db, fmt::format("SELECT COUNT(*) FROM sqlite_master WHERE name IN ({})", names));
  return n ? *n : -1;
}

// A table whose foreign keys lead into the history's tables.
struct HistoryReference {
  std::string table;
  bool own = false;  // the file identities' key to their rows, which the clear empties too
};

SqlResult<std::vector<HistoryReference>> history_references(Db& db) {
  auto stmt = db.prepare(
      "SELECT m.name, MAX(lower(m.name) = 'known_files' AND lower(f.\"table\") = 'replays') AND COUNT(*) = 1 "
      "FROM sqlite_master m, pragma_foreign_key_list(m.name) f "
      "WHERE m.type = 'table' AND lower(f.\"table\") IN ('replays', 'known_files') GROUP BY m.name");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<HistoryReference> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return out;
    auto table = stmt->get_text(0);
    if (!table) return std::unexpected(table.error());
    auto own = stmt->get_i64(1);
    if (!own) return std::unexpected(own.error());
    out.push_back({std::move(*table), *own != 0});
  }
}

}  // namespace

SqlResult<std::optional<std::string>> bulk_clear_script(Db& db) {
  using R = std::optional<std::string>;
  {
    // A trigger keeps its table's name as its text wrote it, while SQLite
    // finds the table without regard to case: `ON Replays` acts on the
    // history too. Its own name is matched exactly: ours are written in
    // lower case, and taking a stranger for ours would skip what it does.
    auto triggers = db.prepare(
        "SELECT name FROM sqlite_master WHERE type = 'trigger' AND lower(tbl_name) IN ('replays', 'known_files') "
        "UNION ALL SELECT name FROM sqlite_temp_master WHERE type = 'trigger' "
        "AND lower(tbl_name) IN ('replays', 'known_files')");
    if (!triggers) return std::unexpected(triggers.error());
    for (;;) {
      auto row = triggers->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      auto name = triggers->get_text(0);
      if (!name) return std::unexpected(name.error());
      if (std::find(HISTORY_TRIGGERS.begin(), HISTORY_TRIGGERS.end(), *name) == HISTORY_TRIGGERS.end())
        return R{};
    }
  }
  // With foreign keys off, another table's keys into the history would not
  // act at all: its cascading rows would stay and meet the new rows that
  // reuse the ids, and a refusing key would be ignored.
  auto references = history_references(db);
  if (!references) return std::unexpected(references.error());
  for (const auto& r : *references)
    if (!r.own) return R{};
  std::string script(ROW_BY_ROW_CLEAR);
  auto counters = query_count(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'history_counts'");
  if (!counters) return std::unexpected(counters.error());
  if (*counters != 0) script += " DELETE FROM history_counts;";
  // The search index cannot be emptied at once in place; it is made anew
  // from its own definition, as it stands in this file.
  auto index = db.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = 'history_search'");
  if (!index) return std::unexpected(index.error());
  auto row = index->step();
  if (!row) return std::unexpected(row.error());
  if (*row) {
    auto sql = index->get_text(0);
    if (!sql) return std::unexpected(sql.error());
    script += fmt::format(" DROP TABLE history_search; {};", *sql);
  }
  return R{std::move(script)};
}

SqlResult<std::optional<std::string>> dangling_history_reference(Db& db) {
  using R = std::optional<std::string>;
  auto references = history_references(db);
  if (!references) return std::unexpected(references.error());
  for (const auto& r : *references) {
    auto check = db.prepare("SELECT parent FROM pragma_foreign_key_check(?1) LIMIT 1");
    if (!check) return std::unexpected(check.error());
    if (auto b = check->bind(1, r.table); !b) return std::unexpected(b.error());
    auto row = check->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) continue;
    auto parent = check->get_text(0);
    if (!parent) return std::unexpected(parent.error());
    return R{fmt::format("rows of `{}` would still refer to cleared rows of `{}`", r.table, *parent)};
  }
  return R{};
}

bool has_search_index(Db& db) { return search_objects_present(db) == static_cast<std::int64_t>(SEARCH_OBJECTS.size()); }

void ensure_search_index(Db& db) {
  auto present = search_objects_present(db);
  if (present < 0 || present == static_cast<std::int64_t>(SEARCH_OBJECTS.size())) return;
  if (!trigram_search_available(db)) {
    TLOG_WARN("ledger::schema", "This SQLite has no trigram full-text search; the history search scans the ledger");
    return;
  }
  std::string script = "BEGIN;\n";
  // Pieces left by someone else are replaced as a whole.
  script += "DROP TRIGGER IF EXISTS replays_search_insert;\nDROP TRIGGER IF EXISTS replays_search_delete;\n"
            "DROP TRIGGER IF EXISTS replays_search_update;\nDROP TABLE IF EXISTS history_search;\n";
  script += search_index_script();
  script += "COMMIT;";
  if (auto r = db.exec(script); !r) {
    if (db.in_transaction()) (void)db.exec("ROLLBACK");
    TLOG_WARN("ledger::schema", "Could not build the history search index: {}", sql_error_text(r.error()));
    return;
  }
  TLOG_INFO("ledger::schema", "Ledger history search index built");
}

std::expected<void, std::string> init_schema(Db& db) {
  if (auto r = db.exec(std::string(CONNECTION_PRAGMAS)); !r) return std::unexpected(sql_error_text(r.error()));
  auto version = query_count(db, "PRAGMA user_version");
  if (!version) return std::unexpected(sql_error_text(version.error()));

  // A version above ours (a newer program wrote it) is used as it is; a
  // negative one is left alone too.
  if (*version < 0) return {};
  for (std::int64_t n = *version + 1; n <= SCHEMA_VERSION; ++n) {
    std::string batch = fmt::format("BEGIN; {} PRAGMA user_version = {}; COMMIT;",
                                    MIGRATIONS[static_cast<std::size_t>(n - 1)], n);
    if (auto r = db.exec(batch); !r) {
      // Leave no half-applied script behind, even if the caller kept the connection.
      if (db.in_transaction()) (void)db.exec("ROLLBACK");
      return std::unexpected(fmt::format("ledger migration v{} failed: {}", n, sql_error_text(r.error())));
    }
    TLOG_INFO("ledger::schema", "Ledger schema migrated to v{}", n);
  }
  // The search index is derived data that not every SQLite build can hold;
  // it is added beside the versioned schema, never to a newer program's.
  if (*version <= SCHEMA_VERSION) ensure_search_index(db);
  return {};
}

}  // namespace tarvex::ledger::schema
