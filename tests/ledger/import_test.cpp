/*
 * Tests import_legacy_history, which loads three legacy JSON values (upload history rows, done
 * keys and known files) into a Ledger under a CutoffPolicy and a MatchVocabulary, and returns an
 * ImportReport or the reader's error text. ImportTest runs each import against the in-memory
 * ledger that LedgerTest opens, using the policy() and vocabulary() helpers, and checks the result
 * through raw SQL on the replays, known_files and meta tables. Tests cover the "json_import_done"
 * mark, how rows are judged, how they merge and link, and the rule that a failed run changes
 * nothing. legacy_dedupe_keys is also tested, without a ledger.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "ledger/import_json.h"
#include "ledger_fixture.h"
#include "unicode.h"

namespace tarvex::ledger::test {
namespace {

using namespace import_json;
using O = std::optional<std::string>;
using Row = std::vector<O>;

// Small stand-ins for the analysis's vocabulary, enough for these rows.
MatchVocabulary vocabulary() {
  // The four lambdas give the import just enough parsing and comparison for the rows these tests
  // write; each test case depends on their exact behaviour.
  MatchVocabulary v;
  // Uses the first '(' and the last ')'. For "Storm League (2.40)", open is 13 and close is 18, so
  // the result is {"Storm League", "2.40"}. With no pair, or a ')' before the '(', the whole
  // trimmed text is the first part and the second is empty. A part that trims to nothing becomes
  // nullopt.
  v.split_parenthesized = [](std::string_view s) -> std::pair<O, O> {
    auto open = s.find('(');
    auto close = s.rfind(')');
    auto part = [](std::string_view p) -> O {
      std::string t = unicode::trim(p);
      return t.empty() ? O() : O(t);
    };
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {part(s), {}};
    return {part(s.substr(0, open)), part(s.substr(open + 1, close - open - 1))};
  };
  auto lower = [](std::string_view s) { return unicode::to_lower(s); };
  // Case-insensitive substring match. That is why "Silver City" counts as ARAM and a row on it
  // stays a success, even when its game result says Brawl.
  v.is_aram_map = [lower](std::string_view s) {
    auto k = lower(s);
    return k.find("silver city") != std::string::npos || k.find("lost cavern") != std::string::npos;
  };
  v.is_brawl_map = [lower](std::string_view s) { return lower(s).find("pull party") != std::string::npos; };
  // Splits on dots and turns each piece into an int with atoi, so a non-numeric piece counts as 0.
  // It pads the shorter list with zeros and compares the lists lexicographically. The result is 1
  // when a is lower, 0 when equal and -1 when a is higher: "2.40" against "2.50" gives [2,40] <
  // [2,50], so 1. Because the loop runs while i <= size, "" becomes [0] and "2." becomes [2,0].
  v.compare_versions = [](std::string_view a, std::string_view b) {
    auto parts = [](std::string_view s) {
      std::vector<int> out;
      for (std::size_t i = 0; i <= s.size();) {
        auto dot = s.find('.', i);
        if (dot == std::string_view::npos) dot = s.size();
        out.push_back(std::atoi(std::string(s.substr(i, dot - i)).c_str()));
        i = dot + 1;
      }
      return out;
    };
    auto x = parts(a), y = parts(b);
    x.resize(std::max(x.size(), y.size()));
    y.resize(x.size());
    return x < y ? 1 : (x == y ? 0 : -1);
  };
  return v;
}

// Starts from the default policy and changes three fields. The version has blanks around it, and
// the tests expect "policy-v7" as stored, so the import trims it. The default minimum of "2.50"
// makes "2.40" too old.
CutoffPolicy policy(std::vector<std::string> allowed = {}, std::string min = "2.50") {
  CutoffPolicy p = CutoffPolicy::default_policy();
  p.minMajorPatch = std::move(min);
  p.allowedMajorPatches = std::move(allowed);
  p.version = " policy-v7 ";
  return p;
}

// On text that does not parse, it records a non-fatal failure and returns nullopt. The case then
// still runs, as if that input were absent.
std::optional<json::Value> js(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::optional<json::Value>(*v) : std::nullopt;
}

// One legacy history row as earlier versions wrote it.
std::string legacy_row(std::string_view hash, std::string_view status, std::string_view extra = "") {
  // Braces are doubled for fmt. The status is inserted as raw JSON, so the caller passes a quoted
  // string or an object. The optional extra fields go after a comma. The id and file name are
  // derived from the hash, and uploaded_at has two fraction digits, which the import stores as
  // milliseconds ("…05.120Z").
  return fmt::format(R"({{"id":"id-{0}","file_name":"f-{0}.StormReplay","file_hash":"{0}","tarvex_status":{1},)"
                     R"("uploaded_at":"2023-11-02T18:04:05.12Z"{2}}})",
                     hash, status, extra.empty() ? "" : "," + std::string(extra));
}

class ImportTest : public LedgerTest {
 protected:
  // Every input is optional; nullopt means the legacy store lacked that key.
  Result<ImportReport> run(std::optional<json::Value> history, std::optional<json::Value> hashes = std::nullopt,
                           std::optional<json::Value> files = std::nullopt, const CutoffPolicy& p = policy()) {
    return import_legacy_history(*ledger, std::move(history), std::move(hashes), std::move(files), p, vocabulary());
  }
  // Joins the given row texts into one JSON array and imports them as the only history value.
  Result<ImportReport> run_rows(const std::vector<std::string>& rows, const CutoffPolicy& p = policy()) {
    std::string text = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) text += (i ? "," : "") + rows[i];
    return run(js(text + "]"), std::nullopt, std::nullopt, p);
  }
  // Returns every requested column of the row with that hash, or an empty Row when there is none.
  Row replay(const std::string& hash, const std::string& columns) {
    return row_of(*ledger, "SELECT " + columns + " FROM replays WHERE file_hash = '" + hash + "'");
  }
  // One line per row of replays, known_files and meta, each in a fixed order. An empty result
  // means all three tables are empty. Two equal snapshots show that a run wrote, changed and
  // deleted nothing.
  std::string snapshot() {
    std::string all;
    ledger->with_connection([&](Db& db) {
      for (const char* sql : {"SELECT uid || '|' || status || '|' || IFNULL(file_hash, '-') FROM replays ORDER BY id",
                              "SELECT path_key || '|' || replay_id FROM known_files ORDER BY path_key",
                              "SELECT key || '|' || value FROM meta ORDER BY key"}) {
        auto s = db.prepare(sql);
        while (s->step().value()) all += s->get_text(0).value() + "\n";
      }
    });
    return all;
  }
};

TEST_F(ImportTest, ARealLookingStoreIsImportedVerifiedAndMarkedDone) {
  // Reads a whole legacy store file from the source tree. TARVEX_SOURCE_DIR must be defined for
  // the build.
  std::ifstream in(std::string(TARVEX_SOURCE_DIR) + "/tests/ledger/data/history.json");
  std::stringstream ss;
  ss << in.rdbuf();
  auto store = json::parse(ss.str());
  ASSERT_TRUE(store.has_value()) << store.error().to_string();
  // Copies one top-level key of the store, or gives nullopt when the key is absent.
  auto take = [&](const char* key) -> std::optional<json::Value> {
    const json::Value* v = store->find(key);
    return v ? std::optional<json::Value>(*v) : std::nullopt;
  };

  // The analysis's real map names and vocabulary, not the test's stand-ins.
  LedgerOptions real_names = env.options();
  // Removes the fixture's renaming table, so map names go through unchanged. The calls below pass
  // no vocabulary argument, so they use the import's own.
  real_names.display_map_name = nullptr;
  ledger = Ledger::open_in_memory(real_names).value();
  auto report = import_legacy_history(*ledger, take("upload_history"), take("uploaded_hashes"), take("known_files"),
                                      policy());
  ASSERT_TRUE(report.has_value()) << report.error();
  // The store holds three history rows that end up listed, one row without a hash, three usable
  // known files and two done keys without a row. One old-patch skip is confirmed and none is left
  // to reevaluate.
  EXPECT_EQ(fmt_debug(*report),
            "ImportReport { already_done: false, history_rows: 3, history_without_hash: 1, known_files: 3, "
            "orphan_keys: 2, skipped_old_patch_confirmed: 1, skipped_to_reevaluate: 0 }");
  // The report stored in meta is the same JSON that to_json writes for the returned report.
  EXPECT_EQ(ledger->meta_get("json_import_done").value(), "1");
  EXPECT_EQ(ledger->meta_get("json_import_report").value(), json::write(to_json(*report)));
  EXPECT_EQ(ledger->counts().value(), (LedgerCounts{3, 7, 3}));

  const std::string cursed = "9f2b6c1de0a84f37b5c2d91e6a7f0b3c4d5e6f708192a3b4c5d6e7f8091a2b3c";
  // The later Error row may not overwrite the settled success; the known
  // file's fingerprint does not replace the row's own.
  EXPECT_EQ(replay(cursed, "uid, status, message, map_name, game_type, major_patch, fingerprint, updated_at, listed"),
            (Row{"6f1c2a3e-0d4b-4c1e-9a53-0b7c9b1e2f10", "success", "Uploaded", "Cursed Hollow", "Storm League", "2.55",
                 "3b1f0c2e-6a7d-5e4f-8a9b-0c1d2e3f4a5b", "2023-11-02T18:04:05.120Z", "1"}));
  // A confirmed old-patch skip carries the trimmed policy version and batch mode, and no message.
  EXPECT_EQ(replay("00aa11bb22cc33dd44ee55ff66778899aabbccddeeff00112233445566778899",
                   "status, skip_reason, message, policy_version, batch_mode"),
            (Row{"skipped", "old_patch", std::nullopt, "policy-v7", "1"}));
  // A brawl skip gets no policy version and no major patch, but keeps the row's own time.
  EXPECT_EQ(replay(std::string(64, '1'), "status, skip_reason, policy_version, game_type, major_patch, updated_at"),
            (Row{"skipped", "brawl", std::nullopt, "Brawl", std::nullopt, "2023-10-29T12:05:00.500Z"}));
  // This hash comes only from a known file: an unlisted old-patch placeholder that takes the
  // file's name and fingerprint.
  EXPECT_EQ(replay(std::string(64, '2'), "status, skip_reason, listed, batch_mode, file_name, fingerprint"),
            (Row{"skipped", "old_patch", "0", "1", "2023-09-01 10.00.00 Alterac Pass.StormReplay",
                 "8a7b6c5d-4e3f-4a1b-9c8d-7e6f5a4b3c2d"}));
  EXPECT_EQ(replay(std::string(64, '3'), "status, listed, fingerprint"), (Row{"duplicate", "0", std::nullopt}));
  // A done key with no row becomes an unlisted duplicate placeholder that keeps the key exactly as
  // written, upper case included, with an empty file name.
  EXPECT_EQ(replay("ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789", "status, file_name, listed"),
            (Row{"duplicate", "", "0"}));
  // A fingerprint-shaped done key becomes a placeholder with that fingerprint and no file hash.
  EXPECT_EQ(row_of(*ledger, "SELECT status, file_hash FROM replays WHERE fingerprint = "
                            "'7c6b5a49-3827-4615-9f0e-d1c2b3a49586'"),
            (Row{"duplicate", std::nullopt}));
  // Placeholder rows get fresh version-4 ids.
  auto uid = value_of(*ledger, "SELECT uid FROM replays WHERE file_hash = '" + std::string(64, '3') + "'").value();
  EXPECT_EQ(uid.size(), 36u);
  // In the 8-4-4-4-12 text form, index 14 is the first character of the third group.
  EXPECT_EQ(uid[14], '4');

  // The imported files are recognised, the history shows the listed rows.
  EXPECT_EQ(ledger->known_file_status("/home/player/Games/Heroes/Accounts/1/2-Hero-1-111/Replays/Multiplayer/"
                                      "2023-11-02 18.04.05 Cursed Hollow.StormReplay",
                                      1843201, 1698941045120),
            KnownFileStatus::Settled);
  // A fingerprint alone is enough to treat a match as handled.
  EXPECT_TRUE(ledger->is_already_handled(std::nullopt, "7c6b5a49-3827-4615-9f0e-d1c2b3a49586"));
  // Only the three listed rows appear in the history, although the ledger holds more rows.
  EXPECT_EQ(ledger->history_page(HistoryQuery{HistoryTab::All, std::nullopt, 0, 50}).value().total, 3u);

  // A second run finds the mark and does nothing.
  auto before = snapshot();
  auto again = import_legacy_history(*ledger, take("upload_history"), take("uploaded_hashes"), take("known_files"),
                                     policy());
  ASSERT_TRUE(again.has_value());
  // When the mark is found, the report has every count at zero and only already_done set.
  EXPECT_EQ(*again, ImportReport{.already_done = true});
  EXPECT_EQ(snapshot(), before);
}

TEST_F(ImportTest, OnlyTheExactDoneMarkSkipsTheImport) {
  // Each pass sets the mark again before it runs. The import's own "1" from the previous pass
  // would otherwise stop this pass from running.
  for (const char* mark : {"0", "true", " 1"}) {
    ASSERT_TRUE(ledger->meta_set("json_import_done", mark).has_value());
    auto r = run(js("[" + legacy_row("h", R"("Success")") + "]"));
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_FALSE(r->already_done) << mark;
    // Importing the same hash again still reports one history row.
    EXPECT_EQ(r->history_rows, 1u);
  }
}

TEST_F(ImportTest, NothingToImportStillMarksTheImportDone) {
  auto r = run(std::nullopt);
  ASSERT_TRUE(r.has_value()) << r.error();
  // A missing history yields an all-zero report, yet the mark and the report are still written, so
  // the import does not run again.
  EXPECT_EQ(*r, ImportReport{});
  EXPECT_EQ(ledger->meta_get("json_import_done").value(), "1");
  // The stored report lists its keys in alphabetical order.
  EXPECT_EQ(ledger->meta_get("json_import_report").value(),
            R"({"already_done":false,"history_rows":0,"history_without_hash":0,"known_files":0,"orphan_keys":0,)"
            R"("skipped_old_patch_confirmed":0,"skipped_to_reevaluate":0})");
}

TEST_F(ImportTest, UnreadableValuesFailWithTheReadersTextAndWriteNothing) {
  struct Case {
    std::string name;
    std::optional<json::Value> history, hashes, files;
    std::string error;
  };
  const std::string ok_row = legacy_row("h", R"("Success")");
  // Each message starts with the name of the legacy key that failed. The rest is the reader's own
  // text.
  const Case cases[] = {
      {"history as an object", js(R"({"a":1})"), {}, {}, "upload_history: invalid type: map, expected a sequence"},
      {"row without uploaded_at",
       js(R"([{"id":"i","file_name":"f","file_hash":"h","tarvex_status":"Success"}])"),
       {},
       {},
       "upload_history: missing field `uploaded_at`"},
      {"array row of ten values",
       js(R"([["i","f","h",null,"Success",null,null,null,null,null]])"),
       {},
       {},
       "upload_history: invalid length 10, expected struct UploadResult with 12 elements"},
      {"row as a number", js("[5]"), {}, {}, "upload_history: invalid type: integer `5`, expected struct UploadResult"},
      {"status without type", js("[" + legacy_row("h", R"({"message":"x"})") + "]"), {}, {},
       "upload_history: data did not match any variant of untagged enum RawUploadStatus"},
      {"status in lower case", js("[" + legacy_row("h", R"({"type":"queued"})") + "]"), {}, {},
       "upload_history: unknown upload status type: queued"},
      {"batch_mode null", js("[" + legacy_row("h", R"("Success")", R"("batch_mode":null)") + "]"), {}, {},
       "upload_history: invalid type: null, expected a boolean"},
      {"a later row fails the whole list",
       js("[" + ok_row + "," + legacy_row("h2", "7") + "]"),
       {},
       {},
       "upload_history: data did not match any variant of untagged enum RawUploadStatus"},
      {"hashes as a text", {}, js(R"("abc")"), {}, "uploaded_hashes: invalid type: string \"abc\", expected a sequence"},
      {"hash that is a number", {}, js(R"(["abc", 5])"), {}, "uploaded_hashes: invalid type: integer `5`, expected a string"},
      {"files as an array", {}, {}, js("[]"), "known_files: invalid type: sequence, expected a map"},
      {"negative size", {}, {}, js(R"({"/p":{"size":-1,"modified_ms":2,"file_hash":"h"}})"),
       "known_files: invalid value: integer `-1`, expected u64"},
      {"fractional size", {}, {}, js(R"({"/p":{"size":1.5,"modified_ms":2,"file_hash":"h"}})"),
       "known_files: invalid type: floating point `1.5`, expected u64"},
      {"file without hash", {}, {}, js(R"({"/p":{"size":1,"modified_ms":2}})"), "known_files: missing field `file_hash`"},
      {"file array too short", {}, {}, js(R"({"/p":[1,2]})"),
       "known_files: invalid length 2, expected struct LegacyKnownFile with 5 elements"},
  };
  // Every case must fail before anything is stored, so even the done mark stays unwritten and the
  // snapshot stays empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(c.history, c.hashes, c.files);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(snapshot(), "");
  }
}

TEST_F(ImportTest, LegacyRowsAreJudgedByTodaysRules) {
  struct Case {
    std::string name;
    std::vector<std::string> rows;
    CutoffPolicy policy;
    Row stored;  // status, skip_reason, message, policy_version
    std::uint64_t confirmed, reevaluate;
  };
  // Builds a legacy Skipped row whose message is the old skip reason and whose game_result holds
  // the mode and patch that the import judges again.
  const auto skip = [](std::string_view game_result, std::string_view reason = "old_patch") {
    return legacy_row("h", fmt::format(R"({{"type":"Skipped","message":"{}"}})", reason),
                      fmt::format(R"("game_result":"{}")", game_result));
  };
  // A skip is confirmed only when its patch is below the policy's minimum and is not in the
  // allowed list. Only then does it keep the policy version and count as confirmed. Any other skip
  // counts as to be reevaluated and keeps no version. A minimum equal to the patch ("2.40") is not
  // too old. Brawls count as neither. Success outranks Error in either order. In the last case,
  // both rows are counted but the later one decides the stored row.
  const Case cases[] = {
      {"old patch confirmed", {skip("Storm League (2.40)")}, policy(), {"skipped", "old_patch", std::nullopt, "policy-v7"}, 1, 0},
      {"any legacy reason becomes old_patch", {skip("Storm League (2.40)", "no_winner")}, policy(),
       {"skipped", "old_patch", std::nullopt, "policy-v7"}, 1, 0},
      {"patch allowed again", {skip("Storm League (2.40)")}, policy({"2.40"}), {"skipped", "old_patch", std::nullopt, std::nullopt}, 0, 1},
      {"no patch to judge", {skip("Storm League")}, policy(), {"skipped", "old_patch", std::nullopt, std::nullopt}, 0, 1},
      {"patch no longer too old", {skip("Storm League (2.40)")}, policy({}, "2.40"), {"skipped", "old_patch", std::nullopt, std::nullopt}, 0, 1},
      {"brawl by game result",
       {legacy_row("h", R"({"type":"Success","message":"ok"})", R"j("game_result":"Brawl (2.55)")j")},
       policy(), {"skipped", "brawl", std::nullopt, std::nullopt}, 0, 0},
      {"brawl by map", {legacy_row("h", R"("Success")", R"("map_name":"Pull Party")")}, policy(),
       {"skipped", "brawl", std::nullopt, std::nullopt}, 0, 0},
      {"an ARAM map is never a brawl",
       {legacy_row("h", R"({"type":"Success","message":"ok"})", R"("map_name":"Silver City","game_result":"Brawl")")},
       policy(), {"success", std::nullopt, "ok", std::nullopt}, 0, 0},
      {"in flight is kept as it was", {legacy_row("h", R"("InFlight")")}, policy(),
       {"in_flight", std::nullopt, std::nullopt, std::nullopt}, 0, 0},
      {"success then error", {legacy_row("h", R"({"type":"Success","message":"a"})"), legacy_row("h", R"({"type":"Error","message":"b"})")},
       policy(), {"success", std::nullopt, "a", std::nullopt}, 0, 0},
      {"error then success", {legacy_row("h", R"({"type":"Error","message":"a"})"), legacy_row("h", R"({"type":"Success","message":"b"})")},
       policy(), {"success", std::nullopt, "b", std::nullopt}, 0, 0},
      {"skips count each row as read", {skip("Storm League (2.40)"), skip("Storm League")}, policy(),
       {"skipped", "old_patch", std::nullopt, std::nullopt}, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Deleting meta removes the done mark left by the previous case, which would otherwise turn
    // this run into an already_done no-op.
    ASSERT_TRUE(ledger->clear_all().has_value());
    exec(*ledger, "DELETE FROM meta");
    auto r = run_rows(c.rows, c.policy);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(replay("h", "status, skip_reason, message, policy_version"), c.stored);
    // history_rows counts stored rows, not input rows: two rows with one hash count once.
    EXPECT_EQ(r->history_rows, 1u);
    EXPECT_EQ(r->skipped_old_patch_confirmed, c.confirmed);
    EXPECT_EQ(r->skipped_to_reevaluate, c.reevaluate);
  }
}

TEST_F(ImportTest, HistoryRowsMergeIntoExistingRows) {
  // A retryable row written while the program ran after a failed import.
  LedgerRecord retry = record("h", st::error("502"));
  retry.fingerprint = "fp-old";
  retry.listed = false;
  retry.player_hero = "Valla";
  ASSERT_TRUE(ledger->record_one(retry, std::nullopt).has_value());
  auto schedule = replay("h", "next_attempt_at, attempt_count");

  // The empty fingerprint and the blank map name must not overwrite stored values. The game result
  // supplies the game type.
  auto r = run_rows({legacy_row("h", R"({"type":"Success","message":"ok"})",
                                R"j("fingerprint":"","map_name":"   ","game_result":"Quick Match (2.55)")j"),
                     legacy_row("", R"("Success")")});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->history_without_hash, 1u);
  // After the merge the row is listed and a success and takes the legacy id as its uid. Its
  // fingerprint and hero stay, the blank map becomes NULL, and the game type comes from "Quick
  // Match (2.55)".
  EXPECT_EQ(replay("h", "status, listed, fingerprint, map_name, game_type, player_hero, uid"),
            (Row{"success", "1", "fp-old", std::nullopt, "Quick Match", "Valla", "id-h"}));
  // The retry schedule is left as it was.
  EXPECT_EQ(replay("h", "next_attempt_at, attempt_count"), schedule);
  EXPECT_EQ(value_of(*ledger, "SELECT COUNT(*) FROM replays"), "1");
}

TEST_F(ImportTest, KnownFilesLinkToRowsOrPlaceholders) {
  ASSERT_TRUE(run_rows({legacy_row("with-fp", R"("Success")", R"("fingerprint":"fp-row")"),
                        legacy_row("without-fp", R"("Success")")})
                  .has_value());
  // Clears the mark so that the second run, with only known files, is not skipped.
  exec(*ledger, "DELETE FROM meta");
  auto r = run(std::nullopt, std::nullopt, js(R"({
    "/r/a.StormReplay": {"size": 1, "modified_ms": 2, "file_hash": "with-fp", "fingerprint": "fp-file"},
    "/r/b.StormReplay": {"size": 1, "modified_ms": 2, "file_hash": "without-fp", "fingerprint": "fp-file-b"},
    "/r/sub/c.StormReplay": {"size": 3, "modified_ms": 4, "file_hash": "orphan", "is_skipped": true},
    "/r/d.StormReplay": [5, 6, "orphan-2"],
    "/r/zero-size": {"size": 0, "modified_ms": 2, "file_hash": "z1"},
    "/r/zero-time": {"size": 1, "modified_ms": 0, "file_hash": "z2"},
    "/r/no-hash": {"size": 1, "modified_ms": 2, "file_hash": ""}
  })"));
  ASSERT_TRUE(r.has_value()) << r.error();
  // Of the seven paths, those with a zero size, a zero time or an empty hash are ignored, leaving
  // four.
  EXPECT_EQ(r->known_files, 4u);
  EXPECT_EQ(replay("with-fp", "fingerprint"), (Row{"fp-row"}));
  // A file's fingerprint fills a row that has none, but never replaces one the row already has.
  EXPECT_EQ(replay("without-fp", "fingerprint"), (Row{"fp-file-b"}));
  EXPECT_EQ(replay("orphan", "status, skip_reason, listed, batch_mode, file_name, policy_version"),
            (Row{"skipped", "old_patch", "0", "1", "c.StormReplay", std::nullopt}));
  // The array form [size, modified_ms, hash] is accepted with three elements, while two elements
  // fail. A file that was not skipped becomes a duplicate placeholder.
  EXPECT_EQ(replay("orphan-2", "status, fingerprint, file_name"), (Row{"duplicate", std::nullopt, "d.StormReplay"}));
  EXPECT_EQ(ledger->known_file_status("/r/sub/c.StormReplay", 3, 4), KnownFileStatus::SettledSkipped);
  EXPECT_EQ(ledger->known_file_status("/r/d.StormReplay", 5, 6), KnownFileStatus::Settled);
  EXPECT_EQ(value_of(*ledger, "SELECT COUNT(*) FROM replays WHERE file_hash LIKE 'z%'"), "0");
}

TEST_F(ImportTest, DoneKeysAreAnsweredByRowsOrPlaceholders) {
  const std::string upper(64, 'A');
  auto r = run(js("[" + legacy_row("h-success", R"("Success")", R"("fingerprint":"fp-success")") + "," +
                  legacy_row("h-error", R"("Error")", R"("fingerprint":"fp-error")") + "]"),
               js(R"(["fp-success", "h-success", "fp-error", ")" + upper + R"(", "6f1c2a3e-0d4b-4c1e-9a53-0b7c9b1e2f10", ""])"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->orphan_keys, 3u);
  // The 64-character key is stored as a file hash. The shorter keys below are stored as
  // fingerprints with no hash.
  EXPECT_EQ(row_of(*ledger, "SELECT status, fingerprint, listed FROM replays WHERE file_hash = '" + upper + "'"),
            (Row{"duplicate", std::nullopt, "0"}));
  for (const char* fp : {"fp-error", "6f1c2a3e-0d4b-4c1e-9a53-0b7c9b1e2f10"})
    EXPECT_EQ(row_of(*ledger, std::string("SELECT status, file_hash FROM replays WHERE status = 'duplicate' AND "
                                          "fingerprint = '") + fp + "'"),
              (Row{"duplicate", std::nullopt}))
        << fp;
}

TEST_F(ImportTest, AFailureInsideTheTransactionLeavesTheLedgerAsItWas) {
  const std::string hash(64, 'b');
  // A forbidden row already holds this hash, together with a known file, before the import starts.
  ASSERT_TRUE(ledger->record_one(record(hash, st::forbidden("blocked")), KnownFileKey{"/r/f", 1, 2}).has_value());
  ASSERT_TRUE(ledger->meta_set("json_import_done", "0").has_value());
  auto before = snapshot();

  // A forbidden row does not answer the key, and its placeholder clashes with the row's hash.
  auto r = run(js("[" + legacy_row("new-row", R"("Success")") + "]"), js("[\"" + hash + "\"]"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "UNIQUE constraint failed: replays.file_hash");
  // The new history row is rolled back too, and the mark stays "0".
  EXPECT_EQ(snapshot(), before);
  // The failure must also leave no transaction open on the connection.
  EXPECT_FALSE(ledger->with_connection([](Db& db) { return db.in_transaction(); }));

  // Rows the ledger held before the import make the file count disagree.
  r = run(std::nullopt, std::nullopt, js(R"({"/r/other":{"size":1,"modified_ms":2,"file_hash":"x"}})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "verification failed: known_files 2 != legacy 1");
  EXPECT_EQ(snapshot(), before);

  // The import runs again next time and succeeds once the data allow it.
  r = run(js("[" + legacy_row("new-row", R"("Success")") + "]"), std::nullopt,
          js(R"({"/r/f":{"size":1,"modified_ms":2,"file_hash":")" + hash + R"("}})"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(ledger->meta_get("json_import_done").value(), "1");
}

TEST(LegacyKeys, AFailedImportStillYieldsItsDedupeKeys) {
  // Taken from object rows only: string file hashes and non-empty fingerprints. A numeric hash, an
  // empty fingerprint, a text entry and an array entry are passed over.
  auto history = js(R"([{"file_hash":"h1","fingerprint":""},{"file_hash":5,"fingerprint":"fp2"},"junk",[1]])");
  auto hashes = js(R"(["k1","k2","k1"])");
  EXPECT_EQ(legacy_dedupe_keys(history, hashes), (std::unordered_set<std::string>{"h1", "fp2", "k1", "k2"}));
  // One non-string element makes the whole key list yield nothing, k1 included.
  EXPECT_EQ(legacy_dedupe_keys(std::nullopt, js(R"(["k1", 3])")), (std::unordered_set<std::string>{}));
  // A history that is an object rather than an array yields no keys.
  EXPECT_EQ(legacy_dedupe_keys(js(R"({"file_hash":"h"})"), std::nullopt), (std::unordered_set<std::string>{}));
}

}  // namespace
}  // namespace tarvex::ledger::test
