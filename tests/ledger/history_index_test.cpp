// The history pages and statistics are served by per-tab indexes, trigger-
// kept counters and a trigram search index. These tests hold them to the
// plain statements over the whole table (status sets, an escaped LIKE, one
// COUNT): on a varied fixture, for a ledger migrated from an older file and
// one filled after opening, before and after the rows change under them.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ledger/schema.h"
#include "ledger_fixture.h"
#include "unicode.h"

namespace tarvex::ledger::test {
namespace {

// Rows as any program version, an import or a foreign tool may have left
// them: every stored status and some odd ones, unlisted rows, case and
// accents, LIKE's own characters, a NUL inside a text, a blob, a number,
// bytes that are not UTF-8, equal times, an unreadable row; and a bulk whose
// matches of "old match" are all older than a long run of other rows.
constexpr std::string_view FIXTURE = R"sql(
INSERT INTO replays (uid, file_hash, file_name, status, skip_reason, map_name, player_hero, updated_at, listed, batch_mode) VALUES
 ('u01', 'h01', 'Cursed Hollow 2024.StormReplay', 'success', NULL, 'Cursed Hollow', NULL, '2024-05-01T10:00:00.000Z', 1, 0),
 ('u02', 'h02', 'cursed hollow lower.StormReplay', 'error', NULL, NULL, 'Jaina', '2024-05-01T10:00:01.000Z', 1, 0),
 ('u03', 'h03', 'CURSED UPPER.StormReplay', 'duplicate', NULL, 'Verfluchtes Tal', 'JAINA', '2024-05-01T10:00:02.000Z', 1, 0),
 ('u04', 'h04', 'Verfluchtes Tal.StormReplay', 'skipped', 'brawl', 'Verfluchtes Tal', NULL, '2024-05-01T10:00:03.000Z', 1, 0),
 ('u05', 'h05', 'Élan Éé.StormReplay', 'queued', NULL, NULL, 'Lúcio', '2024-05-01T10:00:04.000Z', 1, 0),
 ('u06', 'h06', 'élan lower.StormReplay', 'rejected', NULL, NULL, 'lúcio', '2024-05-01T10:00:05.000Z', 1, 0),
 ('u07', 'h07', 'Straße.StormReplay', 'forbidden', NULL, 'STRASSE', NULL, '2024-05-01T10:00:06.000Z', 1, 0),
 ('u08', 'h08', '50% off.StormReplay', 'rate_limited', NULL, NULL, NULL, '2024-05-01T10:00:07.000Z', 1, 0),
 ('u09', 'h09', '500 games.StormReplay', 'unauthorized', NULL, NULL, NULL, '2024-05-01T10:00:08.000Z', 1, 0),
 ('u10', 'h10', 'a_b.StormReplay', 'unreadable', NULL, NULL, NULL, '2024-05-01T10:00:09.000Z', 1, 0),
 ('u11', 'h11', 'axb.StormReplay', 'success', NULL, NULL, NULL, '2024-05-01T10:00:10.000Z', 1, 0),
 ('u12', 'h12', 'back\slash.StormReplay', 'success', NULL, NULL, NULL, '2024-05-01T10:00:11.000Z', 1, 0),
 ('u13', 'h13', 'say "hi".StormReplay', 'success', NULL, NULL, '  ', '2024-05-01T10:00:12.000Z', 1, 0),
 ('u14', 'h14', 'nul' || char(0) || 'hidden cursed', 'success', NULL, NULL, NULL, '2024-05-01T10:00:13.000Z', 1, 0),
 ('u15', 'h15', CAST('cursed blob' AS BLOB), 'success', NULL, NULL, NULL, '2024-05-01T10:00:14.000Z', 1, 0),
 ('u16', 'h16', 'int map.StormReplay', 'success', NULL, 12345, NULL, '2024-05-01T10:00:15.000Z', 1, 0),
 ('u17', 'h17', CAST(X'6375C3A9FF7273652E726570' AS TEXT), 'success', NULL, NULL, NULL, '2024-05-01T10:00:16.000Z', 1, 0),
 ('u18', 'h18', CAST(X'E082806162632E726570' AS TEXT), 'error', NULL, NULL, NULL, '2024-05-01T10:00:17.000Z', 1, 0),
 ('u19', 'h19', 'x' || char(128) || 'abc.rep', 'success', NULL, NULL, NULL, '2024-05-01T10:00:18.000Z', 1, 0),
 ('u20', 'h20', 'in flight cursed', 'in_flight', NULL, NULL, NULL, '2024-05-01T10:00:19.000Z', 1, 0),
 ('u21', 'h21', 'upper status cursed', 'SUCCESS', NULL, NULL, NULL, '2024-05-01T10:00:20.000Z', 1, 0),
 ('u22', 'h22', 'weird status', 'weird', NULL, 'Cursed Hollow', NULL, '2024-05-01T10:00:21.000Z', 1, 0),
 ('u23', 'h23', 'unlisted cursed', 'success', NULL, NULL, NULL, '2024-05-01T10:00:22.000Z', 0, 0),
 ('u24', 'h24', 'listed two cursed', 'success', NULL, NULL, NULL, '2024-05-01T10:00:23.000Z', 2, 0),
 ('u25', 'h25', 'Tie A cursed', 'success', NULL, NULL, NULL, '2024-05-01T11:00:00.000Z', 1, 0),
 ('u26', 'h26', 'Tie B cursed', 'error', NULL, NULL, NULL, '2024-05-01T11:00:00.000Z', 1, 0),
 ('u27', 'h27', 'no date cursed', 'success', NULL, NULL, NULL, 'not a date', 1, 0),
 ('u28', 'h28', 'bad batch cursed', 'success', NULL, NULL, NULL, '2024-05-01T12:00:00.000Z', 1, 'x'),
 ('u29', 'h29', 'success story fail', 'duplicate', NULL, 'SUC FAI', NULL, '2024-05-01T12:00:01.000Z', 1, 0),
 ('u30', 'h30', 'replacement ' || char(65533) || ' char', 'skipped', 'no_winner', NULL, NULL, '2024-05-01T12:00:02.000Z', 1, 0),
 ('u31', 'h31', 'today cursed', 'success', NULL, NULL, NULL, '2024-05-01T12:30:00.000Z', 1, 0),
 ('u32', 'h32', 'yesterday cursed', 'queued', NULL, NULL, NULL, '2024-04-30T23:59:59.999Z', 1, 0);
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < 1700)
INSERT INTO replays (uid, file_hash, file_name, status, map_name, player_hero, updated_at, listed)
SELECT 'bulk-' || i, 'bulk-hash-' || i,
  'Bulk ' || i || CASE WHEN i < 350 THEN ' old match' ELSE '' END || '.StormReplay',
  CASE i % 7 WHEN 0 THEN 'error' WHEN 1 THEN 'duplicate' WHEN 2 THEN 'skipped' WHEN 3 THEN 'queued'
             WHEN 4 THEN 'forbidden' ELSE 'success' END,
  CASE i % 3 WHEN 0 THEN 'Sky Temple' WHEN 1 THEN NULL ELSE 'Cursed Hollow' END,
  CASE i % 4 WHEN 0 THEN 'Valla' ELSE NULL END,
  CASE WHEN i < 350 THEN printf('2020-%02d-%02dT00:00:00.000Z', 1 + (i * 5) % 12, 1 + (i * 3) % 28)
       ELSE printf('2023-%02d-%02dT00:00:00.000Z', 1 + (i * 7) % 12, 1 + (i * 11) % 28) END,
  CASE WHEN i % 13 = 0 THEN 0 ELSE 1 END
FROM n;
)sql";

