/*
 * Checks the ledger's history pages, statistics and request reading on a ledger from LedgerTest.
 * Rows go in either by raw SQL through put or exec, shaped as older program versions may have left
 * them, or through record_one and record_batch. They are then read back through history_page,
 * stats and the JSON readers. The cases cover literal search over the file, map and hero names,
 * the status group behind each tab, newest-first order with the id breaking ties, clamped windows
 * and totals that count every listed row. ScopedTz pins the zone for the tests that depend on the
 * local day.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "ledger_fixture.h"

namespace tarvex::ledger::test {
namespace {

using O = std::optional<std::string>;

// Sets TZ for its scope and calls tzset so the C library rereads it; the destructor restores the
// earlier value, or removes TZ if there was none, so one case's zone never reaches the next.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The value is copied at once because setenv may overwrite the string getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  // Empty when TZ was unset at construction, which tells the destructor to unset it rather than
  // set it.
  std::optional<std::string> old_;
};

class HistoryTest : public LedgerTest {
 protected:
  // Inserts a listed row as any program version may have left it.
  void put(const std::string& name, const std::string& status = "success", O map = std::nullopt,
           std::string updated = "2024-05-01T10:00:00.000Z", O hero = std::nullopt, int listed = 1) {
    // ?1 fills both uid and file_hash with "id-" plus the name, while the bare name becomes
    // file_name, which is what names() and the expected lists compare; listed 0 hides the row from
    // every tab and statistic.
    ledger->with_connection([&](Db& db) {
      auto s = db.prepare(
          "INSERT INTO replays (uid, file_hash, file_name, status, map_name, updated_at, player_hero, listed) "
          "VALUES (?1, ?1, ?2, ?3, ?4, ?5, ?6, ?7)");
      ASSERT_TRUE(s->bind_all("id-" + name, name, status, map, updated, hero, std::int64_t{listed}).has_value());
      ASSERT_TRUE(s->execute().has_value());
    });
  }
  // Collects file names in page order; a failed request is reported and yields an empty list, so
  // the following comparison fails too.
  std::vector<std::string> names(const HistoryQuery& q) {
    auto page = ledger->history_page(q);
    EXPECT_TRUE(page.has_value()) << page.error();
    std::vector<std::string> out;
    if (page)
      for (const auto& item : page->items) out.push_back(item.file_name);
    return out;
  }
  // A limit of 100 fits every row of these small fixtures on one page; left at the default 0, only
  // one row would come back.
  static HistoryQuery search(std::string text) {
    HistoryQuery q;
    q.search = std::move(text);
    q.limit = 100;
    return q;
  }
};

// LIKE's own characters must match only themselves: "50%" must not find "500 games", "a_b" must
// not find "axb", "\\" must not find "backXslash", and a lone "%" finds only the one name holding
// it; searches are trimmed and case-blind.
TEST_F(HistoryTest, SearchTextIsMatchedLiterally) {
  put("50% off.StormReplay");
  put("500 games.StormReplay");
  put("a_b.StormReplay");
  put("axb.StormReplay");
  put("back\\slash.StormReplay");
  put("backXslash.StormReplay");
  put("x.StormReplay", "success", "Cursed Hollow");
  put("y.StormReplay", "success", "Verfluchtes Tal");
  put("z.StormReplay", "success", std::nullopt, "2024-05-01T10:00:00.000Z", "Li-Ming");
  struct Case {
    std::string search;
    std::vector<std::string> found;
  };
  const Case cases[] = {
      {"50%", {"50% off.StormReplay"}},
      {"a_b", {"a_b.StormReplay"}},
      {"\\", {"back\\slash.StormReplay"}},
      {"k\\s", {"back\\slash.StormReplay"}},
      {"cursed", {"x.StormReplay"}},
      {"  VERFLUCHTES ", {"y.StormReplay"}},  // the stored name, whatever the page shows
      {"li-m", {"z.StormReplay"}},
      {"%", {"50% off.StormReplay"}},
      {"nothing like it", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(search(c.search)), c.found) << c.search;

  // A blank search is no search.
  EXPECT_EQ(names(search("   ")).size(), 9u);
  // The page shows the map as "Cursed Hollow", yet the search matched the stored text "Verfluchtes
  // Tal", just as "cursed" above did not find this row.
  auto page = ledger->history_page(search("verfluchtes")).value();
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0].map_name, "Cursed Hollow");
}

// 501 rows make one more than the largest page, so a limit of 1000 is cut to 500 while total stays
// 501 in every case.
TEST_F(HistoryTest, LimitsAndOffsetsAreClampedButTheTotalIsNot) {
  std::vector<std::pair<LedgerRecord, std::optional<KnownFileKey>>> items;
  for (int i = 0; i < 501; ++i) {
    LedgerRecord r = record(fmt::format("h{:03}", i), st::success());
    r.file_name = fmt::format("f{:03}", i);
    // Each row is recorded 1 ms after the previous one, so order is strict and f500 is the newest,
    // f000 the oldest.
    r.recorded_at = Instant::from_unix_ms(1'700'000'000'000 + i);
    items.emplace_back(std::move(r), std::nullopt);
  }
  ASSERT_TRUE(ledger->record_batch(items).has_value());
  struct Case {
    std::uint32_t offset, limit;
    std::size_t size;
    O first;
  };
  // Worked windows: limit 0 becomes 1 and 1000 becomes 500; offset 3 with limit 2 starts at f497;
  // offset 500 leaves only f000; offsets at or past 501, even 4000000000, give an empty page, not
  // an error.
  const Case cases[] = {
      {0, 0, 1, "f500"},  {0, 1, 1, "f500"},  {0, 20, 20, "f500"},        {0, 1000, 500, "f500"},
      {3, 2, 2, "f497"},  {500, 10, 1, "f000"}, {501, 10, 0, std::nullopt}, {4000000000u, 5, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    HistoryQuery q;
    q.offset = c.offset;
    q.limit = c.limit;
    auto page = ledger->history_page(q);
    ASSERT_TRUE(page.has_value()) << page.error();
    EXPECT_EQ(page->total, 501u);
    EXPECT_EQ(page->items.size(), c.size) << c.offset << "/" << c.limit;
    EXPECT_EQ(page->items.empty() ? O() : O(page->items.front().file_name), c.first) << c.offset << "/" << c.limit;
  }
}

TEST_F(HistoryTest, TabsSelectTheirStatusesAndSkipUnlistedRows) {
  // UTC pins the local midnight that the "today" statistic counts from.
  ScopedTz tz("UTC0");
  // Each status is also the row's file name, so the shown lists read as statuses.
  for (const char* s : {"queued", "success", "duplicate", "skipped", "rejected", "forbidden", "rate_limited",
                        "unauthorized", "error", "unreadable", "in_flight"})
    put(s, s);
  put("hidden", "success", std::nullopt, "2024-05-01T10:00:00.000Z", std::nullopt, 0);
  struct Case {
    HistoryTab tab;
    std::vector<std::string> shown;  // newest first: the later insert wins equal times
  };
  const Case cases[] = {
      {HistoryTab::Success, {"success", "queued"}},
      {HistoryTab::Duplicate, {"duplicate"}},
      {HistoryTab::Skipped, {"skipped"}},
      {HistoryTab::Failed, {"unreadable", "error", "unauthorized", "rate_limited", "forbidden", "rejected"}},
  };
  for (const auto& c : cases) {
    HistoryQuery q;
    q.tab = c.tab;
    q.limit = 100;
    EXPECT_EQ(names(q), c.shown);
  }
  HistoryQuery all;
  all.limit = 100;
  EXPECT_EQ(ledger->history_page(all).value().total, 11u);
  auto stats = ledger->stats().value();
  // Worked split of the 11 listed rows: 2 successful (queued and success), 6 failed, 1 duplicate,
  // 1 skipped; in_flight counts only in the total, and both successful rows count as today.
  EXPECT_EQ(stats, (UploadStats{11, 2, 6, 1, 1, 2})) << "in_flight is in none of the four groups";
}

TEST_F(HistoryTest, RowsAreNewestFirstWithTheHigherIdWinningATie) {
  put("old", "success", std::nullopt, "2024-04-01T00:00:00.000Z");
  put("tie-1", "success", std::nullopt, "2024-05-01T00:00:00.000Z");
  put("tie-2", "success", std::nullopt, "2024-05-01T00:00:00.000Z");
  put("new", "success", std::nullopt, "2024-06-01T00:00:00.000Z");
  // tie-2 was inserted later, so its higher id puts it ahead of tie-1 at the same time.
  EXPECT_EQ(names(search("")), (std::vector<std::string>{"new", "tie-2", "tie-1", "old"}));
}

TEST_F(HistoryTest, StoredRowsBecomeTheFrontEndsRecords) {
  exec(*ledger,
       "INSERT INTO replays (uid, file_hash, fingerprint, file_name, status, skip_reason, message, map_name, game_type, "
       "major_patch, batch_mode, updated_at, game_length_secs, player_hero, player_winner) VALUES "
       "('u1', 'h1', 'fp1', 'full', 'skipped', 'no_winner', 'x', ' cursed hollow ', 'Storm League', '2.55', 1, "
       "'2024-05-01T10:00:00.123Z', 1200, ' Valla ', 2),"
       "('u2', NULL, 'fp2', 'type-only', 'weird', NULL, 'kept', '  ', 'ARAM', NULL, 0, '2024-05-01T09:00:00+02:00', 0, "
       "'   ', 0),"
       "('u3', 'h3', NULL, 'patch-only', 'success', NULL, NULL, NULL, NULL, '2.55', 0, 'yesterday', -5, NULL, NULL)");
  // Order follows updated_at as text: "yesterday" sorts above any "2024..." value, and
  // "...10:00:00.123Z" above "...09:00:00+02:00", giving patch-only, full, type-only.
  auto page = ledger->history_page(search("")).value();
  ASSERT_EQ(page.items.size(), 3u);

  // Trimming and naming: " cursed hollow " becomes "Cursed Hollow", " Valla " becomes "Valla", a
  // stored winner of 2 reads as true, and type plus patch form "Storm League (2.55)".
  const UploadResult& full = page.items[1];
  EXPECT_EQ(full.id, "u1");
  EXPECT_EQ(full.file_hash, "h1");
  EXPECT_EQ(full.fingerprint, "fp1");
  EXPECT_EQ(full.tarvex_status, st::skipped(SkipReason::NoWinner));
  EXPECT_EQ(full.map_name, "Cursed Hollow");
  EXPECT_EQ(full.game_result, "Storm League (2.55)");
  EXPECT_EQ(full.game_length_secs, 1200u);
  EXPECT_EQ(full.player_hero, "Valla");
  EXPECT_EQ(full.player_winner, true);
  EXPECT_EQ(full.uploaded_at.to_rfc3339_millis(), "2024-05-01T10:00:00.123Z");
  EXPECT_TRUE(full.batch_mode);

  // An unreadable time shows the time of the request (and sorts as its text does).
  const UploadResult& patch_only = page.items[0];
  EXPECT_EQ(patch_only.file_name, "patch-only");
  EXPECT_EQ(patch_only.game_result, std::nullopt);
  EXPECT_EQ(patch_only.game_length_secs, std::nullopt);
  EXPECT_EQ(patch_only.tarvex_status, st::success(""));
  EXPECT_EQ(patch_only.uploaded_at, *env.now);

  // Only non-empty text is trimmed away: the blank map "  " stays as stored while the blank hero
  // becomes absent; a NULL hash reads as "", the unknown status 'weird' as an error carrying its
  // message, length 0 as absent, and the +02:00 time as 07:00 UTC.
  const UploadResult& type_only = page.items[2];
  EXPECT_EQ(type_only.file_hash, "");
  EXPECT_EQ(type_only.tarvex_status, st::error("kept"));
  EXPECT_EQ(type_only.map_name, "  ");
  EXPECT_EQ(type_only.game_result, "ARAM");
  EXPECT_EQ(type_only.game_length_secs, std::nullopt);
  EXPECT_EQ(type_only.player_hero, std::nullopt);
  EXPECT_EQ(type_only.player_winner, false);
  EXPECT_EQ(type_only.uploaded_at.to_rfc3339_millis(), "2024-05-01T07:00:00.000Z");

  // Absent fields such as game length and hero are left out of the JSON, and a time with no
  // milliseconds is written without them.
  EXPECT_EQ(json::write(to_json(HistoryPage{{page.items[2]}, 3})),
            R"({"items":[{"id":"u2","file_name":"type-only","file_hash":"","fingerprint":"fp2",)"
            R"("tarvex_status":{"type":"Error","message":"kept"},"map_name":"  ","game_result":"ARAM",)"
            R"("player_winner":false,"uploaded_at":"2024-05-01T07:00:00Z","batch_mode":false}],"total":3})");
}

TEST_F(HistoryTest, AnUnreadableRowIsLeftOutButCounted) {
  put("good");
  // batch_mode 'yes' makes the row unreadable; it is newer than "good" yet missing from the items,
  // while the total still counts it.
  exec(*ledger, "INSERT INTO replays (uid, file_hash, file_name, status, batch_mode, updated_at) "
                "VALUES ('u', 'bad', 'bad', 'success', 'yes', '2024-05-02T00:00:00.000Z')");
  auto page = ledger->history_page(search("")).value();
  EXPECT_EQ(page.total, 2u);
  ASSERT_EQ(page.items.size(), 1u);
  EXPECT_EQ(page.items[0].file_name, "good");
}

// Missing fields take their defaults (tab all, offset 0, limit 20), unknown keys are ignored, a
// null search is no search, tab names are lowercase only, and wrong types fail with these
// messages.
TEST(HistoryQueryJson, ReadsTheRequestWithItsDefaults) {
  struct Case {
    std::string json;
    std::optional<HistoryQuery> expected;
    std::string error;
  };
  auto q = [](HistoryTab tab, O search, std::uint32_t offset, std::uint32_t limit) {
    return HistoryQuery{tab, std::move(search), offset, limit};
  };
  const Case cases[] = {
      {R"({})", q(HistoryTab::All, std::nullopt, 0, 20), ""},
      {R"({"tab":"failed","search":"x","offset":40,"limit":10,"extra":[1]})", q(HistoryTab::Failed, "x", 40, 10), ""},
      {R"({"search":null})", q(HistoryTab::All, std::nullopt, 0, 20), ""},
      {R"({"tab":"Failed"})", std::nullopt,
       "unknown variant `Failed`, expected one of `all`, `success`, `duplicate`, `skipped`, `failed`"},
      {R"({"limit":-1})", std::nullopt, "invalid value: integer `-1`, expected u32"},
      {R"({"limit":2.5})", std::nullopt, "invalid type: floating point `2.5`, expected u32"},
      {R"({"search":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = json::parse(c.json);
    ASSERT_TRUE(v.has_value());
    auto r = HistoryQuery::from_json(*v);
    if (c.expected) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      EXPECT_EQ(r->tab, c.expected->tab);
      EXPECT_EQ(r->search, c.expected->search);
      EXPECT_EQ(r->offset, c.expected->offset);
      EXPECT_EQ(r->limit, c.expected->limit);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // A default-built HistoryQuery differs from the JSON default: its limit is 0, not 20.
  EXPECT_EQ(HistoryQuery{}.limit, 0u) << "no request at all asks for the smallest page";
}

// ---------------------------------------------------------------------------
// Statistics and the local day

TEST_F(HistoryTest, TodayCountsSuccessesSinceLocalMidnight) {
  struct Case {
    const char* tz;
    std::string now;
    std::string day_start;  // UTC
  };
  const Case cases[] = {
      {"UTC0", "2024-05-01T12:00:00.000Z", "2024-05-01T00:00:00.000Z"},
      // New York in summer: 08:00 local, the day began at 04:00 UTC.
      {"EST5EDT,M3.2.0,M11.1.0", "2024-06-10T12:00:00.000Z", "2024-06-10T04:00:00.000Z"},
      // Ahead of UTC: local 2024-06-11 has already begun.
      {"JST-9", "2024-06-10T20:00:00.000Z", "2024-06-10T15:00:00.000Z"},
      // Clocks go from 00:00 to 01:00: the day begins at the jump.
      {"CST5CDT,M3.2.0/0,M11.1.0/1", "2024-03-10T15:00:00.000Z", "2024-03-10T05:00:00.000Z"},
      // Clocks go from 01:00 back to 00:00: midnight happens twice, the earlier counts.
      {"XST3XDT,M3.2.0/0,M11.1.0/1", "2024-11-03T12:00:00.000Z", "2024-11-03T02:00:00.000Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTz tz(c.tz);
    // Each zone starts from an empty ledger so rows from earlier cases don't change the counts.
    ASSERT_TRUE(ledger->clear_all().has_value());
    *env.now = at(c.now);
    Instant start = at(c.day_start);
    EXPECT_EQ(local_day_start(*env.now), start);

    auto put_success = [&](const std::string& hash, Instant when, const UploadStatus& s) {
      LedgerRecord r = record(hash, s);
      r.recorded_at = when;
      ASSERT_TRUE(ledger->record_one(r, std::nullopt).has_value());
    };
    // The row 1 ms before the day start is not today, the row exactly at the start is; so {4, 3,
    // 1, 0, 0, 2} reads: 4 rows, 3 successful including queued, 1 failed, and 2 of them today (at
    // and queued).
    put_success("before", Instant::from_unix_ms(start.unix_ms() - 1), st::success());
    put_success("at", start, st::success());
    put_success("queued", Instant::from_unix_ms(start.unix_ms() + 60'000), st::queued("q"));
    put_success("failed", Instant::from_unix_ms(start.unix_ms() + 60'000), st::error("e"));
    EXPECT_EQ(ledger->stats().value(), (UploadStats{4, 3, 1, 0, 0, 2}));
  }
}

// An empty ledger gives all-zero statistics; the JSON lists the six counts under these names in
// this order.
TEST_F(HistoryTest, StatisticsOfAnEmptyLedgerAreZero) {
  EXPECT_EQ(ledger->stats().value(), (UploadStats{}));
  EXPECT_EQ(json::write(to_json(UploadStats{6, 1, 2, 3, 4, 5})),
            R"({"total":6,"successful":1,"failed":2,"duplicates":3,"skipped":4,"today":5})");
}

}  // namespace
}  // namespace tarvex::ledger::test
