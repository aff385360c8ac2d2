#pragma once
// The upload ledger: the one SQLite store of what happened to every replay
// file (table `replays`), the file identities already seen on disk
// (`known_files`) and a few metadata keys (`meta`). One connection behind one
// mutex; every operation holds the mutex for its whole run, a transaction
// included, and returns its result or the SQLite layer's error text.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "json/json.h"
#include "ledger/sqlite.h"
#include "records.h"

namespace tarvex::ledger {

template <class T>
using Result = std::expected<T, std::string>;

inline constexpr std::size_t STATEMENT_CACHE_CAPACITY = 16;

// ---------------------------------------------------------------------------
// Stored statuses

inline constexpr std::array<std::string_view, 7> SETTLED_STATUSES = {
    "queued", "success", "skipped", "rejected", "duplicate", "forbidden", "unreadable"};
inline constexpr std::array<std::string_view, 3> RETRYABLE_STATUSES = {"rate_limited", "unauthorized", "error"};
inline constexpr std::array<std::string_view, 6> FAILED_STATUSES = {"rejected",     "forbidden", "rate_limited",
                                                                    "unauthorized", "error",     "unreadable"};
inline constexpr std::array<std::string_view, 2> SUCCESSFUL_STATUSES = {"queued", "success"};

// The same sets as they appear in statements, after "status IN ".
inline constexpr std::string_view RETRYABLE_STATUSES_SQL = "('rate_limited', 'unauthorized', 'error')";
inline constexpr std::string_view FAILED_STATUSES_SQL =
    "('rejected','forbidden','rate_limited','unauthorized','error','unreadable')";
inline constexpr std::string_view SUCCESSFUL_STATUSES_SQL = "('queued','success')";

// The columns read back for the history, in the order LedgerRecord::from_row expects.
inline constexpr std::string_view HISTORY_COLUMNS =
    "uid, file_hash, fingerprint, file_name, status, skip_reason, message, map_name, game_type, major_patch, "
    "policy_version, parser_version, batch_mode, listed, updated_at, skip_code, file_path, game_length_secs, "
    "player_hero, player_winner";

struct StoredStatus {
  std::string status;
  std::optional<std::string> skip_reason;
  std::optional<std::string> message;

  friend bool operator==(const StoredStatus&, const StoredStatus&) = default;
};

// The (status, skip_reason, message) columns of an outcome.
StoredStatus to_stored(const UploadStatus& status);
// Never fails: an unknown text reads as an error with the stored message, a
// skip without a known reason as old_patch.
UploadStatus from_stored(std::string status, std::optional<std::string> skip_reason,
                         std::optional<std::string> message);
bool is_settled_status(std::string_view status);

// ---------------------------------------------------------------------------
// Records handed to and read from the ledger

// What the ledger needs from its surroundings, injectable for tests.
struct LedgerOptions {
  // The current UTC time.
  std::function<Instant()> clock;
  // Fills the span with random bytes (version-4 UUIDs of placeholder rows).
  std::function<void(std::span<unsigned char>)> random_bytes;
  // The canonical display name of a trimmed, non-empty map title.
  std::function<std::string(std::string_view)> display_map_name;
};

struct LedgerRecord {
  std::string uid;
  std::optional<std::string> file_hash;
  std::optional<std::string> fingerprint;
  std::string file_name;
  UploadStatus status;
  std::optional<std::string> map_name;
  std::optional<std::string> game_type;
  std::optional<std::string> major_patch;
  std::optional<std::string> policy_version;
  std::optional<std::uint32_t> parser_version;
  bool batch_mode = false;
  bool listed = true;
  Instant recorded_at{};
  std::optional<std::string> skip_code;
  std::optional<std::string> file_path;
  std::optional<std::uint32_t> game_length_secs;
  std::optional<std::string> player_hero;
  std::optional<bool> player_winner;
  // Unix seconds of the wanted next attempt; written, never read back.
  std::optional<std::int64_t> retry_at;

  // The front end's record of the row.
  UploadResult to_upload_result() const;
  // Reads one row of the history query (its HISTORY_COLUMNS, by position),
  // cleaning up what older or imported rows may hold; a column of the wrong
  // kind rejects the row.
  static SqlResult<LedgerRecord> from_row(const Stmt& row, const LedgerOptions& options);
};

struct KnownFileKey {
  std::string path_key;  // the full path, invalid UTF-8 replaced by U+FFFD
  std::int64_t size = 0;
  std::int64_t modified_ms = 0;

