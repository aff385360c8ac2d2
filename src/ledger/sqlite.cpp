/*
 * Wraps the SQLite C interface in owning types whose failures come back as SqlError values. Db
 * owns one connection and keeps a small cache of prepared statements; Stmt owns one prepared
 * statement and reads columns strictly by storage class. CachedStmt lends a cached statement out
 * and hands it back to its Db when destroyed. Transaction rolls back on destruction unless commit
 * succeeded, so a Db must outlive every Stmt, CachedStmt and Transaction made from it.
 */
#include "ledger/sqlite.h"

#include <sqlite3.h>

#include <fmt/format.h>

namespace tarvex::ledger {

// Takes the error by value and moves its message out; the result code is dropped.
std::string sql_error_text(SqlError error) { return std::move(error.message); }

namespace {

// Prefers the connection's own message, but only while the connection's latest code (primary or
// extended) matches rc.
SqlError db_error(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  // sqlite3_errmsg describes the most recent failure; for a code that did not
  // come from the connection (a misuse caught early) fall back to the code's text.
  if (db && sqlite3_errcode(db) != rc && sqlite3_extended_errcode(db) != rc) msg = sqlite3_errstr(rc);
  return SqlError{rc, msg ? msg : "unknown SQLite error"};
}

// Names the storage class for type-mismatch messages; any code other than the four value classes
// reads as "Null".
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Stmt

Stmt::Stmt(Stmt&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

// Finalizes the statement this object already holds before taking the other's; self-assignment
// leaves both untouched.
Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Stmt::~Stmt() {
  if (stmt_) sqlite3_finalize(stmt_);
}

int Stmt::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

SqlError Stmt::last_error(int rc) const { return db_error(db_, rc); }

SqlResult<void> Stmt::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

SqlResult<void> Stmt::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

SqlResult<void> Stmt::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view need not outlive it,
  // and the explicit length means it needs no terminating NUL.
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(last_error(rc));
  return {};
}

// True for a row, false when the statement is done; any other code, such as busy after the
// timeout, becomes an error.
SqlResult<bool> Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(last_error(rc));
}

// Steps to the end and discards rows, then returns the number of rows the connection's most recent
// insert, update or delete changed.
SqlResult<std::int64_t> Stmt::execute() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
  }
  return sqlite3_changes64(db_);
}

// Clearing the bindings after the reset makes a reused statement start with every parameter NULL.
void Stmt::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

SqlError Stmt::column_type_error(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return SqlError{SQLITE_MISMATCH, fmt::format("Invalid column type {} at index: {}, name: {}",
                                               storage_class_name(sqlite3_column_type(stmt_, column)), column,
                                               name ? name : "")};
}

SqlResult<std::int64_t> Stmt::get_i64(int column) const {
  // No conversion is done: a REAL, or TEXT holding digits, fails with a mismatch instead of being
  // coerced.
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::unexpected(column_type_error(column));
  return sqlite3_column_int64(stmt_, column);
}

SqlResult<std::optional<std::int64_t>> Stmt::get_opt_i64(int column) const {
  int type = sqlite3_column_type(stmt_, column);
  if (type == SQLITE_NULL) return std::optional<std::int64_t>{};
  if (type != SQLITE_INTEGER) return std::unexpected(column_type_error(column));
  return std::optional<std::int64_t>{sqlite3_column_int64(stmt_, column)};
}

SqlResult<std::string> Stmt::get_text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::unexpected(column_type_error(column));
  // The type is already TEXT, so no conversion happens; the byte count keeps any embedded NUL in
  // the returned string.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

SqlResult<std::optional<std::string>> Stmt::get_opt_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>{};
  auto t = get_text(column);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>{std::move(*t)};
}

// ---------------------------------------------------------------------------
// CachedStmt

CachedStmt::~CachedStmt() {
  // Only a statement that still has an owner and a live handle is handed back; a moved-from one
  // holds neither.
  if (owner_ && stmt_.raw()) owner_->give_back(std::move(sql_), std::move(stmt_));
}

// ---------------------------------------------------------------------------
// Db

SqlResult<Db> Db::open(const std::string& path) {
  sqlite3* raw = nullptr;
  // NOMUTEX leaves the connection unserialized, so each connection must be used by one thread at a
  // time; URI lets the path be a file: URI.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still yield a handle, so the message is read from it before it is closed.
    SqlError err = db_error(raw, rc);
    sqlite3_close_v2(raw);
    return std::unexpected(std::move(err));
  }
  // Errors carry only primary result codes from here on.
  sqlite3_extended_result_codes(raw, 0);
  Db db;
  db.db_ = raw;
  return db;
}