// Changes that every trigger must follow: status moves between tabs, the
// listed flag flips, texts change case or content, a row changes its id,
// rows are deleted.
constexpr std::string_view CHANGES = R"sql(
UPDATE replays SET status = 'success' WHERE uid IN ('u02', 'u06', 'bulk-7', 'bulk-14');
UPDATE replays SET status = 'error' WHERE uid IN ('u01', 'bulk-5');
UPDATE replays SET listed = 1 - listed WHERE id % 5 = 0;
UPDATE replays SET file_name = upper(file_name) WHERE uid IN ('u11', 'bulk-20', 'bulk-21');
UPDATE replays SET map_name = 'Towers of Doom', player_hero = 'Zeratul' WHERE uid IN ('u03', 'bulk-30');
UPDATE replays SET file_name = file_name WHERE uid = 'u12';
UPDATE replays SET id = id + 100000 WHERE uid = 'u25';
DELETE FROM replays WHERE uid IN ('u04', 'bulk-40', 'bulk-41');
)sql";

struct Expected {
  std::uint32_t total = 0;
  std::vector<std::string> uids;
};

std::string plain_tab_condition(HistoryTab tab) {
  switch (tab) {
    case HistoryTab::All: return "";
    case HistoryTab::Success: return " AND status IN ('queued','success')";
    case HistoryTab::Duplicate: return " AND status = 'duplicate'";
    case HistoryTab::Skipped: return " AND status = 'skipped'";
    case HistoryTab::Failed:
      return " AND status IN ('rejected','forbidden','rate_limited','unauthorized','error','unreadable')";
  }
  return "";
}

