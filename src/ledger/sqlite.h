#pragma once
// A thin RAII layer over the SQLite C API for the ledger: a connection, a
// prepared statement, a small statement cache and a transaction guard that
// never leaves the connection inside a failed transaction. Errors keep the
// message SQLite reports, unchanged.

#include <cstdint>
#include <expected>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;

namespace tarvex::ledger {

struct SqlError {
  int code = 0;  // SQLite result code; 0 for errors found by this layer itself
  std::string message;
};

template <class T>
using SqlResult = std::expected<T, SqlError>;

// The ledger's error text for an error of the SQLite layer: its message, with nothing added.
std::string sql_error_text(SqlError error);

class Db;

class Stmt {
 public:
  Stmt() = default;
  Stmt(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  int parameter_count() const;

  // Parameters are 1-based, as in the SQL text (?1, ?2, ...).
  SqlResult<void> bind_null(int index);
  SqlResult<void> bind(int index, std::int64_t value);
  SqlResult<void> bind(int index, std::string_view value);
  SqlResult<void> bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
  SqlResult<void> bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  SqlResult<void> bind(int index, std::nullptr_t) { return bind_null(index); }
  template <class T>
  SqlResult<void> bind(int index, const std::optional<T>& value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  }
  template <class... Args>
  SqlResult<void> bind_all(const Args&... args) {
    SqlResult<void> r;
    int index = 0;
    ((r = r ? bind(++index, args) : r), ...);
    return r;
  }

  // One step: true when a row is available, false when the statement is done.
  SqlResult<bool> step();
  // Runs the statement to completion; the number of rows it changed.
  SqlResult<std::int64_t> execute();
  // Ready for new bindings (cached statements).
  void reset();

  // Typed column readers; a value of another storage class is an error, as
  // is NULL for the non-optional readers.
  SqlResult<std::int64_t> get_i64(int column) const;
  SqlResult<std::optional<std::int64_t>> get_opt_i64(int column) const;
  SqlResult<std::string> get_text(int column) const;
  SqlResult<std::optional<std::string>> get_opt_text(int column) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  SqlError last_error(int rc) const;
  SqlError column_type_error(int column) const;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// A statement borrowed from the connection's cache; it goes back, reset, when
// the lease ends.
class CachedStmt {
 public:
  CachedStmt(Db* owner, std::string sql, Stmt stmt) : owner_(owner), sql_(std::move(sql)), stmt_(std::move(stmt)) {}
  CachedStmt(CachedStmt&& other) noexcept = default;
  CachedStmt& operator=(CachedStmt&&) = delete;
  CachedStmt(const CachedStmt&) = delete;
  ~CachedStmt();

  Stmt& operator*() { return stmt_; }
  Stmt* operator->() { return &stmt_; }

 private:
  Db* owner_;
  std::string sql_;
  Stmt stmt_;
};

class Db {
 public:
  static constexpr std::size_t DEFAULT_CACHE_CAPACITY = 16;

  Db() = default;
  // Opens read-write, creating the file when absent, with URI names and
  // SQLite's own mutex off: the owner serialises every use.
  static SqlResult<Db> open(const std::string& path);

  Db(Db&& other) noexcept;
  Db& operator=(Db&& other) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  bool is_open() const { return db_ != nullptr; }
  // Runs a batch of statements without parameters.
  SqlResult<void> exec(const std::string& sql);
  SqlResult<Stmt> prepare(std::string_view sql);
  // A statement from the cache, prepared on first use.
  SqlResult<CachedStmt> prepare_cached(std::string_view sql);
  void set_cache_capacity(std::size_t capacity);
  std::size_t cached_statements() const { return cache_.size(); }

  bool in_transaction() const;
  // Whether statements prepared from now on run the schema's triggers; the
  // setting before the call is returned.
  bool enable_triggers(bool on);
  std::int64_t changes() const;
  std::int64_t last_insert_rowid() const;
  sqlite3* raw() const { return db_; }

 private:
  friend class CachedStmt;
  void give_back(std::string sql, Stmt stmt);
  void close();

  sqlite3* db_ = nullptr;
  std::size_t cache_capacity_ = DEFAULT_CACHE_CAPACITY;
  // Most recently used first.
  std::list<std::pair<std::string, Stmt>> cache_;
};

// Runs one query without parameters and reads column 0 of its first row.
SqlResult<std::int64_t> query_count(Db& db, std::string_view sql);

// A transaction that is rolled back unless committed: whatever path leaves a
// failed transaction, the connection is outside it afterwards.
class Transaction {
 public:
  static SqlResult<Transaction> begin(Db& db, const char* begin_sql = "BEGIN DEFERRED");
  Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // A failed commit can leave SQLite inside the transaction (a deferred
  // constraint, a busy database); it is then rolled back and the commit's
  // error returned.
  SqlResult<void> commit();
  // Ends the transaction now when the connection is still in one; the
  // rollback's own failure is ignored.
  void rollback();

 private:
  explicit Transaction(Db& db) : db_(&db) {}
  Db* db_;
};

}  // namespace tarvex::ledger