Db::Db(Db&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_capacity_(other.cache_capacity_), cache_(std::move(other.cache_)) {}

Db& Db::operator=(Db&& other) noexcept {
  if (this != &other) {
    // Closing first releases the old connection together with its cached statements.
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_capacity_ = other.cache_capacity_;
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Db::~Db() { close(); }

void Db::close() {
  // The cached statements are finalized before their connection closes.
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

SqlResult<void> Db::exec(const std::string& sql) {
  char* errmsg = nullptr;
  // sqlite3_exec runs every statement in the text and stops at the first failure, leaving the
  // earlier ones applied; callers that opened a transaction in the text roll it back themselves.
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &errmsg);
  if (rc != SQLITE_OK) {
    SqlError err{rc, errmsg ? errmsg : sqlite3_errstr(rc)};
    sqlite3_free(errmsg);
    return std::unexpected(std::move(err));
  }
  return {};
}

SqlResult<Stmt> Db::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in the text is prepared; any tail is ignored.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return std::unexpected(db_error(db_, rc));
  }
  // Text holding only whitespace or comments prepares successfully but yields no statement.
  if (!stmt) return std::unexpected(SqlError{SQLITE_MISUSE, "no SQL statement given"});
  return Stmt(stmt, db_);
}

// A cache hit removes the entry, so one statement is never lent out twice at once; a second
// request for the same SQL while the first is out prepares a fresh statement.
SqlResult<CachedStmt> Db::prepare_cached(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->first == sql) {
      auto entry = std::move(*it);
      cache_.erase(it);
      return CachedStmt(this, std::move(entry.first), std::move(entry.second));
    }
  }
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  return CachedStmt(this, std::string(sql), std::move(*stmt));
}

void Db::give_back(std::string sql, Stmt stmt) {
  // With capacity zero the returned statement is simply destroyed; otherwise it is reset, put at
  // the front as the newest, and the oldest entries are dropped from the back.
  if (cache_capacity_ == 0) return;
  stmt.reset();
  cache_.emplace_front(std::move(sql), std::move(stmt));
  while (cache_.size() > cache_capacity_) cache_.pop_back();
}

void Db::set_cache_capacity(std::size_t capacity) {
  // Shrinking evicts the oldest statements at once.
  cache_capacity_ = capacity;
  while (cache_.size() > cache_capacity_) cache_.pop_back();
}

// Autocommit is off only while an explicit transaction is open.
bool Db::in_transaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }
// Passing -1 reads the current setting without changing it, so the previous state is returned for
// the caller to restore; without a connection nothing is set and true is returned.
bool Db::enable_triggers(bool on) {
  int previous = 1;
  if (db_) sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, -1, &previous);
  if (db_) sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_TRIGGER, on ? 1 : 0, nullptr);
  return previous != 0;
}
std::int64_t Db::changes() const { return sqlite3_changes64(db_); }
std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// Needs a statement without parameters and returns the first column of its first row as an
// integer; no row, or a NULL or non-integer value, is an error.
SqlResult<std::int64_t> query_count(Db& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (int n = stmt->parameter_count(); n != 0)
    return std::unexpected(
        SqlError{SQLITE_RANGE, fmt::format("Wrong number of parameters passed to query. Got 0, needed {}", n)});
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(SqlError{SQLITE_DONE, "Query returned no rows"});
  return stmt->get_i64(0);
}

// ---------------------------------------------------------------------------
// Transaction

SqlResult<Transaction> Transaction::begin(Db& db, const char* begin_sql) {
  auto r = db.exec(begin_sql);
  if (!r) return std::unexpected(r.error());
  return Transaction(db);
}

// A transaction that is not committed is rolled back when its guard goes away.
Transaction::~Transaction() { rollback(); }

void Transaction::rollback() {
  // Checked first because SQLite may already have ended the transaction itself after some errors.
  if (db_ && db_->in_transaction()) (void)db_->exec("ROLLBACK");
  db_ = nullptr;
}

SqlResult<void> Transaction::commit() {
  if (!db_) return std::unexpected(SqlError{SQLITE_MISUSE, "transaction already ended"});
  auto r = db_->exec("COMMIT");
  if (!r) {
    // A failed commit still ends the guard, rolling back whatever remains open.
    rollback();
    return std::unexpected(r.error());
  }
  db_ = nullptr;
  return {};
}

}  // namespace tarvex::ledger