// The page as the plain statements give it.
Expected plain_page(Ledger& ledger, const HistoryQuery& q) {
  std::optional<std::string> pattern;
  if (q.search) {
    std::string text = unicode::trim(*q.search);
    if (!text.empty()) {
      std::string escaped;
      for (char c : text) {
        if (c == '\\' || c == '%' || c == '_') escaped.push_back('\\');
        escaped.push_back(c);
      }
      pattern = "%" + escaped + "%";
    }
  }
  std::string condition = "listed = 1" + plain_tab_condition(q.tab) +
                          " AND (?1 IS NULL OR file_name LIKE ?1 ESCAPE '\\' OR map_name LIKE ?1 ESCAPE '\\' "
                          "OR player_hero LIKE ?1 ESCAPE '\\')";
  return ledger.with_connection([&](Db& db) {
    Expected out;
    auto count = db.prepare("SELECT COUNT(*) FROM replays NOT INDEXED WHERE " + condition);
    EXPECT_TRUE(count && count->bind(1, pattern) && count->step().value_or(false));
    out.total = static_cast<std::uint32_t>(count->get_i64(0).value_or(-1));
    auto page = db.prepare(fmt::format(
        "SELECT {} FROM replays NOT INDEXED WHERE {} ORDER BY updated_at DESC, id DESC LIMIT ?2 OFFSET ?3",
        HISTORY_COLUMNS, condition));
    EXPECT_TRUE(page && page->bind_all(pattern, std::int64_t{std::clamp<std::uint32_t>(q.limit, 1, 500)},
                                       std::int64_t{q.offset}));
    while (page->step().value_or(false))
      if (auto r = LedgerRecord::from_row(*page, ledger.options())) out.uids.push_back(r->uid);
    return out;
  });
}

UploadStats plain_stats(Ledger& ledger) {
  std::string boundary = local_day_start(ledger.options().clock()).to_rfc3339_millis();
  return ledger.with_connection([&](Db& db) {
    auto s = db.prepare(
        "SELECT COUNT(*), COALESCE(SUM(status IN ('queued','success')), 0), "
        "COALESCE(SUM(status IN ('rejected','forbidden','rate_limited','unauthorized','error','unreadable')), 0), "
        "COALESCE(SUM(status = 'duplicate'), 0), COALESCE(SUM(status = 'skipped'), 0), "
        "COALESCE(SUM(status IN ('queued','success') AND updated_at >= ?1), 0) FROM replays NOT INDEXED "
        "WHERE listed = 1");
    EXPECT_TRUE(s && s->bind(1, boundary) && s->step().value_or(false));
    auto v = [&](int i) { return static_cast<std::uint64_t>(s->get_i64(i).value_or(-1)); };
    return UploadStats{v(0), v(1), v(2), v(3), v(4), v(5)};
  });
}

