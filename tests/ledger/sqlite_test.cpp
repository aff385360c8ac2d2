/*
 * Exercises the Db wrapper directly, covering its statement cache, typed column reads, error
 * messages and the rollback done by an uncommitted Transaction. Through the LedgerTest fixture it
 * also checks that concurrent record_one calls are serialised. Finally it checks that
 * KnownFileKey::from_path turns invalid path bytes into valid UTF-8 text.
 */
#include <gtest/gtest.h>

#include <thread>

#include "ledger_fixture.h"

namespace tarvex::ledger::test {
namespace {

// Uses EXPECT rather than ASSERT because googletest's ASSERT macros can only be used in functions
// returning void.
Db memory_db() {
  auto db = Db::open(":memory:");
  EXPECT_TRUE(db.has_value());
  EXPECT_TRUE(db->exec("CREATE TABLE t (i INTEGER, s TEXT)").has_value());
  return std::move(*db);
}

TEST(SqliteLayer, CachedStatementsAreReusedUpToTheCapacity) {
  Db db = memory_db();
  db.set_cache_capacity(2);
  // Returns the underlying SQLite handle, so equal pointers mean the cache handed back the same
  // prepared statement.
  auto raw_of = [&](const char* sql) {
    auto s = db.prepare_cached(sql);
    EXPECT_TRUE(s.has_value());
    return (*s)->raw();
  };
  auto a = raw_of("SELECT 1");
  EXPECT_EQ(raw_of("SELECT 1"), a);
  raw_of("SELECT 2");
  raw_of("SELECT 3");  // pushes the least recently used one out
  // With capacity 2, "SELECT 1" was evicted when "SELECT 3" arrived, leaving only "SELECT 2" and
  // "SELECT 3" cached.
  EXPECT_EQ(db.cached_statements(), 2u);
  auto b = raw_of("SELECT 3");
  EXPECT_EQ(raw_of("SELECT 3"), b);

  // A statement comes back reset, without its old bindings.
  {
    auto s = db.prepare_cached("SELECT ?1");
    ASSERT_TRUE((*s)->bind(1, std::int64_t{7}).has_value());
    ASSERT_TRUE((*s)->step().value());
  }
  auto s = db.prepare_cached("SELECT ?1");
  ASSERT_TRUE((*s)->step().value());
  // The value 7 bound inside the block is gone, so the unbound parameter reads as NULL.
  EXPECT_EQ((*s)->get_opt_i64(0).value(), std::nullopt);
}

TEST(SqliteLayer, ColumnsOfTheWrongKindAreErrors) {
  Db db = memory_db();
  // SQLite cannot convert 'text' to a number, so it stays TEXT in the INTEGER column, which makes
  // get_i64 fail.
  ASSERT_TRUE(db.exec("INSERT INTO t VALUES ('text', NULL)").has_value());
  auto s = db.prepare("SELECT i AS batch_mode, s FROM t");
  ASSERT_TRUE(s->step().value());
  auto i = s->get_i64(0);
  ASSERT_FALSE(i.has_value());
  // The message names the column by its alias from the query.
  EXPECT_EQ(i.error().message, "Invalid column type Text at index: 0, name: batch_mode");
  EXPECT_FALSE(s->get_text(1).has_value()) << "NULL is not a text";
  EXPECT_EQ(s->get_opt_text(1).value(), std::nullopt);
  EXPECT_EQ(s->get_opt_text(0).value(), "text");
}

TEST(SqliteLayer, ErrorsCarrySqlitesOwnMessages) {
  Db db = memory_db();
  EXPECT_EQ(db.prepare("SELEKT 1").error().message, "near \"SELEKT\": syntax error");
  EXPECT_EQ(db.exec("INSERT INTO nowhere VALUES (1)").error().message, "no such table: nowhere");
  // query_count binds no parameters, so any placeholder in the SQL is reported as a missing
  // argument.
  EXPECT_EQ(query_count(db, "SELECT ?1").error().message, "Wrong number of parameters passed to query. Got 0, needed 1");
  // A query with no result row is an error, while COUNT(*) on an empty table returns one row
  // holding 0.
  EXPECT_EQ(query_count(db, "SELECT i FROM t").error().message, "Query returned no rows");
  EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM t").value(), 0);
  EXPECT_EQ(sql_error_text(SqlError{1, "as reported"}), "as reported");
}

TEST(SqliteLayer, AnUncommittedTransactionIsRolledBack) {
  Db db = memory_db();
  {
    // Dropping the guard without calling commit rolls back the insert and ends the transaction.
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1, 'a')").has_value());
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM t").value(), 0);
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1, 'a')").has_value());
    ASSERT_TRUE(tx->commit().has_value());
  }
  EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM t").value(), 1);
}

TEST_F(LedgerTest, ConcurrentWritersAreSerialised) {
  std::vector<std::thread> threads;
  // 4 threads each write 50 distinct hashes, so every write must land, which gives 200 in each
  // count.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([this, t] {
      for (int i = 0; i < 50; ++i) {
        std::string hash = "h" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(ledger->record_one(record(hash, st::success()), KnownFileKey{"/r/" + hash, 1, 1}).has_value());
        EXPECT_TRUE(ledger->is_already_handled(hash, std::nullopt));
        EXPECT_TRUE(ledger->history_page({}).has_value());
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(ledger->counts().value(), (LedgerCounts{200, 200, 200}));
}

TEST(KnownFileKeys, PathsBecomeValidText) {
  // The lone byte 0xE9 is not valid UTF-8, so it becomes the replacement character U+FFFD, encoded
  // as EF BF BD, and the size and time pass through unchanged.
  auto key = KnownFileKey::from_path(std::filesystem::path("/r/caf\xe9.StormReplay"), 3, 4);
  EXPECT_EQ(key.path_key, "/r/caf\xef\xbf\xbd.StormReplay");
  EXPECT_EQ(key.size, 3);
  EXPECT_EQ(key.modified_ms, 4);
}

}  // namespace
}  // namespace tarvex::ledger::test