  // The key of a file on disk, its path made valid UTF-8.
  static KnownFileKey from_path(const std::filesystem::path& path, std::int64_t size, std::int64_t modified_ms);
};

enum class KnownFileStatus : std::uint8_t { Settled, SettledSkipped, Unknown };

struct LedgerCounts {
  std::int64_t listed = 0;
  std::int64_t rows = 0;
  std::int64_t known_files = 0;
  friend bool operator==(const LedgerCounts&, const LedgerCounts&) = default;
};

// ---------------------------------------------------------------------------
// History pages and statistics

// The request and reply records are the command boundary's.
using tarvex::HistoryPage;
using tarvex::HistoryQuery;
using tarvex::HistoryTab;
using tarvex::UploadStats;

// ---------------------------------------------------------------------------
// Helpers shared by the ledger's operations

inline constexpr std::uint32_t RETRY_FIRST_SECS = 120;
inline constexpr std::uint32_t RETRY_STEP_SECS = 60;
inline constexpr std::uint32_t RETRY_MAX_SECS = 21600;
inline constexpr std::size_t DUE_RETRY_LIMIT = 64;

// Delay before retry attempt n, spread per row by a fixed jitter derived from
// its uid (80 to 120 percent), 96 to 21600 seconds.
std::uint32_t retry_backoff_secs(std::uint32_t attempt, std::string_view uid);

// A hyphenated lower-case version-4 UUID from 16 random bytes.
std::string uuid_v4_from_bytes(std::span<const unsigned char, 16> bytes);

// The defaults: the system clock, OpenSSL's RAND_bytes and the analysis's
// canonical map names; a member left empty takes its default.
LedgerOptions default_options();

// The stored map name as shown: none stays none, a blank text stays as it
// is, anything else becomes the display name of its trimmed text.
std::optional<std::string> normalize_map_name(std::optional<std::string> name,
                                              const std::function<std::string(std::string_view)>& display);

class Ledger {
 public:
  static Result<std::shared_ptr<Ledger>> open(const std::filesystem::path& path, LedgerOptions options = {});
  static Result<std::shared_ptr<Ledger>> open_in_memory(LedgerOptions options = {});

  Ledger(Db db, LedgerOptions options);
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  void set_legacy_keys(std::unordered_set<std::string> keys);

  Result<std::optional<std::string>> meta_get(std::string_view key);
  Result<void> meta_set(std::string_view key, std::string_view value);
  Result<LedgerCounts> counts();
  Result<void> clear_all();

  // Recording outcomes. The flag tells whether the write newly listed the row.
  Result<bool> record_one(const LedgerRecord& record, const std::optional<KnownFileKey>& key);
  Result<std::size_t> record_batch(const std::vector<std::pair<LedgerRecord, std::optional<KnownFileKey>>>& items);

  // Retry scheduling.
  Result<std::vector<std::pair<std::int64_t, std::string>>> due_retries(std::int64_t now_secs);
  Result<bool> claim_due_retry(std::int64_t id, std::int64_t now_secs);
  Result<void> clear_retry(std::int64_t id);
  // A row's file hash (none when it has none or the row is gone), and the
  // end of its retries with a text saying why.
  Result<std::optional<std::string>> file_hash_of(std::int64_t id);
  Result<void> end_retry(std::int64_t id, std::string_view message);

  // Dedupe and file identity; these let the file through on any failure.
  KnownFileStatus known_file_status(std::string_view path_key, std::int64_t size, std::int64_t modified_ms);
  bool should_skip_path(std::string_view path_key, std::int64_t size, std::int64_t modified_ms,
                        std::int64_t now_secs);
  bool is_already_handled(const std::optional<std::string>& file_hash, const std::optional<std::string>& fingerprint);

  // Clean-up: the deleted rows take their file identities with them.
  Result<bool> delete_unreadable(std::string_view file_hash);
  Result<std::int64_t> clear_failed();
  Result<std::int64_t> delete_forbidden();
  Result<std::int64_t> purge_policy_skips(std::string_view policy_version);
  Result<std::int64_t> purge_parser_skips(std::uint32_t parser_version);

  // History and statistics over the listed rows.
  Result<HistoryPage> history_page(const HistoryQuery& query);
  Result<UploadStats> stats();

  // Runs f on the connection under the ledger's mutex (the legacy import's
  // transaction; tests that inspect rows).
  template <class F>
  auto with_connection(F&& f) {
    std::lock_guard lock(db_mutex_);
    return std::forward<F>(f)(db_);
  }

  const LedgerOptions& options() const { return options_; }

 private:
  // What this database offers the history queries beyond the plain tables:
  // the per-tab column, indexes and counters, and the search index. A file
  // left by a newer program may lack them; the queries then scan.
  struct HistorySupport {
    bool tab_counts = false;
    bool search_index = false;
    // SQLite builds differ on whether LIKE matches blob values; the search
    // index holds none, so it only stands in for a LIKE that matches none.
    bool like_matches_blobs = true;
  };
  static HistorySupport detect_history_support(Db& db);
  Result<std::uint32_t> history_total(HistoryTab tab);
  Result<std::vector<std::int64_t>> search_ids(const std::string& match, std::uint32_t limit, std::uint32_t offset,
                                               HistoryTab tab, std::uint32_t& total);

  std::shared_mutex legacy_mutex_;
  std::unordered_set<std::string> legacy_keys_;
  std::mutex db_mutex_;
  Db db_;
  LedgerOptions options_;
  HistorySupport support_;
};

// The start of the current local day (the process's time zone) as a UTC
// instant: the earlier one when midnight occurs twice, the first instant of
// the day when clocks jump over midnight.
Instant local_day_start(Instant now);

}  // namespace tarvex::ledger