const std::vector<std::optional<std::string>>& searches() {
  static const std::vector<std::optional<std::string>> all = {
      std::nullopt, "", "   ", "cursed", "CURSED", "  Cursed  ", "Cursed Hollow", "ursed h", "cursed hollow 2024.stormreplay",
      "cur", "cu", "c", "jaina", "JAINA", "é", "É", "élan", "ÉLAN", "lúcio", "LÚCIO", "straße", "STRASSE", "ss",
      "50%", "0% ", "a_b", "_b.", "\\", "k\\s", "\"hi\"", "say \"", "hi\"", "nul", "hidden", "blob", "12345", "234",
      "\xC3\xA9\xEF\xBF\xBDrse", "\xEF\xBF\xBDrse", "\xEF\xBF\xBD", "\xC2\x80" "abc", "suc", "SUC", "fai", "FAI", "oth",
      "success", "tie", "date", "stormreplay", "bulk", "Bulk 1", "old match", "OLD MATCH.storm", "sky temple",
      "valla", "zeratul", "towers", "no such text", std::string("with\0nul", 8), std::string(1200, 'x'),
      "\xFF\xFE bad", "rep"};
  return all;
}

class HistoryIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A file at the previous version with the rows already in it, migrated on
    // opening...
    auto file = dir.path() / "old.sqlite3";
    {
      auto db = Db::open(file.string());
      ASSERT_TRUE(db.has_value());
      for (int n = 1; n <= 3; ++n) ASSERT_TRUE(db->exec(std::string(schema::MIGRATIONS[n - 1])).has_value());
      ASSERT_TRUE(db->exec("PRAGMA user_version = 3;" + std::string(FIXTURE)).has_value());
    }
    auto migrated = Ledger::open(file, env.options());
    ASSERT_TRUE(migrated.has_value()) << migrated.error();
    // ... and a new ledger that receives the same rows afterwards.
    auto fresh = Ledger::open_in_memory(env.options());
    ASSERT_TRUE(fresh.has_value()) << fresh.error();
    exec(**fresh, std::string(FIXTURE));
    ledgers = {{"migrated", *migrated}, {"filled", *fresh}};
    for (auto& [name, l] : ledgers)
      ASSERT_TRUE(l->with_connection([](Db& db) { return schema::has_search_index(db); })) << name;
  }

  void expect_plain_results(const std::string& stage) {
    const std::pair<std::uint32_t, std::uint32_t> windows[] = {{0, 20}, {5, 3}, {1000, 20}};
    for (auto& [name, l] : ledgers) {
      SCOPED_TRACE(stage + ", " + name);
      EXPECT_EQ(l->stats().value(), plain_stats(*l));
      for (HistoryTab tab :
           {HistoryTab::All, HistoryTab::Success, HistoryTab::Duplicate, HistoryTab::Skipped, HistoryTab::Failed}) {
        for (const auto& search : searches()) {
          for (auto [offset, limit] : windows) {
            HistoryQuery q{tab, search, offset, limit};
            auto got = l->history_page(q);
            ASSERT_TRUE(got.has_value()) << got.error();
            Expected want = plain_page(*l, q);
            std::vector<std::string> uids;
            for (const auto& item : got->items) uids.push_back(item.id);
            std::string label = fmt::format("tab {} search [{}] offset {} limit {}", static_cast<int>(tab),
                                            search ? *search : "none", offset, limit);
            EXPECT_EQ(got->total, want.total) << label;
            EXPECT_EQ(uids, want.uids) << label;
          }
        }
      }
    }
  }

  TempDir dir;
  TestEnv env;
  std::vector<std::pair<std::string, std::shared_ptr<Ledger>>> ledgers;
};

