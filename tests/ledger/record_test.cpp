/*
 * Checks how a Ledger turns one upload outcome, or a batch of them, into rows of the replays and
 * known_files tables. The RecordTest helpers build records for the hash h1 and read back the
 * columns the tests compare. Most tests call record_one several times on the same hash and then
 * query SQL directly to see what each write chose. They check whether the row became listed, how
 * the attempt count and retry time grew, and which match details survived a later write. The last
 * tests check that batches and failed transactions leave no partial rows and never leave the
 * connection inside a transaction.
 */
#include <gtest/gtest.h>

#include "ledger_fixture.h"

namespace tarvex::ledger::test {
namespace {

using O = std::optional<std::string>;
using Row = std::vector<O>;

// Expected retry times below are offsets from this instant: 96 s after a first failed attempt, 192
// after a second and 384 after a third, doubling with the attempt count.
constexpr std::int64_t T0 = 1714557600;  // 2024-05-01T10:00:00Z, when every outcome below is recorded

class RecordTest : public LedgerTest {
 protected:
  // Every call writes the same h1 row, so a test can stack outcomes on one row and see how each
  // write changes it.
  LedgerRecord rec(UploadStatus s, bool listed = true, std::optional<std::int64_t> retry_at = std::nullopt) {
    LedgerRecord r = record("h1", std::move(s));
    r.uid = "";  // jitter 80 %
    r.listed = listed;
    r.retry_at = retry_at;
    return r;
  }
  // The condition is pasted after WHERE as raw SQL, so callers may pass any predicate, leading
  // space included.
  Row row(const std::string& where = "file_hash = 'h1'") {
    return row_of(*ledger, "SELECT status, attempt_count, next_attempt_at, listed FROM replays WHERE " + where);
  }
  // Falls back to "?" when the query yields no value, so a missing table shows up as a failed
  // comparison rather than a bad optional access.
  std::string known_files() { return value_of(*ledger, "SELECT COUNT(*) FROM known_files").value_or("?"); }
};

// Each case starts from an empty ledger and writes its before steps without a file key, so only
// the outcome can store a known file. It then writes the outcome with a key and checks the
// returned flag, the row and the known_files count.
TEST_F(RecordTest, WriteChoiceTransitions) {
  struct Step {
    UploadStatus status;
    bool listed = true;
    std::optional<std::int64_t> retry_at = std::nullopt;
  };
  struct Case {
    std::string name;
    std::vector<Step> before;
    Step outcome;
    Row after;  // status, attempt_count, next_attempt_at, listed
    // True only when this write takes the row from absent or unlisted to listed; a row that was
    // already listed reports false.
    bool became_listed;
    // "1" in exactly the cases whose final status is settled; a row left retryable stores no file
    // identity for its key.
    std::string known_files;
  };
  const std::string T = std::to_string(T0);
  // In these cases error, rate_limited and unauthorized are retryable, while success, rejected,
  // duplicate, queued and skipped settle. Settled rows read back with attempt_count 0 and no
  // next_attempt_at. For example, two errors and then a rate_limited outcome give an attempt count
  // of 3, and the caller's 777 replaces the computed back-off. Without a caller time, the third
  // attempt gets T0 + 384.
  const Case cases[] = {
      {"new error gets its first retry", {}, {st::error("x")}, {"error", "1", std::to_string(T0 + 96), "1"}, true, "0"},
      {"new error keeps the caller's retry time", {}, {st::error("x"), true, 5}, {"error", "1", "5", "1"}, true, "0"},
      {"new success is settled and known", {}, {st::success("ok")}, {"success", "0", std::nullopt, "1"}, true, "1"},
      {"unlisted new row", {}, {st::success("ok"), false}, {"success", "0", std::nullopt, "0"}, false, "1"},
      {"retryable row counts its attempts",
       {{st::error("a")}, {st::error("b")}},
       {st::rate_limited("slow"), true, 777},
       {"rate_limited", "3", "777", "1"},
       false,
       "0"},
      {"retryable row backs off by the new count",
       {{st::error("a")}, {st::error("b")}},
       {st::unauthorized("who")},
       {"unauthorized", "3", std::to_string(T0 + 384), "1"},
       false,
       "0"},
      {"retryable row settles", {{st::error("a"), false}}, {st::success("ok")}, {"success", "0", std::nullopt, "1"}, true, "1"},
      {"retryable row settles unlisted", {{st::error("a"), false}}, {st::success("ok"), false}, {"success", "0", std::nullopt, "0"}, false, "1"},
      {"settled row ignores a retryable outcome", {{st::success("ok")}}, {st::error("late")}, {"success", "0", std::nullopt, "1"}, false, "1"},
      {"settled row ignores a duplicate", {{st::rejected("no")}}, {st::duplicate()}, {"rejected", "0", std::nullopt, "1"}, false, "1"},
      {"settled row takes another settled outcome", {{st::queued("q")}}, {st::success("ok")}, {"success", "0", std::nullopt, "1"}, false, "1"},
      {"a listed row stays listed", {{st::success("ok")}}, {st::skipped(SkipReason::Brawl), false}, {"skipped", "0", std::nullopt, "1"}, false, "1"},
      {"an unlisted row becomes listed", {{st::skipped(SkipReason::OldPatch), false}}, {st::success("ok")}, {"success", "0", std::nullopt, "1"}, true, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing between cases keeps each case's row and known_files count independent of the
    // previous case.
    ASSERT_TRUE(ledger->clear_all().has_value());
    for (const auto& s : c.before) ASSERT_TRUE(ledger->record_one(rec(s.status, s.listed, s.retry_at), std::nullopt));
    auto became = ledger->record_one(rec(c.outcome.status, c.outcome.listed, c.outcome.retry_at),
                                     KnownFileKey{"/r/match.StormReplay", 100, 200});
    ASSERT_TRUE(became.has_value()) << became.error();
    EXPECT_EQ(*became, c.became_listed);
    EXPECT_EQ(row(), c.after);
    EXPECT_EQ(known_files(), c.known_files);
    // All steps share the hash h1, so however many outcomes a case writes they must merge into a
    // single row.
    EXPECT_EQ(value_of(*ledger, "SELECT COUNT(*) FROM replays"), "1");
  }
}

// A record with neither a hash nor a fingerprint has nothing to identify its row by, and an
// in-flight outcome is not yet final. Both return false and touch neither table.
TEST_F(RecordTest, OutcomesWithoutAKeyOrStillInFlightWriteNothing) {
  LedgerRecord none = rec(st::success());
  none.file_hash = "";
  none.fingerprint = "";
  LedgerRecord flying = rec(st::in_flight());
  for (const auto* r : {&none, &flying}) {
    auto became = ledger->record_one(*r, KnownFileKey{"/r/a", 1, 2});
    ASSERT_TRUE(became.has_value());
    EXPECT_FALSE(*became);
  }
  EXPECT_EQ(ledger->counts().value(), (LedgerCounts{0, 0, 0}));
}

// The later error does not change the status, message, hero, file name or updated_at of a settled
// row. It only fills in the fields that were empty, here the fingerprint, the game length and the
// winner. Its file key is still stored as settled.
TEST_F(RecordTest, ASettledRowOnlyGainsMissingMatchDetails) {
  LedgerRecord first = rec(st::success("ok"));
  first.player_hero = "Valla";
  ASSERT_TRUE(ledger->record_one(first, std::nullopt));
  LedgerRecord late = rec(st::error("late"));
  late.fingerprint = "fp-1";
  late.player_hero = "Raynor";
  late.game_length_secs = 1234;
  late.player_winner = true;
  late.file_name = "renamed.StormReplay";
  // The later recording time is ignored too, so updated_at stays at the first write's time, T0.
  late.recorded_at = at("2024-06-01T00:00:00Z");
  auto became = ledger->record_one(late, KnownFileKey{"/r/b", 5, 6});
  ASSERT_TRUE(became.has_value());
  EXPECT_FALSE(*became);
  EXPECT_EQ(row_of(*ledger, "SELECT status, message, fingerprint, player_hero, game_length_secs, player_winner, "
                            "file_name, updated_at FROM replays"),
            (Row{"success", "ok", "fp-1", "Valla", "1234", "1", "match.StormReplay", "2024-05-01T10:00:00.000Z"}));
  EXPECT_EQ(ledger->known_file_status("/r/b", 5, 6), KnownFileStatus::Settled);
}

// Replacing a skipped row with a success takes the new uid and clears policy_version and
// skip_reason. The map name, skip_code and file path that the new record left empty are kept.
TEST_F(RecordTest, AFullRewriteKeepsOldMatchDetailsButNotTheOldPolicyVersion) {
  LedgerRecord first = rec(st::skipped(SkipReason::OldPatch));
  first.map_name = "Cursed Hollow";
  first.policy_version = "p1";
  first.skip_code = "UNSUPPORTED_PATCH";
  first.file_path = "/r/x";
  ASSERT_TRUE(ledger->record_one(first, std::nullopt));
  LedgerRecord second = rec(st::success("ok"));
  second.uid = "new-uid";
  ASSERT_TRUE(ledger->record_one(second, std::nullopt));
  EXPECT_EQ(row_of(*ledger, "SELECT uid, map_name, policy_version, skip_code, file_path, skip_reason FROM replays"),
            (Row{"new-uid", "Cursed Hollow", std::nullopt, "UNSUPPORTED_PATCH", "/r/x", std::nullopt}));
}

// Only a non-blank trimmed name is looked up. A blank, empty or unrecognised name is stored
// exactly as given, untrimmed and not turned into NULL.
TEST_F(RecordTest, MapNamesAreCanonicalisedFromTheirTrimmedText) {
  struct Case {
    std::string hash;
    O given, stored;
  };
  const Case cases[] = {
      {"a", "  Verfluchtes Tal ", "Cursed Hollow"},
      {"b", "   ", "   "},
      {"c", "", ""},
      {"d", std::nullopt, std::nullopt},
      {"e", "Braxis Holdout", "Braxis Holdout"},
  };
  for (const auto& c : cases) {
    LedgerRecord r = record(c.hash, st::success());
    r.map_name = c.given;
    ASSERT_TRUE(ledger->record_one(r, std::nullopt));
    EXPECT_EQ(value_of(*ledger, "SELECT map_name FROM replays WHERE file_hash = '" + c.hash + "'"), c.stored) << c.hash;
  }
}

// A blank hero and a zero game length are stored as NULL, and an empty file path is taken from the
// key's path. Here the key's zero size and time still supply the path.
TEST_F(RecordTest, DerivedValuesAreCleanedBeforeWriting) {
  LedgerRecord r = rec(st::error("e"));
  r.player_hero = "  ";
  r.game_length_secs = 0;
  r.file_path = "";
  r.parser_version = 2;
  r.batch_mode = true;
  ASSERT_TRUE(ledger->record_one(r, KnownFileKey{"/from/key", 0, 0}));
  EXPECT_EQ(row_of(*ledger, "SELECT player_hero, game_length_secs, file_path, parser_version, batch_mode FROM replays"),
            (Row{std::nullopt, std::nullopt, "/from/key", "2", "1"}));
}

// A size or modification time of 0 marks the key as incomplete, so neither record stores a known
// file, although both rows are still written.
TEST_F(RecordTest, AKeyWithoutSizeOrTimeIsNeverStored) {
  ASSERT_TRUE(ledger->record_one(record("a", st::success()), KnownFileKey{"/r/a", 0, 5}));
  ASSERT_TRUE(ledger->record_one(record("b", st::success()), KnownFileKey{"/r/b", 5, 0}));
  EXPECT_EQ(known_files(), "0");
}

// A duplicate or skip whose fingerprint already belongs to a listed row is written but left
// unlisted, so the match appears only once in the history. A success, a missing fingerprint or a
// different fingerprint still lists the row.
TEST_F(RecordTest, DuplicatesAndSkipsOfAListedMatchStayOutOfTheHistory) {
  LedgerRecord listed = record("other", st::success());
  listed.fingerprint = "fp";
  ASSERT_TRUE(ledger->record_one(listed, std::nullopt));

  struct Case {
    std::string hash;
    O fingerprint;
    UploadStatus status;
    bool became_listed;
  };
  const Case cases[] = {
      {"dup-same-match", "fp", st::duplicate(), false},
      {"skip-same-match", "fp", st::skipped(SkipReason::Brawl), false},
      {"dup-no-fingerprint", std::nullopt, st::duplicate(), true},
      {"dup-other-match", "fp-2", st::duplicate(), true},
      {"success-same-match", "fp", st::success(), true},
  };
  for (const auto& c : cases) {
    LedgerRecord r = record(c.hash, c.status);
    r.fingerprint = c.fingerprint;
    auto became = ledger->record_one(r, std::nullopt);
    ASSERT_TRUE(became.has_value());
    EXPECT_EQ(*became, c.became_listed) << c.hash;
    EXPECT_EQ(value_of(*ledger, "SELECT listed FROM replays WHERE file_hash = '" + c.hash + "'"),
              c.became_listed ? "1" : "0")
        << c.hash;
  }

  // Without a hash, any listed row of the match counts, its own included.
  LedgerRecord hashless = record("", st::duplicate());
  hashless.file_hash.reset();
  hashless.fingerprint = "fp";
  EXPECT_FALSE(ledger->record_one(hashless, std::nullopt).value());
}

// With no hash, the fingerprint alone finds the earlier row, so the second identical write merges
// into it and becomes attempt 2, with its retry at T0 + 192.
TEST_F(RecordTest, HashlessRowsAreMatchedByFingerprintOnly) {
  LedgerRecord hashless = record("", st::error("e"));
  hashless.uid = "";
  hashless.file_hash.reset();
  hashless.fingerprint = "fp";
  ASSERT_TRUE(ledger->record_one(hashless, std::nullopt));
  ASSERT_TRUE(ledger->record_one(hashless, std::nullopt));
  EXPECT_EQ(row(" fingerprint = 'fp'"), (Row{"error", "2", std::to_string(T0 + 192), "1"}));

  LedgerRecord with_hash = record("h9", st::success());
  with_hash.fingerprint = "fp";
  ASSERT_TRUE(ledger->record_one(with_hash, std::nullopt));
  // A record that has a hash is looked up by that hash, so the same fingerprint still gets a
  // second, separate row.
  EXPECT_EQ(value_of(*ledger, "SELECT COUNT(*) FROM replays WHERE fingerprint = 'fp'"), "2");
}

TEST_F(RecordTest, BatchesAreAllOrNothing) {
  // An empty batch succeeds and reports 0 items.
  EXPECT_EQ(ledger->record_batch({}).value(), 0u);

  std::vector<std::pair<LedgerRecord, std::optional<KnownFileKey>>> items;
  items.emplace_back(record("a", st::success()), KnownFileKey{"/r/a", 1, 1});
  items.emplace_back(record("b", st::in_flight()), std::nullopt);  // writes nothing, still counted
  // The count is of items handled, and the in-flight item is included in it.
  EXPECT_EQ(ledger->record_batch(items).value(), 2u);
  EXPECT_EQ(ledger->counts().value(), (LedgerCounts{1, 1, 1}));

  // The third item breaks a constraint; the two before it leave no trace.
  exec(*ledger, "CREATE TEMP TRIGGER no_c BEFORE INSERT ON replays WHEN NEW.file_hash = 'c' "
                "BEGIN SELECT RAISE(ABORT, 'refused c'); END");
  items.clear();
  items.emplace_back(record("x", st::success()), KnownFileKey{"/r/x", 1, 1});
  items.emplace_back(record("y", st::error()), std::nullopt);
  items.emplace_back(record("c", st::success()), std::nullopt);
  items.emplace_back(record("z", st::success()), std::nullopt);
  auto r = ledger->record_batch(items);
  // The whole batch runs in one transaction: the trigger's message comes back as the error, and x
  // and y, written before c, are rolled back with it.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "refused c");
  EXPECT_EQ(ledger->counts().value(), (LedgerCounts{1, 1, 1}));
}

// A statement that fails inside the transaction, and a commit that fails,
// must both leave the connection outside the transaction, or every later
// write would fail with "cannot start a transaction within a transaction".
TEST_F(RecordTest, AFailedTransactionIsAlwaysEnded) {
  // Asks the ledger's own connection, under its lock, whether a transaction is still open.
  auto in_tx = [&] { return ledger->with_connection([](Db& db) { return db.in_transaction(); }); };

  // RAISE(ABORT) undoes only its statement; SQLite keeps the transaction open.
  exec(*ledger, "CREATE TEMP TRIGGER no_files BEFORE INSERT ON known_files BEGIN SELECT RAISE(ABORT, 'disk says no'); END");
  // The replays row is written first and the known_files insert then aborts, so the test sees both
  // the rollback and the end of the transaction.
  auto r = ledger->record_one(record("a", st::success()), KnownFileKey{"/r/a", 1, 1});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "disk says no");
  EXPECT_FALSE(in_tx());
  EXPECT_EQ(value_of(*ledger, "SELECT COUNT(*) FROM replays"), "0") << "the row written before the failure is undone";
  exec(*ledger, "DROP TRIGGER no_files");

  // A deferred foreign-key violation makes COMMIT itself fail and stay in the transaction.
  exec(*ledger, "CREATE TEMP TRIGGER dangling AFTER INSERT ON replays WHEN NEW.file_hash = 'b' "
                "BEGIN INSERT INTO known_files VALUES ('/dangling', 1, 1, 999999); END");
  exec(*ledger, "PRAGMA defer_foreign_keys = ON");
  r = ledger->record_one(record("b", st::success()), std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "FOREIGN KEY constraint failed");
  EXPECT_FALSE(in_tx());
  exec(*ledger, "DROP TRIGGER dangling");

  // The next transaction begins and commits normally.
  ASSERT_TRUE(ledger->record_one(record("c", st::success()), KnownFileKey{"/r/c", 1, 1}).has_value());
  EXPECT_EQ(ledger->counts().value(), (LedgerCounts{1, 1, 1}));
}

}  // namespace
}  // namespace tarvex::ledger::test
