/*
 * Tests the Ledger's retry, recognition, dedupe and cleanup queries against rows written straight
 * into the replays and known_files tables with SQL, so each case controls status, schedule,
 * attempt count, path and skip columns exactly. put inserts one replays row and returns its id,
 * and link points a known_files entry at a row with a chosen size and time. Each test starts from
 * the empty in-memory ledger that LedgerTest opens.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ledger_fixture.h"

namespace tarvex::ledger::test {
namespace {

using O = std::optional<std::string>;

class QueriesTest : public LedgerTest {
 protected:
  // A row as an earlier run left it; attempt counts and times set directly.
  std::int64_t put(const std::string& hash, const std::string& status, O next_attempt = std::nullopt,
                   O path = std::nullopt, int attempts = 0, O skip_reason = std::nullopt) {
    // next_attempt goes in unquoted, as a number of seconds, and the other optional values are
    // quoted or written as NULL. uid is "u-" plus the hash, which retry_backoff_secs receives
    // below.
    std::string sql = fmt::format(
        "INSERT INTO replays (uid, file_hash, status, skip_reason, updated_at, next_attempt_at, file_path, attempt_count) "
        "VALUES ('u-{0}', '{0}', '{1}', {2}, '2024-05-01T00:00:00.000Z', {3}, {4}, {5})",
        hash, status, skip_reason ? "'" + *skip_reason + "'" : "NULL", next_attempt.value_or("NULL"),
        path ? "'" + *path + "'" : "NULL", attempts);
    exec(*ledger, sql);
    // Looks up the id by hash, so hashes must be unique within a test.
    return std::stoll(*value_of(*ledger, "SELECT id FROM replays WHERE file_hash = '" + hash + "'"));
  }
  void link(const std::string& path, std::int64_t id, int size = 10, int mtime = 20) {
    // Values go in table column order: path, size, modified time, replay id. The defaults 10 and
    // 20 match the lookups below.
    exec(*ledger, fmt::format("INSERT INTO known_files VALUES ('{}', {}, {}, {})", path, size, mtime, id));
  }
};

// Due means a retryable status (error, rate_limited or unauthorized here), next_attempt_at at or
// before now, and a non-empty path, ordered earliest first. At now = 100, "late" (150) and
// "future" (101) wait. "settled" is not retryable, the rows without a path are left out, and an
// unscheduled row is never due.
TEST_F(QueriesTest, DueRetriesAreTheEarliestRetryableRowsWithAPath) {
  put("late", "error", "150", "/r/late");
  put("first", "rate_limited", "90", "/r/first");
  put("second", "unauthorized", "100", "/r/second");
  put("settled", "success", "50", "/r/settled");
  put("no-path", "error", "50");
  put("empty-path", "error", "50", "");
  put("future", "error", "101", "/r/future");
  put("unscheduled", "error", std::nullopt, "/r/unscheduled");
  auto due = ledger->due_retries(100);
  ASSERT_TRUE(due.has_value()) << due.error();
  std::vector<std::string> paths;
  for (const auto& [id, path] : *due) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/r/first", "/r/second"}));
}

TEST_F(QueriesTest, AtMostSixtyFourRetriesComeBackPerCall) {
  // Schedules are 0 to 69, so the first 64 by time are /r/0 to /r/63.
  for (int i = 0; i < 70; ++i) put("h" + std::to_string(i), "error", std::to_string(i), "/r/" + std::to_string(i));
  auto due = ledger->due_retries(1000);
  ASSERT_TRUE(due.has_value());
  ASSERT_EQ(due->size(), 64u);
  EXPECT_EQ(due->front().second, "/r/0");
  EXPECT_EQ(due->back().second, "/r/63");
}

TEST_F(QueriesTest, ClaimingMovesADueRowOnOnce) {
  auto id = put("h", "error", "100", "/r/h", 3);
  const std::int64_t now = 1000;
  EXPECT_TRUE(ledger->claim_due_retry(id, now).value());
  EXPECT_EQ(row_of(*ledger, "SELECT attempt_count, next_attempt_at FROM replays"),
            (std::vector<O>{"4", std::to_string(now + retry_backoff_secs(4, "u-h"))}));
  // The new time lies after now, so a second claim at the same instant finds nothing due.
  EXPECT_FALSE(ledger->claim_due_retry(id, now).value()) << "no longer due";

  auto settled = put("s", "success", "100", "/r/s");
  auto future = put("f", "error", "1001", "/r/f");
  // A settled row, a row not yet due and an unknown id are all refused, and the future row's
  // schedule is left unchanged.
  for (auto other : {settled, future, std::int64_t{999999}}) EXPECT_FALSE(ledger->claim_due_retry(other, now).value());
  EXPECT_EQ(value_of(*ledger, "SELECT next_attempt_at FROM replays WHERE file_hash = 'f'"), "1001");
}

TEST_F(QueriesTest, AClearedRetryIsNoLongerOfferedButStaysInTheHistory) {
  auto id = put("h", "error", "100", "/r/h", 2);
  ASSERT_TRUE(ledger->clear_retry(id).has_value());
  // Clearing an id with no row is not an error.
  ASSERT_TRUE(ledger->clear_retry(424242).has_value());
  EXPECT_TRUE(ledger->due_retries(1000).value().empty());
  // Only the schedule goes: the status and attempt count stay.
  EXPECT_EQ(row_of(*ledger, "SELECT status, attempt_count FROM replays"), (std::vector<O>{"error", "2"}));
  EXPECT_EQ(ledger->history_page({}).value().total, 1u);
}

TEST_F(QueriesTest, KnownFileStatusFollowsTheLinkedRow) {
  struct Case {
    std::string status;
    KnownFileStatus expected;
  };
  // Status text must match exactly: "Success" is unknown. Retryable and in-flight rows do not
  // settle a file, and a skip settles it as skipped.
  const Case cases[] = {
      {"success", KnownFileStatus::Settled},     {"skipped", KnownFileStatus::SettledSkipped},
      {"unreadable", KnownFileStatus::Settled},  {"forbidden", KnownFileStatus::Settled},
      {"rejected", KnownFileStatus::Settled},    {"duplicate", KnownFileStatus::Settled},
      {"error", KnownFileStatus::Unknown},       {"rate_limited", KnownFileStatus::Unknown},
      {"in_flight", KnownFileStatus::Unknown},   {"Success", KnownFileStatus::Unknown},
  };
  for (const auto& c : cases) {
    std::string path = "/r/" + c.status;
    link(path, put(c.status, c.status));
    EXPECT_EQ(ledger->known_file_status(path, 10, 20), c.expected) << c.status;
  }
  // A file is recognised only when both its size and its modified time match the stored ones.
  EXPECT_EQ(ledger->known_file_status("/r/success", 11, 20), KnownFileStatus::Unknown) << "rewritten file";
  EXPECT_EQ(ledger->known_file_status("/r/success", 10, 21), KnownFileStatus::Unknown) << "rewritten file";
  // A zero size or time identifies nothing, even when such a row exists.
  link("/r/zero", put("zero", "success"), 0, 0);
  EXPECT_EQ(ledger->known_file_status("/r/zero", 0, 0), KnownFileStatus::Unknown);
}

TEST_F(QueriesTest, ShouldSkipPathWaitsForAScheduledRetry) {
  put("h", "error", "100", "/r/h");
  // The file waits only while its retry lies in the future: due at 100 means that at now = 100 it
  // is scanned again.
  EXPECT_FALSE(ledger->should_skip_path("/r/h", 10, 20, 100)) << "due at now";
  EXPECT_TRUE(ledger->should_skip_path("/r/h", 10, 20, 99)) << "due one second later";
  link("/r/s", put("s", "skipped"));
  EXPECT_TRUE(ledger->should_skip_path("/r/s", 10, 20, 0));
  EXPECT_FALSE(ledger->should_skip_path("/r/other", 10, 20, 0));
}

TEST_F(QueriesTest, AlreadyHandledMeansASettledRowOrALegacyKey) {
  put("settled-hash", "success");
  exec(*ledger, "UPDATE replays SET fingerprint = 'settled-fp' WHERE file_hash = 'settled-hash'");
  put("retry-hash", "rate_limited");
  struct Case {
    O hash, fp;
    bool handled;
  };
  // Either key matches a settled row. An empty hash is ignored, so the fingerprint can still
  // match, but two empty keys match nothing. A row still waiting on retry does not count.
  const Case cases[] = {
      {"settled-hash", std::nullopt, true},
      {"other-file", "settled-fp", true},  // another file of a settled match
      {"", "settled-fp", true},
      {"retry-hash", std::nullopt, false},
      {"unknown", "unknown-fp", false},
      {"", "", false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ledger->is_already_handled(c.hash, c.fp), c.handled) << c.hash.value_or("-") << "/" << c.fp.value_or("-");

  // Legacy keys match a hash or a fingerprint, whatever the row's status, and the comparison is
  // case-sensitive.
  ledger->set_legacy_keys({"retry-hash", "legacy-fp"});
  EXPECT_TRUE(ledger->is_already_handled("retry-hash", std::nullopt));
  EXPECT_TRUE(ledger->is_already_handled(std::nullopt, "legacy-fp"));
  EXPECT_FALSE(ledger->is_already_handled("RETRY-HASH", std::nullopt)) << "case-sensitive";
}

TEST_F(QueriesTest, CleanUpDeletesOnlyItsRowsAndTheirFileIdentities) {
  for (const char* s : {"rejected", "forbidden", "rate_limited", "unauthorized", "error", "unreadable", "success",
                        "queued", "duplicate", "skipped"})
    link(std::string("/r/") + s, put(s, s));

  // Deletes by hash and only when the row is unreadable, so it is true once and false after.
  EXPECT_FALSE(ledger->delete_unreadable("success").value());
  EXPECT_TRUE(ledger->delete_unreadable("unreadable").value());
  EXPECT_FALSE(ledger->delete_unreadable("unreadable").value());
  EXPECT_EQ(ledger->delete_forbidden().value(), 1);
  // The four rows that clear_failed removes are rejected, rate_limited, unauthorized and error.
  // Ten rows less one unreadable, one forbidden and four failed leave four, and their known files
  // went with them.
  EXPECT_EQ(ledger->clear_failed().value(), 4);
  EXPECT_EQ(ledger->known_file_status("/r/rejected", 10, 20), KnownFileStatus::Unknown);
  EXPECT_EQ(ledger->counts().value(), (LedgerCounts{4, 4, 4}));
}

TEST_F(QueriesTest, PurgesDeleteSkipsJudgedUnderOtherRules) {
  struct Row {
    std::string hash, status;
    O reason, code, policy;
    O parser;
  };
  const Row rows[] = {
      {"too-large-same", "skipped", "too_large", std::nullopt, "p2", std::nullopt},
      {"too-large-old", "skipped", "too_large", std::nullopt, "p1", std::nullopt},
      {"old-patch-none", "skipped", "old_patch", std::nullopt, std::nullopt, std::nullopt},
      {"server-code", "skipped", "server_skipped", "DISALLOWED_MODE", "p1", std::nullopt},
      {"server-plain", "skipped", "server_skipped", "SOMETHING", "p1", std::nullopt},
      {"brawl", "skipped", "brawl", std::nullopt, std::nullopt, std::nullopt},
      {"rejected", "rejected", "old_patch", std::nullopt, std::nullopt, std::nullopt},
      {"no-winner-v1", "skipped", "no_winner", std::nullopt, std::nullopt, "1"},
      {"no-winner-none", "skipped", "no_winner", std::nullopt, std::nullopt, std::nullopt},
      {"no-winner-v2", "skipped", "no_winner", std::nullopt, std::nullopt, "2"},
      {"unreadable-v3", "unreadable", std::nullopt, std::nullopt, std::nullopt, "3"},
      {"unreadable-v1", "unreadable", std::nullopt, std::nullopt, std::nullopt, "1"},
  };
  // Quotes an optional value for SQL, or writes NULL. parser is inserted unquoted, as a number.
  auto q = [](const O& o) { return o ? "'" + *o + "'" : std::string("NULL"); };
  for (const auto& r : rows)
    exec(*ledger, fmt::format("INSERT INTO replays (uid, file_hash, status, skip_reason, skip_code, policy_version, "
                              "parser_version, updated_at) VALUES ('u', '{}', '{}', {}, {}, {}, {}, 'x')",
                              r.hash, r.status, q(r.reason), q(r.code), q(r.policy), r.parser.value_or("NULL")));
  auto remaining = [&] {
    std::string all;
    ledger->with_connection([&](Db& db) {
      auto s = db.prepare("SELECT file_hash FROM replays ORDER BY id");
      while (s->step().value()) all += s->get_text(0).value() + " ";
    });
    return all;
  };
  // Removes too-large-old (policy p1), old-patch-none (no policy) and server-code
  // (DISALLOWED_MODE). too-large-same matches p2, server-plain has another code, and brawl and the
  // rejected row stay.
  EXPECT_EQ(ledger->purge_policy_skips("p2").value(), 3);
  EXPECT_EQ(remaining(),
            "too-large-same server-plain brawl rejected no-winner-v1 no-winner-none no-winner-v2 unreadable-v3 "
            "unreadable-v1 ");
  // Removes brawl, no-winner-v1, no-winner-none and unreadable-v1, whose parser versions are below
  // 2 or absent. no-winner-v2 and unreadable-v3 stay.
  EXPECT_EQ(ledger->purge_parser_skips(2).value(), 4);
  EXPECT_EQ(remaining(), "too-large-same server-plain rejected no-winner-v2 unreadable-v3 ");
}

}  // namespace
}  // namespace tarvex::ledger::test