TEST_F(HistoryIndexTest, PagesAndStatisticsEqualThePlainStatements) {
  *env.now = at("2024-05-01T12:45:00.000Z");
  setenv("TZ", "UTC0", 1);
  tzset();
  expect_plain_results("as stored");

  for (auto& [name, l] : ledgers) {
    exec(*l, std::string(CHANGES));
    // The ledger's own writes: a failed row rewritten as a success, new rows,
    // details added to a settled row, failed rows cleared.
    LedgerRecord fixed = record("h26", st::success("ok"), "2024-05-01T12:40:00.000Z");
    fixed.file_name = "Tie B fixed";
    ASSERT_TRUE(l->record_one(fixed, std::nullopt).has_value());
    LedgerRecord added = record("h-new", st::duplicate(), "2024-05-01T12:41:00.000Z");
    added.file_name = "new Cursed duplicate";
    added.fingerprint = "fp-new";
    ASSERT_TRUE(l->record_one(added, std::nullopt).has_value());
    LedgerRecord enriched = record("h31", st::error("late"), "2024-05-01T12:42:00.000Z");
    enriched.player_hero = "Raynor";
    ASSERT_TRUE(l->record_one(enriched, std::nullopt).has_value());
    ASSERT_TRUE(l->clear_failed().has_value());
  }
  expect_plain_results("after changes");

  for (auto& [name, l] : ledgers) ASSERT_TRUE(l->clear_all().has_value());
  expect_plain_results("after clearing");
  for (auto& [name, l] : ledgers) {
    EXPECT_EQ(value_of(*l, "SELECT COUNT(*) FROM history_search"), "0") << name;
    EXPECT_EQ(value_of(*l, "SELECT COALESCE(SUM(listed_rows), 0) FROM history_counts"), "0") << name;
  }
  unsetenv("TZ");
  tzset();
}

// What each statement the ledger ran cost: steps of full scans and sorts.
struct StatementCosts {
  struct Cost {
    std::string sql;
    int scan_steps;
    int sorts;
    int vm_steps;  // every instruction run, its triggers' included
  };
  std::vector<Cost> runs;
  static int on_profile(unsigned, void* self, void* stmt, void*) {
    auto* s = static_cast<sqlite3_stmt*>(stmt);
    static_cast<StatementCosts*>(self)->runs.push_back(
        {sqlite3_sql(s), sqlite3_stmt_status(s, SQLITE_STMTSTATUS_FULLSCAN_STEP, 1),
         sqlite3_stmt_status(s, SQLITE_STMTSTATUS_SORT, 1), sqlite3_stmt_status(s, SQLITE_STMTSTATUS_VM_STEP, 1)});
    return 0;
  }
  void watch(Ledger& l) {
    l.with_connection([&](Db& db) { sqlite3_trace_v2(db.raw(), SQLITE_TRACE_PROFILE, &StatementCosts::on_profile, this); });
  }
  static void stop(Ledger& l) {
    l.with_connection([](Db& db) { sqlite3_trace_v2(db.raw(), 0, nullptr, nullptr); });
  }
};

// Recording, the pages and the statistics touch a few rows each, not the
// whole history: a scan of the listed rows per recorded duplicate made
// filling a large ledger take minutes, and every page and statistic counted
// all rows.
TEST_F(HistoryIndexTest, RecordingPagesAndStatisticsDoNotScanTheHistory) {
  for (auto& [name, l] : ledgers) {
    SCOPED_TRACE(name);
    StatementCosts costs;
    costs.watch(*l);
    std::vector<std::pair<LedgerRecord, std::optional<KnownFileKey>>> batch;
    for (int k = 0; k < 40; ++k) {
      // Duplicates and skips of known matches, with and without a file hash.
      LedgerRecord r = record(fmt::format("scan-{}", k), k % 2 ? st::duplicate() : st::skipped(SkipReason::OldPatch));
      r.fingerprint = fmt::format("fp-{}", k % 10);
      if (k % 4 == 3) r.file_hash.reset();
      batch.emplace_back(std::move(r), KnownFileKey{fmt::format("/r/{}", k), 1, 2});
    }
    ASSERT_TRUE(l->record_batch(batch).has_value());
    for (HistoryTab tab : {HistoryTab::All, HistoryTab::Failed, HistoryTab::Success})
      for (const char* search : {"", "cursed", "Bulk 1"}) ASSERT_TRUE(l->history_page({tab, search, 0, 20}).has_value());
    ASSERT_TRUE(l->stats().has_value());
    StatementCosts::stop(*l);

    ASSERT_FALSE(costs.runs.empty());
    for (const auto& run : costs.runs) {
      EXPECT_LT(run.scan_steps, 100) << run.sql;
      // Only a handful of search matches is ever sorted.
      if (run.sql.find("history_search") == std::string::npos) {
        EXPECT_EQ(run.sorts, 0) << run.sql;
      }
    }
  }
}

