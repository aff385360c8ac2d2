/*
 * LedgerTest opens a fresh in-memory Ledger for each test from TestEnv's options. The clock and
 * the random-byte counter sit behind shared pointers captured by those options, so a test can move
 * time, or read how many draws were made, after the ledger is open. row_of, value_of and exec run
 * SQL directly through with_connection, to set up or inspect tables. The PrintTo overloads let
 * gtest print statuses, stats and counts readably in failure messages.
 */
#pragma once
// Shared helpers of the ledger tests: a settable clock, a counting random
// source, a tiny map-name table, temporary folders, and raw row access.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "ledger/ledger.h"

namespace tarvex {
// Placed in the types' own namespaces, so gtest finds these overloads by argument-dependent lookup
// and prints the JSON form instead of raw bytes.
inline void PrintTo(const UploadStatus& s, std::ostream* os) { *os << json::write(to_json(s)); }
namespace ledger {
inline void PrintTo(const UploadStats& s, std::ostream* os) { *os << json::write(to_json(s)); }
// Prints the three counts in the order listed, rows, known files.
inline void PrintTo(const LedgerCounts& c, std::ostream* os) {
  *os << "(" << c.listed << ", " << c.rows << ", " << c.known_files << ")";
}
}  // namespace ledger
}  // namespace tarvex

namespace tarvex::ledger::test {

using namespace std::chrono_literals;

// On a bad timestamp it records a non-fatal failure and returns a default Instant, so the test
// goes on.
inline Instant at(std::string_view rfc3339) {
  auto t = Instant::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(Instant{});
}

// Statuses, built in one place.
namespace st {
inline UploadStatus queued(std::string m = {}) { return UploadStatus::queued(std::move(m)); }
inline UploadStatus duplicate() { return UploadStatus::duplicate(); }
inline UploadStatus in_flight() { return UploadStatus::in_flight(); }
inline UploadStatus skipped(SkipReason r) { return UploadStatus::skipped(r); }
inline UploadStatus rejected(std::string m = {}) { return UploadStatus::rejected(std::move(m)); }
inline UploadStatus rate_limited(std::string m = {}) { return UploadStatus::rate_limited(std::move(m)); }
inline UploadStatus unauthorized(std::string m = {}) { return UploadStatus::unauthorized(std::move(m)); }
inline UploadStatus forbidden(std::string m = {}) { return UploadStatus::forbidden(std::move(m)); }
inline UploadStatus error(std::string m = {}) { return UploadStatus::error(std::move(m)); }
inline UploadStatus success(std::string m = {}) { return UploadStatus::success(std::move(m)); }
inline UploadStatus unreadable(std::string m = {}) { return UploadStatus::unreadable(std::move(m)); }
}  // namespace st

struct TestEnv {
  // The shared time that every ledger opened from these options reads. Changing *now moves their
  // clock.
  std::shared_ptr<Instant> now = std::make_shared<Instant>(at("2024-05-01T12:00:00.000Z"));
  // Counts calls to the random source; the count also seeds each call's bytes.
  std::shared_ptr<std::atomic<unsigned>> draws = std::make_shared<std::atomic<unsigned>>(0);

  LedgerOptions options() const {
    LedgerOptions o;
    // Captures a copy of the shared pointer, so the clock reads the current *now at each call
    // rather than the value at open time.
    o.clock = [now = now] { return *now; };
    // Deterministic bytes that differ on each call: call n fills byte i with n + i, truncated to a
    // byte. The second call filling four bytes writes 2, 3, 4, 5.
    o.random_bytes = [draws = draws](std::span<unsigned char> out) {
      unsigned n = ++*draws;
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(n + i);
    };
    // A localized title and a stray blank are what real rows hold.
    o.display_map_name = [](std::string_view name) -> std::string {
      // Exact, case-sensitive matches only: any other spelling passes through unchanged.
      if (name == "Verfluchtes Tal" || name == "cursed hollow") return "Cursed Hollow";
      return std::string(name);
    };
    return o;
  }
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ledger-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer in place, so tmpl then holds the created folder's
    // name.
    char* p = mkdtemp(tmpl.data());
    EXPECT_NE(p, nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // Removes the folder and its contents. Any error goes into ec and is not thrown, because a
    // destructor must not throw.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Every column of the first row of a query, as text (none for NULL).
inline std::vector<std::optional<std::string>> row_of(Ledger& ledger, const std::string& sql) {
  // Returns an empty vector when the statement fails to prepare or yields no row. A NULL column
  // becomes nullopt, and any other column becomes its text.
  return ledger.with_connection([&](Db& db) {
    std::vector<std::optional<std::string>> out;
    auto stmt = db.prepare(sql);
    EXPECT_TRUE(stmt.has_value()) << sql << ": " << (stmt ? "" : stmt.error().message);
    if (!stmt) return out;
    auto row = stmt->step();
    if (!row || !*row) return out;
    int n = sqlite3_column_count(stmt->raw());
    for (int i = 0; i < n; ++i) {
      const unsigned char* t = sqlite3_column_text(stmt->raw(), i);
      if (sqlite3_column_type(stmt->raw(), i) == SQLITE_NULL) out.emplace_back();
      else out.emplace_back(reinterpret_cast<const char*>(t));
    }
    return out;
  });
}

// The first column of the first row, or nullopt when there is no row.
inline std::optional<std::string> value_of(Ledger& ledger, const std::string& sql) {
  auto r = row_of(ledger, sql);
  if (r.empty()) return std::nullopt;
  return r[0];
}

inline void exec(Ledger& ledger, const std::string& sql) {
  ledger.with_connection([&](Db& db) {
    auto r = db.exec(sql);
    // A failing ASSERT here ends only the lambda, so the calling test records the failure and
    // keeps running.
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().message;
  });
}

// A minimal record: the uid is "uid-" plus the hash, the file name is fixed, and the time defaults
// to two hours before the environment's clock.
inline LedgerRecord record(std::string hash, UploadStatus status, std::string_view when = "2024-05-01T10:00:00.000Z") {
  LedgerRecord r;
  r.uid = "uid-" + hash;
  r.file_hash = std::move(hash);
  r.file_name = "match.StormReplay";
  r.status = std::move(status);
  r.recorded_at = at(when);
  return r;
}

class LedgerTest : public ::testing::Test {
 protected:
  // An open failure stops the test here, before ledger is used.
  void SetUp() override {
    auto opened = Ledger::open_in_memory(env.options());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    ledger = *opened;
  }
  TestEnv env;
  std::shared_ptr<Ledger> ledger;
};

}  // namespace tarvex::ledger::test