// Clearing empties the rows, their file identities, the counters and the
// search index at once: deleted one by one through the triggers and the
// cascade, a large history froze the window for seconds. The ledger then
// counts, indexes and cascades the rows that come after as before, in this
// connection and in the next one to the file.
TEST_F(HistoryIndexTest, ClearingIsOneBulkStepAndTheLedgerKeepsWorking) {
  *env.now = at("2024-05-01T12:45:00.000Z");
  setenv("TZ", "UTC0", 1);
  tzset();
  std::vector<std::pair<LedgerRecord, std::optional<KnownFileKey>>> scanned;
  for (int k = 0; k < 20; ++k) {
    LedgerRecord r = record(fmt::format("file-{}", k), k % 3 ? st::success() : st::skipped(SkipReason::OldPatch));
    r.file_name = fmt::format("Scanned cursed {}.StormReplay", k);
    scanned.emplace_back(std::move(r), KnownFileKey{fmt::format("/r/{}.StormReplay", k), 100 + k, 1000 + k});
  }

  for (auto& [name, l] : ledgers) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(l->record_batch(scanned).has_value());
    const LedgerCounts before = l->counts().value();
    ASSERT_GT(before.rows, 1700);
    ASSERT_EQ(before.known_files, 20);

    const auto settings = [&] {
      return std::vector{value_of(*l, "PRAGMA foreign_keys"), value_of(*l, "PRAGMA secure_delete")};
    };
    const auto settings_before = settings();

    StatementCosts costs;
    costs.watch(*l);
    ASSERT_TRUE(l->clear_all().has_value());
    StatementCosts::stop(*l);
    int steps = 0;
    for (const auto& run : costs.runs) steps += run.vm_steps;
    EXPECT_LT(steps, before.rows) << "the rows were visited one by one";

    EXPECT_EQ(l->counts().value(), (LedgerCounts{0, 0, 0}));
    EXPECT_EQ(value_of(*l, "SELECT COUNT(*) FROM history_search"), "0");
    EXPECT_EQ(value_of(*l, "SELECT COALESCE(SUM(listed_rows), 0) FROM history_counts"), "0");
    EXPECT_EQ(l->known_file_status("/r/1.StormReplay", 101, 1001), KnownFileStatus::Unknown);
    EXPECT_EQ(settings(), settings_before) << "the connection is set up as before";
    EXPECT_EQ(value_of(*l, "PRAGMA foreign_keys"), "1");
  }
  expect_plain_results("after clearing");

  for (auto& [name, l] : ledgers) {
    SCOPED_TRACE(name);
    exec(*l, std::string(FIXTURE));
    ASSERT_TRUE(l->record_batch(scanned).has_value());
    EXPECT_EQ(l->known_file_status("/r/1.StormReplay", 101, 1001), KnownFileStatus::Settled);
    EXPECT_EQ(l->known_file_status("/r/3.StormReplay", 103, 1003), KnownFileStatus::SettledSkipped);
    // Deleting a row still takes its file identity with it.
    exec(*l, "DELETE FROM replays WHERE file_hash = 'file-1'");
    EXPECT_EQ(l->counts().value().known_files, 19);
  }
  expect_plain_results("new rows after clearing");

  auto reopened = Ledger::open(dir.path() / "old.sqlite3", env.options());
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  ASSERT_TRUE((*reopened)->with_connection([](Db& db) { return schema::has_search_index(db); }));
  ledgers = {{"reopened", *reopened}};
  expect_plain_results("reopened after clearing");
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace tarvex::ledger::test
