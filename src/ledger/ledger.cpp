/*
 * Keeps the upload ledger in SQLite: one replays row per file (found by file hash, or by
 * fingerprint when there is no hash), known_files rows that tie a path, size and modification time
 * to a replays row, and a meta table of key/value pairs. Each database call runs under db_mutex_,
 * while the legacy dedupe keys sit behind their own shared mutex. Outcomes go through
 * record_outcome inside a transaction, which chooses between an insert, a full update or filling
 * empty columns, and sets the retry schedule (attempt_count, next_attempt_at) with a backoff that
 * varies by uid. The schema features found by detect_history_support at construction decide
 * whether history pages and statistics use the per-tab counters, the search index or plain scans.
 */
#include "ledger/ledger.h"


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "ledger/schema.h"
#include "logging.h"
#include "platform/crypto.h"
#include "model.h"
#include "unicode.h"

namespace tarvex::ledger {

namespace {

using Type = UploadStatus::Kind;

// Stored text of each upload status kind, read in both directions: status_text and to_stored go
// from kind to text, and from_stored goes from text back to kind.
constexpr std::array<std::pair<Type, std::string_view>, 11> STATUS_TEXTS = {{
    {Type::Queued, "queued"},
    {Type::Duplicate, "duplicate"},
    {Type::InFlight, "in_flight"},
    {Type::Skipped, "skipped"},
    {Type::Rejected, "rejected"},
    {Type::RateLimited, "rate_limited"},
    {Type::Unauthorized, "unauthorized"},
    {Type::Forbidden, "forbidden"},
    {Type::Error, "error"},
    {Type::Success, "success"},
    {Type::Unreadable, "unreadable"},
}};

// A kind missing from the table is written as "error".
std::string_view status_text(Type t) {
  for (const auto& [type, text] : STATUS_TEXTS)
    if (type == t) return text;
  return "error";
}

// Treats an empty string like no value, so an empty hash or fingerprint is never bound as a lookup
// key.
std::optional<std::string> non_empty(const std::optional<std::string>& s) {
  if (s && !s->empty()) return s;
  return std::nullopt;
}

// Clamps at the int64 maximum when a positive b would overflow; a negative or zero b is added
// unchanged.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  return a + b;
}

// Floors to whole seconds, so an instant before the epoch rounds down rather than toward zero.
std::int64_t unix_seconds(Instant t) {
  return std::chrono::floor<std::chrono::seconds>(t.time.time_since_epoch()).count();
}

// Turns a SqlError into the text error that the public Result carries.
template <class T>
Result<T> fail(SqlError e) {
  return std::unexpected(sql_error_text(std::move(e)));
}

}  // namespace

// ---------------------------------------------------------------------------
// Stored statuses

StoredStatus to_stored(const UploadStatus& status) {
  // Duplicate and InFlight store only the status text, Skipped stores only its reason word, and
  // every other kind stores only its message.
  StoredStatus out;
  Type t = status.kind();
  out.status = std::string(status_text(t));
  switch (t) {
    case Type::Duplicate:
    case Type::InFlight: break;
    case Type::Skipped: out.skip_reason = std::string(skip_reason_word(status.skip_reason())); break;
    default: out.message = status.message(); break;
  }
  return out;
}

// Builds a status back from its stored columns. A missing message reads as empty, a skip with a
// missing or unknown reason word reads as OldPatch, and a status text outside STATUS_TEXTS becomes
// an error carrying the stored message.
UploadStatus from_stored(std::string status, std::optional<std::string> skip_reason,
                         std::optional<std::string> message) {
  std::string m = message ? std::move(*message) : std::string();
  for (const auto& [type, text] : STATUS_TEXTS) {
    if (text != status) continue;
    switch (type) {
      case Type::Duplicate: return UploadStatus::duplicate();
      case Type::InFlight: return UploadStatus::in_flight();
      case Type::Skipped: {
        auto reason = skip_reason ? skip_reason_from_word(*skip_reason) : std::nullopt;
        return UploadStatus::skipped(reason.value_or(SkipReason::OldPatch));
      }
      default: return UploadStatus::with_message(type, std::move(m));
    }
  }
  return UploadStatus::error(std::move(m));
}

// True only for texts listed in SETTLED_STATUSES. A row with a settled status is final: it answers
// dedupe lookups and takes no retry schedule.
bool is_settled_status(std::string_view status) {
  return std::find(SETTLED_STATUSES.begin(), SETTLED_STATUSES.end(), status) != SETTLED_STATUSES.end();
}

// ---------------------------------------------------------------------------
// Records

UploadResult LedgerRecord::to_upload_result() const {
  // Maps a ledger row to what the history view shows. A missing file hash becomes an empty string,
  // and the recorded time is used as the upload time.
  UploadResult r;
  r.id = uid;
  r.file_name = file_name;
  r.file_hash = file_hash.value_or(std::string());
  r.fingerprint = fingerprint;
  r.tarvex_status = status;
  r.map_name = map_name;
  // A patch is shown in parentheses after the game type, e.g. game type "Storm League" with patch
  // "2.55" gives "Storm League (2.55)". Without a game type no game result is set, even when a
  // patch is known.
  if (game_type) r.game_result = major_patch ? fmt::format("{} ({})", *game_type, *major_patch) : *game_type;
  r.game_length_secs = game_length_secs;
  r.player_hero = player_hero;
  r.player_winner = player_winner;
  r.uploaded_at = recorded_at;
  r.batch_mode = batch_mode;
  return r;
}

// The path key is the platform's native path converted to valid UTF-8, so any path can be bound as
// SQLite text.
KnownFileKey KnownFileKey::from_path(const std::filesystem::path& path, std::int64_t size, std::int64_t modified_ms) {
  return KnownFileKey{unicode::to_valid_utf8(path.native()), size, modified_ms};
}


// ---------------------------------------------------------------------------
// Helpers

std::uint32_t retry_backoff_secs(std::uint32_t attempt, std::string_view uid) {
  // A hash of the uid, reduced to 0..255 at every step, gives each replay its own fixed spread, so
  // replays that failed together do not all retry at the same second.
  std::uint32_t h = 0;
  for (unsigned char b : uid) h = (h * 31 + b) % 256;
  // The spread runs from 80% (h = 0) to 120% (h = 255, since 255 * 41 / 256 = 40). For uid "a": h
  // = 97, percent = 80 + 3977 / 256 = 95.
  std::uint64_t percent = 80 + (h * 41) / 256;
  std::uint64_t base = RETRY_FIRST_SECS;
  // Attempt 0 waits RETRY_FIRST_SECS. Later attempts double RETRY_STEP_SECS once per attempt, with
  // the shift stopping at 10 and the value capped at RETRY_MAX_SECS; attempt 3, for example, gives
  // 8 * RETRY_STEP_SECS when that stays under the cap.
  if (attempt > 0) base = std::min<std::uint64_t>(RETRY_STEP_SECS << std::min<std::uint32_t>(attempt, 10), RETRY_MAX_SECS);
  // The spread can push a capped base up to 120%, so the result is capped again.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(base * percent / 100, RETRY_MAX_SECS));
}

std::string uuid_v4_from_bytes(std::span<const unsigned char, 16> in) {
  // crypto::make_uuid_v4 receives a copy, so the caller's bytes are never changed.
  std::array<std::uint8_t, 16> b;
  std::copy(in.begin(), in.end(), b.begin());
  crypto::make_uuid_v4(b);
  return crypto::format_uuid(b);
}

LedgerOptions default_options() {
  // Clock, random source and map-name display used when the caller sets none.
  LedgerOptions o;
  o.clock = [] { return Instant::now(); };
  o.random_bytes = [](std::span<unsigned char> out) { crypto::random_bytes(out); };
  o.display_map_name = [](std::string_view name) { return model::display_map_name(name); };
  return o;
}

namespace {

// Fills in only the function members the caller left empty, so a test can replace just the clock
// and keep the other defaults.
LedgerOptions complete(LedgerOptions o) {
  auto d = default_options();
  if (!o.clock) o.clock = std::move(d.clock);
  if (!o.random_bytes) o.random_bytes = std::move(d.random_bytes);
  if (!o.display_map_name) o.display_map_name = std::move(d.display_map_name);
  return o;
}

}  // namespace

// No name stays none. A name that is blank after trimming is kept exactly as given. Any other name
// is trimmed and passed through the display function.
std::optional<std::string> normalize_map_name(std::optional<std::string> name,
                                              const std::function<std::string(std::string_view)>& display) {
  if (!name) return std::nullopt;
  std::string trimmed = unicode::trim(*name);
  if (trimmed.empty()) return name;
  return display(trimmed);
}

// ---------------------------------------------------------------------------
// Opening

Ledger::Ledger(Db db, LedgerOptions options) : db_(std::move(db)), options_(complete(std::move(options))) {
  // The schema features are detected once, here, and history_page and stats rely on them for the
  // whole life of the ledger.
  db_.set_cache_capacity(STATEMENT_CACHE_CAPACITY);
  support_ = detect_history_support(db_);
}

// Feature probe of an opened, initialised database. A failing probe query turns its feature off,
// except for like_matches_blobs, which it turns on.
Ledger::HistorySupport Ledger::detect_history_support(Db& db) {
  HistorySupport s;
  auto counters = query_count(db,
                              "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('history_counts', "
                              "'replays_count_insert', 'replays_count_delete', 'replays_count_update')");
  // The counters need the history_counts table and all three replays_count_* triggers (four names
  // in sqlite_master), plus a history_tab column on replays; preparing a query on that column
  // fails when it is missing.
  s.tab_counts = counters && *counters == 4 && db.prepare("SELECT history_tab FROM replays LIMIT 0").has_value();
  // The search index is used only together with the tab counters, because search_ids walks the tab
  // column when it pages through common matches.
  s.search_index = s.tab_counts && schema::has_search_index(db);
  auto blobs = query_count(db, "SELECT CAST('a' AS BLOB) LIKE 'a'");
  // When the probe cannot run it counts as true, and history_page then never takes the index path.
  s.like_matches_blobs = !blobs || *blobs != 0;
  return s;
}

namespace {

// The schema is initialised before the Ledger is built, so detect_history_support in the
// constructor sees the final tables.
Result<std::shared_ptr<Ledger>> init_ledger(SqlResult<Db> opened, LedgerOptions options) {
  if (!opened) return std::unexpected(sql_error_text(std::move(opened.error())));
  Db db = std::move(*opened);
  if (auto r = schema::init_schema(db); !r) return std::unexpected(std::move(r.error()));
  return std::make_shared<Ledger>(std::move(db), std::move(options));
}

}  // namespace

// Creates the parent directory first. An error there is returned as its message, and no database
// is opened.
Result<std::shared_ptr<Ledger>> Ledger::open(const std::filesystem::path& path, LedgerOptions options) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
  }
  return init_ledger(Db::open(path.string()), std::move(options));
}

Result<std::shared_ptr<Ledger>> Ledger::open_in_memory(LedgerOptions options) {
  // Each in-memory open gives a new, empty database.
  return init_ledger(Db::open(":memory:"), std::move(options));
}

// Replaces the whole key set under the exclusive lock, while is_already_handled reads it under the
// shared one.
void Ledger::set_legacy_keys(std::unordered_set<std::string> keys) {
  std::unique_lock lock(legacy_mutex_);
  legacy_keys_ = std::move(keys);
}

// ---------------------------------------------------------------------------
// meta, counts, clearing

Result<std::optional<std::string>> Ledger::meta_get(std::string_view key) {
  // Read the same way as the other single-value lookups: any SQL failure becomes an error.
  std::lock_guard lock(db_mutex_);
  auto stmt = db_.prepare("SELECT value FROM meta WHERE key = ?1");
  if (!stmt) return fail<std::optional<std::string>>(stmt.error());
  if (auto b = stmt->bind(1, key); !b) return fail<std::optional<std::string>>(b.error());
  auto row = stmt->step();
  if (!row) return fail<std::optional<std::string>>(row.error());
  // A missing key is a value of none, not an error.
  if (!*row) return std::optional<std::string>{};
  auto value = stmt->get_text(0);
  if (!value) return fail<std::optional<std::string>>(value.error());
  return std::optional<std::string>{std::move(*value)};
}

Result<void> Ledger::meta_set(std::string_view key, std::string_view value) {
  std::lock_guard lock(db_mutex_);
  // Upsert: a second set of the same key overwrites its value.
  auto stmt = db_.prepare(
      "INSERT INTO meta (key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
  if (!stmt) return fail<void>(stmt.error());
  if (auto b = stmt->bind_all(key, value); !b) return fail<void>(b.error());
  if (auto r = stmt->execute(); !r) return fail<void>(r.error());
  return {};
}

// Three separate counts taken under one lock: listed rows, all rows and known files.
Result<LedgerCounts> Ledger::counts() {
  std::lock_guard lock(db_mutex_);
  LedgerCounts c;
  auto listed = query_count(db_, "SELECT COUNT(*) FROM replays WHERE listed = 1");
  if (!listed) return fail<LedgerCounts>(listed.error());
  auto rows = query_count(db_, "SELECT COUNT(*) FROM replays");
  if (!rows) return fail<LedgerCounts>(rows.error());
  auto known = query_count(db_, "SELECT COUNT(*) FROM known_files");
  if (!known) return fail<LedgerCounts>(known.error());
  return LedgerCounts{*listed, *rows, *known};
}

namespace {

// The connection set up for the clear, and back as it was afterwards,
// whichever way it ends (foreign keys can only be switched outside a
// transaction). Emptying whole tables wants triggers and foreign keys off,
// so that SQLite frees each table's pages at once instead of deleting row by
// row, and freed pages left as they are rather than overwritten with zeros,
// this SQLite's default, which would write the whole history out once more.
// Deleting row by row wants foreign keys on, whatever the connection was
// left with, so that other tables' keys act on every row that goes.
class ClearSettings {
 public:
  // Bulk mode wants foreign keys off and row-by-row mode wants them on. The current value is read
  // first so the destructor can put it back.
  ClearSettings(Db& db, bool bulk) : db_(db), bulk_(bulk) {
    const std::int64_t keys = bulk_ ? 0 : 1;
    foreign_keys_ = setting("foreign_keys");
    // The setting is switched only when it could be read and differs from the wanted value. An
    // unreadable value (-1) is never changed or restored.
    switch_keys_ = foreign_keys_ >= 0 && foreign_keys_ != keys;
    if (switch_keys_) (void)db_.exec(fmt::format("PRAGMA foreign_keys = {}", keys));
    if (!bulk_) return;
    secure_delete_ = setting("secure_delete");
    // Only secure_delete = 1 is lowered to FAST; any other value is left alone and not restored.
    if (secure_delete_ == 1) (void)db_.exec("PRAGMA secure_delete = FAST");
    // The value enable_triggers returns is kept and handed back to it in the destructor.
    triggers_ = db_.enable_triggers(false);
  }
  ~ClearSettings() {
    // Undoes the constructor in reverse order, and only what the constructor actually changed.
    if (bulk_) {
      db_.enable_triggers(triggers_);
      if (secure_delete_ == 1) (void)db_.exec("PRAGMA secure_delete = 1");
    }
    if (switch_keys_) (void)db_.exec(fmt::format("PRAGMA foreign_keys = {}", foreign_keys_));
  }
  ClearSettings(const ClearSettings&) = delete;
  ClearSettings& operator=(const ClearSettings&) = delete;

 private:
  // A setting that cannot be read is left alone.
  std::int64_t setting(std::string_view name) {
    auto v = query_count(db_, fmt::format("PRAGMA {}", name));
    return v ? *v : -1;
  }

  Db& db_;
  bool bulk_;
  std::int64_t foreign_keys_ = -1;
  bool switch_keys_ = false;
  std::int64_t secure_delete_ = -1;
  bool triggers_ = true;
};

}  // namespace

Result<void> Ledger::clear_all() {
  std::lock_guard lock(db_mutex_);
  // Deleted one by one through the triggers and the cascade, a large history
  // took seconds on the window's thread; emptied whole, with the counters and
  // the search index reset alongside in the same transaction, it takes a
  // moment. Either way it is one transaction, so a refusal leaves nothing
  // half cleared.
  auto bulk = schema::bulk_clear_script(db_);
  // A script means the tables can be emptied in bulk; none means the row-by-row script below.
  if (!bulk) return fail<void>(bulk.error());
  // Declared before the transaction. It switches foreign keys while no transaction is open, and
  // because locals are destroyed in reverse order, the transaction is committed or rolled back
  // before the settings are restored.
  ClearSettings settings(db_, bulk->has_value());
  auto tx = Transaction::begin(db_);
  if (!tx) return fail<void>(tx.error());
  // Runs the bulk script when there is one, otherwise schema::ROW_BY_ROW_CLEAR.
  if (auto r = db_.exec(*bulk ? **bulk : std::string(schema::ROW_BY_ROW_CLEAR)); !r) return fail<void>(r.error());
  // Checked before commit: if a history reference would be left dangling, its message is returned
  // and the guard rolls back the whole clear.
  auto dangling = schema::dangling_history_reference(db_);
  if (!dangling) return fail<void>(dangling.error());
  if (*dangling) return std::unexpected(std::move(**dangling));
  if (auto r = tx->commit(); !r) return fail<void>(r.error());
  return {};
}

// ---------------------------------------------------------------------------
// Recording outcomes

namespace {

// The fields of an already recorded row that record_outcome needs to choose its write and carry
// the attempt count forward.
struct ExistingRow {
  std::int64_t id = 0;
  std::string status;
  bool listed = false;
  std::int64_t attempt_count = 0;
};

// "+listed" keeps the lookup on the fingerprint index; offered the listed
// flag, the planner would walk the whole history once per recorded row.
Result<bool> fingerprint_listed_elsewhere(Db& db, const std::optional<std::string>& fp,
                                          const std::optional<std::string>& hash) {
  // With no fingerprint nothing can be listed elsewhere.
  if (!fp) return false;
  // Looks for a listed row with the same fingerprint but another file. With a hash, rows whose
  // file_hash differs, or is NULL (IS NOT counts NULL as different), qualify; without a hash, any
  // listed row with this fingerprint does.
  auto stmt = db.prepare_cached(
      "SELECT EXISTS(SELECT 1 FROM replays WHERE +listed = 1 AND fingerprint = ?1 AND (?2 IS NULL OR file_hash IS NOT ?2))");
  if (!stmt) return fail<bool>(stmt.error());
  if (auto b = (*stmt)->bind_all(fp, hash); !b) return fail<bool>(b.error());
  auto row = (*stmt)->step();
  if (!row) return fail<bool>(row.error());
  if (!*row) return false;
  auto v = (*stmt)->get_i64(0);
  if (!v) return fail<bool>(v.error());
  return *v != 0;
}

// Finds the row for this file: by file_hash when there is one, otherwise by fingerprint among rows
// without a hash. The caller makes sure at least one of the two is set. Only the first matching
// row is read.
Result<std::optional<ExistingRow>> find_existing(Db& db, const std::optional<std::string>& hash,
                                                 const std::optional<std::string>& fp) {
  using R = std::optional<ExistingRow>;
  // The unary plus keeps the planner on the fingerprint index: "file_hash IS
  // NULL" alone would walk every row without a hash.
  auto stmt = db.prepare_cached(hash ? "SELECT id, status, listed, COALESCE(attempt_count, 0) FROM replays WHERE file_hash = ?1"
                              : "SELECT id, status, listed, COALESCE(attempt_count, 0) FROM replays "
                                "WHERE +file_hash IS NULL AND fingerprint = ?1");
  if (!stmt) return fail<R>(stmt.error());
  // The same ?1 takes the hash or the fingerprint, matching the statement chosen above.
  if (auto b = (*stmt)->bind(1, hash ? *hash : *fp); !b) return fail<R>(b.error());
  auto row = (*stmt)->step();
  if (!row) return fail<R>(row.error());
  // No row: the outcome is inserted.
  if (!*row) return R{};
  ExistingRow e;
  auto id = (*stmt)->get_i64(0);
  if (!id) return fail<R>(id.error());
  auto status = (*stmt)->get_text(1);
  if (!status) return fail<R>(status.error());
  auto listed = (*stmt)->get_i64(2);
  if (!listed) return fail<R>(listed.error());
  auto attempts = (*stmt)->get_i64(3);
  if (!attempts) return fail<R>(attempts.error());
  e.id = *id;
  e.status = std::move(*status);
  e.listed = *listed != 0;
  e.attempt_count = *attempts;
  return R{std::move(e)};
}

enum class Write { Insert, FullUpdate, EnrichOnly };

// Decides, writes and links one outcome inside the caller's transaction.
Result<bool> record_outcome(Db& db, const LedgerRecord& rec, const std::optional<KnownFileKey>& key,
                            const std::function<std::string(std::string_view)>& display_map_name) {
  // Returns true only when this call made a row listed. It returns false for in-flight statuses,
  // for records with neither hash nor fingerprint, for enrichment-only writes and when the row was
  // already listed.
  Type type = rec.status.kind();
  // In-flight outcomes are never stored.
  if (type == Type::InFlight) return false;
  auto hash = non_empty(rec.file_hash);
  auto fp = non_empty(rec.fingerprint);
  // Without a hash or a fingerprint the file cannot be found again, so nothing is written.
  if (!hash && !fp) return false;

  auto existing = find_existing(db, hash, fp);
  if (!existing) return std::unexpected(std::move(existing.error()));

  StoredStatus stored = to_stored(rec.status);
  // The settledness of the new outcome decides both the write choice below and whether a retry is
  // scheduled.
  bool settled = is_settled_status(stored.status);
  std::string updated = rec.recorded_at.to_rfc3339_millis();
  std::int64_t recorded_secs = unix_seconds(rec.recorded_at);
  std::optional<std::string> map;
  // Same rule as normalize_map_name: a blank name is kept untrimmed and any other name is stored
  // in display form.
  if (rec.map_name) {
    std::string trimmed = unicode::trim(*rec.map_name);
    map = trimmed.empty() ? *rec.map_name : display_map_name(trimmed);
  }
  std::optional<std::string> path = non_empty(rec.file_path);
  // A record without its own path takes the known-file key's path, so due_retries can find the
  // file again.
  if (!path && key && !key->path_key.empty()) path = key->path_key;
  std::optional<std::int64_t> length;
  // Zero or negative lengths are stored as none.
  if (rec.game_length_secs && *rec.game_length_secs > 0) length = *rec.game_length_secs;
  std::optional<std::string> hero;
  if (rec.player_hero) {
    std::string t = unicode::trim(*rec.player_hero);
    if (!t.empty()) hero = std::move(t);
  }
  std::optional<std::int64_t> winner;
  if (rec.player_winner) winner = *rec.player_winner ? 1 : 0;
  std::optional<std::int64_t> parser;
  if (rec.parser_version) parser = *rec.parser_version;
  std::int64_t batch = rec.batch_mode ? 1 : 0;

  // No existing row means insert. An unsettled existing row is always overwritten. A settled one
  // is overwritten only by another settled, non-duplicate outcome; an unsettled or duplicate
  // outcome only fills its empty columns, so a final result is never replaced by a retryable or
  // duplicate one.
  Write write = Write::Insert;
  if (*existing) {
    if (!is_settled_status((*existing)->status)) write = Write::FullUpdate;
    else if (!settled || type == Type::Duplicate) write = Write::EnrichOnly;
    else write = Write::FullUpdate;
  }

  bool became_listed = false;
  std::int64_t row_id = *existing ? (*existing)->id : 0;

  // Enrichment keeps status, listing and schedule and fills only columns that are NULL. With
  // nothing to fill, no statement runs.
  if (write == Write::EnrichOnly) {
    if (fp || length || hero || winner) {
      auto stmt = db.prepare_cached(
          "UPDATE replays SET fingerprint = COALESCE(fingerprint, ?2), "
          "game_length_secs = COALESCE(game_length_secs, ?3), player_hero = COALESCE(player_hero, ?4), "
          "player_winner = COALESCE(player_winner, ?5) WHERE id=?1");
      if (!stmt) return fail<bool>(stmt.error());
      if (auto b = (*stmt)->bind_all(row_id, fp, length, hero, winner); !b) return fail<bool>(b.error());
      if (auto r = (*stmt)->execute(); !r) return fail<bool>(r.error());
    }
  } else {
    // A listed row stays listed. A listed duplicate or skip is listed only when no other file with
    // the same fingerprint is already listed, so one game is not listed twice.
    bool listed = rec.listed;
    if (*existing && (*existing)->listed) {
      listed = true;
    } else if (rec.listed && (type == Type::Duplicate || type == Type::Skipped)) {
      auto elsewhere = fingerprint_listed_elsewhere(db, fp, hash);
      if (!elsewhere) return std::unexpected(std::move(elsewhere.error()));
      listed = !*elsewhere;
    }

    // Settled outcomes store 0 attempts and no next attempt, which takes them off the retry
    // schedule.
    std::int64_t attempts = 0;
    std::optional<std::int64_t> next_attempt;
    if (!settled) {
      attempts = write == Write::Insert ? 1 : saturating_add((*existing)->attempt_count, 1);
      // A retry time given by the record wins. Otherwise, e.g. an update of a row with
      // attempt_count 2 gives attempts = 3 and next = recorded_secs + retry_backoff_secs(3, uid);
      // an insert gives attempts = 1 and uses attempt 0's backoff.
      next_attempt = rec.retry_at ? *rec.retry_at
                                  : saturating_add(recorded_secs,
                                                   retry_backoff_secs(write == Write::Insert
                                                                          ? 0
                                                                          : static_cast<std::uint32_t>(attempts),
                                                                      rec.uid));
    }
    std::int64_t listed_value = listed ? 1 : 0;

    // The bind order below must follow the 22 placeholders of the column list.
    if (write == Write::Insert) {
      auto stmt = db.prepare_cached(
          "INSERT INTO replays (uid, file_hash, fingerprint, file_name, status, skip_reason, message, map_name, "
          "game_type, major_patch, policy_version, parser_version, batch_mode, listed, updated_at, skip_code, "
          "file_path, attempt_count, next_attempt_at, game_length_secs, player_hero, player_winner) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22)");
      if (!stmt) return fail<bool>(stmt.error());
      if (auto b = (*stmt)->bind_all(rec.uid, hash, fp, rec.file_name, stored.status, stored.skip_reason, stored.message,
                                  map, rec.game_type, rec.major_patch, rec.policy_version, parser, batch,
                                  listed_value, updated, rec.skip_code, path, attempts, next_attempt, length, hero,
                                  winner);
          !b)
        return fail<bool>(b.error());
      if (auto r = (*stmt)->execute(); !r) return fail<bool>(r.error());
      row_id = db.last_insert_rowid();
      // A new row counts as newly listed exactly when it is stored listed.
      became_listed = listed;
    } else {
      // Status, listing and schedule columns are overwritten. The descriptive columns use
      // COALESCE(new, old), so a value missing from this record keeps what the row already has.
      auto stmt = db.prepare_cached(
          "UPDATE replays SET uid = ?2, file_name = ?3, status = ?4, skip_reason = ?5, message = ?6, "
          "policy_version = ?7, parser_version = ?8, batch_mode = ?9, listed = ?10, updated_at = ?11, "
          "attempt_count = ?12, next_attempt_at = ?13, fingerprint = COALESCE(?14, fingerprint), "
          "map_name = COALESCE(?15, map_name), game_type = COALESCE(?16, game_type), "
          "major_patch = COALESCE(?17, major_patch), skip_code = COALESCE(?18, skip_code), "
          "file_path = COALESCE(?19, file_path), game_length_secs = COALESCE(?20, game_length_secs), "
          "player_hero = COALESCE(?21, player_hero), player_winner = COALESCE(?22, player_winner) WHERE id=?1");
      if (!stmt) return fail<bool>(stmt.error());
      if (auto b = (*stmt)->bind_all(row_id, rec.uid, rec.file_name, stored.status, stored.skip_reason, stored.message,
                                  rec.policy_version, parser, batch, listed_value, updated, attempts, next_attempt, fp,
                                  map, rec.game_type, rec.major_patch, rec.skip_code, path, length, hero, winner);
          !b)
        return fail<bool>(b.error());
      if (auto r = (*stmt)->execute(); !r) return fail<bool>(r.error());
      // True only for an unlisted row that this update lists.
      became_listed = listed && !(*existing)->listed;
    }
  }

  // A file whose outcome is still to be retried is not stored as known.
  if (key && key->size != 0 && key->modified_ms != 0 && (settled || write == Write::EnrichOnly)) {
    // A zero size or modification time is never stored, which matches known_file_status treating
    // such keys as unknown. An existing entry for the same path is moved to this row and its new
    // size and time.
    auto stmt = db.prepare_cached(
        "INSERT INTO known_files (path_key, size, modified_ms, replay_id) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(path_key) DO UPDATE SET size = excluded.size, modified_ms = excluded.modified_ms, "
        "replay_id = excluded.replay_id");
    if (!stmt) return fail<bool>(stmt.error());
    if (auto b = (*stmt)->bind_all(key->path_key, key->size, key->modified_ms, row_id); !b) return fail<bool>(b.error());
    if (auto r = (*stmt)->execute(); !r) return fail<bool>(r.error());
  }
  // For enrichment-only writes this stays false.
  return became_listed;
}

}  // namespace

// One transaction per record. On failure the early return drops the guard without commit.
Result<bool> Ledger::record_one(const LedgerRecord& record, const std::optional<KnownFileKey>& key) {
  std::lock_guard lock(db_mutex_);
  auto tx = Transaction::begin(db_);
  if (!tx) return fail<bool>(tx.error());
  auto listed = record_outcome(db_, record, key, options_.display_map_name);
  if (!listed) return listed;  // the guard rolls back
  if (auto c = tx->commit(); !c) return fail<bool>(c.error());
  return listed;
}

// All items share one transaction, so the first failing record discards the whole batch.
Result<std::size_t> Ledger::record_batch(
    const std::vector<std::pair<LedgerRecord, std::optional<KnownFileKey>>>& items) {
  // An empty batch returns at once without taking the lock or opening a transaction.
  if (items.empty()) return 0;
  std::lock_guard lock(db_mutex_);
  auto tx = Transaction::begin(db_);
  if (!tx) return fail<std::size_t>(tx.error());
  for (const auto& [record, key] : items) {
    auto r = record_outcome(db_, record, key, options_.display_map_name);
    // The Transaction guard rolls back the items already written.
    if (!r) return std::unexpected(std::move(r.error()));
  }
  if (auto c = tx->commit(); !c) return fail<std::size_t>(c.error());
  // The count is of items recorded, not of rows that became listed.
  return items.size();
}

// ---------------------------------------------------------------------------
// Retry scheduling

Result<std::vector<std::pair<std::int64_t, std::string>>> Ledger::due_retries(std::int64_t now_secs) {
  using R = std::vector<std::pair<std::int64_t, std::string>>;
  // Lists due retries, oldest due first, capped at DUE_RETRY_LIMIT. Rows stay as they are;
  // claim_due_retry is what moves a row's next attempt forward.
  std::lock_guard lock(db_mutex_);
  auto stmt = db_.prepare(fmt::format(
      "SELECT id, file_path FROM replays WHERE status IN {} AND next_attempt_at IS NOT NULL "
      "AND next_attempt_at <= ?1 AND file_path IS NOT NULL ORDER BY next_attempt_at ASC LIMIT {}",
      RETRYABLE_STATUSES_SQL, DUE_RETRY_LIMIT));
  if (!stmt) return fail<R>(stmt.error());
  if (auto b = stmt->bind(1, now_secs); !b) return fail<R>(b.error());
  R out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail<R>(row.error());
    if (!*row) break;
    auto id = stmt->get_i64(0);
    auto path = stmt->get_text(1);
    // A row whose id or path cannot be read, or whose path is empty, is dropped from the list
    // without failing it.
    if (!id || !path || path->empty()) continue;
    out.emplace_back(*id, std::move(*path));
  }
  return out;
}

// Claims one due retry. The row must still have a retryable status and a due next attempt;
// otherwise the result is false and nothing changes.
Result<bool> Ledger::claim_due_retry(std::int64_t id, std::int64_t now_secs) {
  std::lock_guard lock(db_mutex_);
  auto select = db_.prepare(fmt::format(
      "SELECT uid, COALESCE(attempt_count, 0) FROM replays WHERE id = ?1 AND status IN {} "
      "AND next_attempt_at IS NOT NULL AND next_attempt_at <= ?2",
      RETRYABLE_STATUSES_SQL));
  if (!select) return fail<bool>(select.error());
  if (auto b = select->bind_all(id, now_secs); !b) return fail<bool>(b.error());
  auto row = select->step();
  if (!row) return fail<bool>(row.error());
  if (!*row) return false;
  auto uid = select->get_text(0);
  if (!uid) return fail<bool>(uid.error());
  auto count = select->get_i64(1);
  if (!count) return fail<bool>(count.error());

  // e.g. attempt_count 2 gives n = 3 and next = now_secs + retry_backoff_secs(3, uid), so each
  // claim pushes the next attempt further out.
  std::int64_t n = saturating_add(*count, 1);
  std::int64_t next = saturating_add(now_secs, retry_backoff_secs(static_cast<std::uint32_t>(n), *uid));
  // The UPDATE checks again that the attempt is due, so a row whose schedule moved forward in the
  // meantime is not claimed twice.
  auto update = db_.prepare(
      "UPDATE replays SET attempt_count = ?2, next_attempt_at = ?3 "
      "WHERE id = ?1 AND next_attempt_at IS NOT NULL AND next_attempt_at <= ?4");
  if (!update) return fail<bool>(update.error());
  if (auto b = update->bind_all(id, n, next, now_secs); !b) return fail<bool>(b.error());
  auto changed = update->execute();
  if (!changed) return fail<bool>(changed.error());
  // True only when the row was actually changed.
  return *changed > 0;
}

// Takes the row off the schedule and leaves its status and message as they are.
Result<void> Ledger::clear_retry(std::int64_t id) {
  std::lock_guard lock(db_mutex_);
  auto stmt = db_.prepare("UPDATE replays SET next_attempt_at = NULL WHERE id = ?1");
  if (!stmt) return fail<void>(stmt.error());
  if (auto b = stmt->bind(1, id); !b) return fail<void>(b.error());
  if (auto r = stmt->execute(); !r) return fail<void>(r.error());
  return {};
}

// No row and a row without a hash both give none.
Result<std::optional<std::string>> Ledger::file_hash_of(std::int64_t id) {
  using R = std::optional<std::string>;
  std::lock_guard lock(db_mutex_);
  auto stmt = db_.prepare("SELECT file_hash FROM replays WHERE id = ?1");
  if (!stmt) return fail<R>(stmt.error());
  if (auto b = stmt->bind(1, id); !b) return fail<R>(b.error());
  auto row = stmt->step();
  if (!row) return fail<R>(row.error());
  if (!*row) return R();
  auto hash = stmt->get_opt_text(0);
  if (!hash) return fail<R>(hash.error());
  return *hash;
}

// Like clear_retry, but the row's message is replaced with the final reason.
Result<void> Ledger::end_retry(std::int64_t id, std::string_view message) {
  std::lock_guard lock(db_mutex_);
  auto stmt = db_.prepare("UPDATE replays SET next_attempt_at = NULL, message = ?2 WHERE id = ?1");
  if (!stmt) return fail<void>(stmt.error());
  if (auto b = stmt->bind_all(id, message); !b) return fail<void>(b.error());
  if (auto r = stmt->execute(); !r) return fail<void>(r.error());
  return {};
}

// ---------------------------------------------------------------------------
// Dedupe and file identity

KnownFileStatus Ledger::known_file_status(std::string_view path_key, std::int64_t size, std::int64_t modified_ms) {
  // Returns Unknown without querying when size or modification time is zero, since record_outcome
  // never stores such keys.
  if (size == 0 || modified_ms == 0) return KnownFileStatus::Unknown;
  std::lock_guard lock(db_mutex_);
  auto stmt = db_.prepare_cached(
      "SELECT r.status FROM known_files k JOIN replays r ON r.id = k.replay_id "
      "WHERE k.path_key = ?1 AND k.size = ?2 AND k.modified_ms = ?3");
  // Any lookup failure reads as Unknown, so the file gets looked at again instead of being
  // skipped.
  if (!stmt) return KnownFileStatus::Unknown;
  if (!(*stmt)->bind_all(path_key, size, modified_ms)) return KnownFileStatus::Unknown;
  auto row = (*stmt)->step();
  if (!row || !*row) return KnownFileStatus::Unknown;
  auto status = (*stmt)->get_text(0);
  if (!status || !is_settled_status(*status)) return KnownFileStatus::Unknown;
  // A file is known only when its path, size and time all match and its replay row is settled; a
  // skipped row is reported apart from the others.
  return *status == "skipped" ? KnownFileStatus::SettledSkipped : KnownFileStatus::Settled;
}

// Skips a path that is settled, or whose row waits for a retry that is not yet due. Any lookup
// failure means the path is not skipped.
bool Ledger::should_skip_path(std::string_view path_key, std::int64_t size, std::int64_t modified_ms,
                              std::int64_t now_secs) {
  if (known_file_status(path_key, size, modified_ms) != KnownFileStatus::Unknown) return true;
  // The lock is taken only after known_file_status returns, since that method takes the same lock
  // itself.
  std::lock_guard lock(db_mutex_);
  auto stmt = db_.prepare(
      "SELECT EXISTS(SELECT 1 FROM replays WHERE file_path = ?1 AND next_attempt_at IS NOT NULL AND next_attempt_at > ?2)");
  if (!stmt || !stmt->bind_all(path_key, now_secs)) return false;
  auto row = stmt->step();
  if (!row || !*row) return false;
  auto v = stmt->get_i64(0);
  return v && *v != 0;
}

// True when any row with this hash or this fingerprint is settled, or, failing that, when either
// key is among the legacy keys.
bool Ledger::is_already_handled(const std::optional<std::string>& file_hash,
                                const std::optional<std::string>& fingerprint) {
  auto hash = non_empty(file_hash);
  auto fp = non_empty(fingerprint);
  if (!hash && !fp) return false;

  // Statuses are collected under the database lock, which is released before the legacy lock is
  // taken, so the two locks are never held together.
  std::vector<std::string> statuses;
  {
    std::lock_guard lock(db_mutex_);
    auto stmt = db_.prepare_cached(
        "SELECT status FROM replays WHERE (?1 IS NOT NULL AND file_hash = ?1) OR (?2 IS NOT NULL AND fingerprint = ?2)");
    if (!stmt) {
      // A failed lookup is logged and reads as not handled.
      TLOG_ERROR("ledger", "ledger lookup failed: {}", sql_error_text(stmt.error()));
      return false;
    }
    // A bind failure or a failing step ends the loop with the statuses read so far.
    if ((*stmt)->bind_all(hash, fp)) {
      for (;;) {
        auto row = (*stmt)->step();
        if (!row || !*row) break;
        if (auto s = (*stmt)->get_text(0)) statuses.push_back(std::move(*s));
      }
    }
  }
  for (const auto& s : statuses)
    if (is_settled_status(s)) return true;

  // An empty legacy set answers false without a lookup.
  std::shared_lock lock(legacy_mutex_);
  if (legacy_keys_.empty()) return false;
  return (hash && legacy_keys_.contains(*hash)) || (fp && legacy_keys_.contains(*fp));
}

// ---------------------------------------------------------------------------
// Clean-up

namespace {

// Runs one write statement and returns how many rows it changed; arguments are bound only when
// some are given.
template <class... Args>
Result<std::int64_t> delete_rows(Db& db, std::string_view sql, const Args&... args) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail<std::int64_t>(stmt.error());
  if constexpr (sizeof...(Args) > 0) {
    if (auto b = stmt->bind_all(args...); !b) return fail<std::int64_t>(b.error());
  }
  auto r = stmt->execute();
  if (!r) return fail<std::int64_t>(r.error());
  return *r;
}

}  // namespace

// True when an unreadable row with this hash was removed, so the file can be recorded afresh.
Result<bool> Ledger::delete_unreadable(std::string_view file_hash) {
  std::lock_guard lock(db_mutex_);
  auto n = delete_rows(db_, "DELETE FROM replays WHERE file_hash = ?1 AND status = 'unreadable'", file_hash);
  if (!n) return std::unexpected(std::move(n.error()));
  return *n != 0;
}

Result<std::int64_t> Ledger::clear_failed() {
  std::lock_guard lock(db_mutex_);
  // Returns how many failed rows were removed.
  return delete_rows(db_, fmt::format("DELETE FROM replays WHERE status IN {}", FAILED_STATUSES_SQL));
}

Result<std::int64_t> Ledger::delete_forbidden() {
  std::lock_guard lock(db_mutex_);
  return delete_rows(db_, "DELETE FROM replays WHERE status = 'forbidden'");
}

// Removes policy skips judged under another policy version, or under none, so those files are
// judged again under the current policy. Skips from the current version stay.
Result<std::int64_t> Ledger::purge_policy_skips(std::string_view policy_version) {
  std::lock_guard lock(db_mutex_);
  return delete_rows(db_,
                     "DELETE FROM replays WHERE status = 'skipped' "
                     "AND (skip_reason IN ('old_patch', 'unsupported_patch', 'disallowed_mode', 'too_large') "
                     "OR skip_code IN ('UNSUPPORTED_PATCH', 'DISALLOWED_MODE', 'TOO_LARGE')) "
                     "AND (policy_version IS NULL OR policy_version != ?1)",
                     policy_version);
}

// Removes parser-dependent skips and unreadable rows recorded by an older parser, or by no known
// parser. With parser_version 5, rows from 4 or NULL go, while 5 and 6 stay.
Result<std::int64_t> Ledger::purge_parser_skips(std::uint32_t parser_version) {
  std::lock_guard lock(db_mutex_);
  return delete_rows(db_,
                     "DELETE FROM replays WHERE ((status = 'skipped' AND skip_reason IN ('brawl', 'unknown_mode', "
                     "'no_winner')) OR status = 'unreadable') AND (parser_version IS NULL OR parser_version < ?1)",
                     static_cast<std::int64_t>(parser_version));
}

// ---------------------------------------------------------------------------
// History pages and statistics

namespace {

// The tab's rows: by the computed tab column where the schema has it (its
// indexes serve the pages), else by the status sets themselves.
std::string tab_condition(HistoryTab tab, bool by_column) {
  // The result is appended after "listed = 1", so each branch starts with " AND", and All adds
  // nothing.
  if (by_column) {
    switch (tab) {
      case HistoryTab::All: return "";
      case HistoryTab::Success: return " AND history_tab = 'success'";
      case HistoryTab::Duplicate: return " AND history_tab = 'duplicate'";
      case HistoryTab::Skipped: return " AND history_tab = 'skipped'";
      case HistoryTab::Failed: return " AND history_tab = 'failed'";
    }
    return "";
  }
  switch (tab) {
    case HistoryTab::All: return "";
    case HistoryTab::Success: return fmt::format(" AND status IN {}", SUCCESSFUL_STATUSES_SQL);
    case HistoryTab::Duplicate: return " AND status = 'duplicate'";
    case HistoryTab::Skipped: return " AND status = 'skipped'";
    case HistoryTab::Failed: return fmt::format(" AND status IN {}", FAILED_STATUSES_SQL);
  }
  return "";
}

// A LIKE pattern matching the text anywhere, with the pattern's own
// characters escaped by a backslash; none for a blank search.
std::optional<std::string> search_pattern(const std::optional<std::string>& search) {
  // A blank search gives no pattern, which the scan binds as NULL to mean no filter.
  if (!search) return std::nullopt;
  std::string text = unicode::trim(*search);
  if (text.empty()) return std::nullopt;
  // Escapes LIKE's own characters with a backslash (the ESCAPE '\' in the scan): "50%_off" becomes
  // "%50\%\_off%".
  std::string escaped;
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return "%" + escaped + "%";
}

// Text of the tab as stored in history_counts.tab and history_tab; All has none.
std::string_view tab_name(HistoryTab tab) {
  switch (tab) {
    case HistoryTab::All: return "";
    case HistoryTab::Success: return "success";
    case HistoryTab::Duplicate: return "duplicate";
    case HistoryTab::Skipped: return "skipped";
    case HistoryTab::Failed: return "failed";
  }
  return "";
}

// The search as a query of the search index, when the index answers it
// exactly as the LIKE of the plain path would: at least one trigram (three
// characters), valid UTF-8 that LIKE reads to its end (no NUL), and short of
// LIKE's pattern limit. The index holds the texts with ASCII letters folded
// and every character kept, so a phrase of the folded search's trigrams
// matches exactly the texts that contain it, ignoring ASCII case. It cannot
// meet the tab column, whose tokens are upper case.
std::optional<std::string> search_match(const std::optional<std::string>& search, HistoryTab tab) {
  // Gives no match for a missing search, and search_ids is then not used.
  if (!search) return std::nullopt;
  std::string text = unicode::trim(*search);
  if (text.size() > 1000 || text.find('\0') != std::string::npos || !unicode::is_valid_utf8(text))
    return std::nullopt;
  std::size_t characters = 0;
  // Counts characters, not bytes, by counting every byte that is not a UTF-8 continuation byte:
  // "Tow" gives 3, while a single two-byte character gives 1.
  for (unsigned char c : text) characters += (c & 0xC0) != 0x80;
  if (characters < 3) return std::nullopt;
  std::string phrase;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A double quote is doubled inside the quoted phrase.
    if (c == '"') phrase.push_back('"');
    phrase.push_back(c);
  }
  std::string match = "\"" + phrase + "\"";
  if (tab != HistoryTab::All) {
    // The tab token is the first three letters of the tab's name, upper-cased: Skipped gives
    // "SKI", so Cursed "Hollow on that tab gives "cursed ""hollow" AND tab : "SKI".
    std::string code(tab_name(tab).substr(0, 3));
    for (char& c : code) c = static_cast<char>(c - 'a' + 'A');
    match += " AND tab : \"" + code + "\"";
  }
  return match;
}

// Fails on counts below zero or above the uint32 range instead of truncating them.
Result<std::uint32_t> to_total(std::int64_t n) {
  if (n < 0 || n > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(fmt::format("Integer {} out of range at index 0", n));
  return static_cast<std::uint32_t>(n);
}

// Below this many matches the page is sorted from the matches themselves;
// above it the tab's newest-first index is walked until the page is full.
constexpr std::size_t SMALL_MATCH_SET = 256;

}  // namespace

SqlResult<LedgerRecord> LedgerRecord::from_row(const Stmt& row, const LedgerOptions& options) {
  // The first column that cannot be read as its kind rejects the row.
  std::optional<SqlError> error;
  // Records only the first failing column and returns an empty value, so every column is read but
  // the row is rejected at the end.
  auto take = [&error](auto read) {
    using V = typename decltype(read)::value_type;
    if (!read) {
      if (!error) error = std::move(read.error());
      return V{};
    }
    return std::move(*read);
  };
  LedgerRecord r;
  // The column indexes 0..19 must follow the order of HISTORY_COLUMNS in the queries that select
  // them.
  r.uid = take(row.get_text(0));
  r.file_hash = take(row.get_opt_text(1));
  r.fingerprint = take(row.get_opt_text(2));
  r.file_name = take(row.get_text(3));
  auto status = take(row.get_text(4));
  auto skip_reason = take(row.get_opt_text(5));
  auto message = take(row.get_opt_text(6));
  r.status = from_stored(std::move(status), std::move(skip_reason), std::move(message));
  r.map_name = normalize_map_name(take(row.get_opt_text(7)), options.display_map_name);
  r.game_type = take(row.get_opt_text(8));
  r.major_patch = take(row.get_opt_text(9));
  r.policy_version = take(row.get_opt_text(10));
  // The stored parser version is narrowed to 32 bits by a plain cast.
  if (auto pv = take(row.get_opt_i64(11))) r.parser_version = static_cast<std::uint32_t>(*pv);
  r.batch_mode = take(row.get_i64(12)) != 0;
  r.listed = take(row.get_i64(13)) != 0;
  auto updated = take(row.get_text(14));
  r.skip_code = take(row.get_opt_text(15));
  r.file_path = take(row.get_opt_text(16));
  // Lengths of zero or below read as none, as they are written.
  if (auto len = take(row.get_opt_i64(17)); len && *len > 0) r.game_length_secs = static_cast<std::uint32_t>(*len);
  if (auto hero = take(row.get_opt_text(18))) {
    std::string t = unicode::trim(*hero);
    if (!t.empty()) r.player_hero = std::move(t);
  }
  if (auto w = take(row.get_opt_i64(19))) r.player_winner = *w != 0;
  // Rejected before the time is parsed, so a row with an unreadable column never reaches the
  // clock.
  if (error) return std::unexpected(std::move(*error));
  // An unreadable time does not hide the row; it shows the time of the request.
  auto parsed = Instant::parse_rfc3339(updated);
  r.recorded_at = parsed ? *parsed : options.clock();
  return r;
}

// Sums the listed rows in the counters, of one tab or of all. It takes no lock itself;
// history_page calls it while holding db_mutex_.
Result<std::uint32_t> Ledger::history_total(HistoryTab tab) {
  std::string sql = "SELECT COALESCE(SUM(listed_rows), 0) FROM history_counts";
  if (tab != HistoryTab::All) sql += fmt::format(" WHERE tab = '{}'", tab_name(tab));
  auto n = query_count(db_, sql);
  if (!n) return fail<std::uint32_t>(n.error());
  return to_total(*n);
}

// Returns one page of ids for an index search and writes the total number of matches to total.
// Runs under the caller's db_mutex_.
Result<std::vector<std::int64_t>> Ledger::search_ids(const std::string& match, std::uint32_t limit,
                                                     std::uint32_t offset, HistoryTab tab, std::uint32_t& total) {
  using R = std::vector<std::int64_t>;
  std::vector<std::int64_t> matches;
  {
    auto stmt = db_.prepare("SELECT rowid FROM history_search WHERE history_search MATCH ?1");
    if (!stmt) return fail<R>(stmt.error());
    if (auto b = stmt->bind(1, match); !b) return fail<R>(b.error());
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail<R>(row.error());
      if (!*row) break;
      auto id = stmt->get_i64(0);
      if (!id) return fail<R>(id.error());
      matches.push_back(*id);
    }
  }
  // The total is the number of index matches, set even when the offset is beyond them.
  auto n = to_total(static_cast<std::int64_t>(matches.size()));
  if (!n) return std::unexpected(std::move(n.error()));
  total = *n;
  // Past the last match the page is empty; the total stays set.
  if (offset >= matches.size()) return R{};
  // The ids are sorted so that binary_search can test membership during the walk.
  if (!std::is_sorted(matches.begin(), matches.end())) std::sort(matches.begin(), matches.end());

  // The walk ends when it has seen this many matches. With offset 40 and limit 20 that is the 60th
  // hit.
  const std::uint64_t wanted = std::uint64_t{offset} + limit;
  R page;
  if (matches.size() > SMALL_MATCH_SET) {
    // Common matches: walk the tab's rows newest first, index only, keeping
    // the matching ones. The walk is bounded so that matches crowded at the
    // old end fall back to sorting the matches.
    auto walk = db_.prepare(fmt::format("SELECT id FROM replays WHERE listed = 1{} ORDER BY updated_at DESC, id DESC",
                                        tab_condition(tab, true)));
    if (walk) {
      // The walk may look at up to four rows per match. With 1000 matches, 4000 rows are walked at
      // most before falling back.
      const std::uint64_t budget = 4 * std::uint64_t{matches.size()};
      std::uint64_t seen = 0, hits = 0;
      for (;;) {
        auto row = walk->step();
        if (!row) break;
        // The tab ran out before the page filled, so the page holds every match past the offset.
        if (!*row) return page;  // every row of the tab was seen
        if (++seen > budget) break;
        auto id = walk->get_i64(0);
        if (!id) break;
        if (!std::binary_search(matches.begin(), matches.end(), *id)) continue;
        // The first offset hits are counted but not kept.
        if (hits++ >= offset) page.push_back(*id);
        if (hits == wanted) return page;
      }
    }
    // A walk cut short by the budget or by a failing step restarts from an empty page on the
    // sorted query below.
    page.clear();
  }
  // Few matches (or a walk cut short): order the matching rows themselves.
  auto stmt = db_.prepare(
      "SELECT id FROM replays WHERE id IN (SELECT rowid FROM history_search WHERE history_search MATCH ?1)\n"
      "         ORDER BY updated_at DESC, id DESC LIMIT ?2 OFFSET ?3");
  // The fallback orders the matches by the same newest-first key as the walk, so both paths give
  // the same pages.
  if (!stmt) return fail<R>(stmt.error());
  if (auto b = stmt->bind_all(match, static_cast<std::int64_t>(limit), static_cast<std::int64_t>(offset)); !b)
    return fail<R>(b.error());
  for (;;) {
    auto row = stmt->step();
    if (!row || !*row) break;
    auto id = stmt->get_i64(0);
    if (!id) break;
    page.push_back(*id);
  }
  return page;
}

Result<HistoryPage> Ledger::history_page(const HistoryQuery& query) {
  auto pattern = search_pattern(query.search);
  // The page size is kept between 1 and 500 whatever the caller asks.
  const std::uint32_t limit = std::clamp<std::uint32_t>(query.limit, 1, 500);
  const bool by_column = support_.tab_counts;
  std::optional<std::string> match;
  // The index answers only when the schema has it and LIKE does not match blobs, so both paths
  // give the same rows; otherwise the search goes to the LIKE scan.
  if (pattern && support_.search_index && !support_.like_matches_blobs) match = search_match(query.search, query.tab);

  // The pattern and the match are built before the lock is taken.
  std::lock_guard lock(db_mutex_);
  HistoryPage page;
  // Rows that fail to decode are left out of the page without failing it.
  auto read_rows = [&](Stmt& stmt) {
    for (;;) {
      auto row = stmt.step();
      if (!row || !*row) break;  // a failing step ends the page with the rows read so far
      auto record = LedgerRecord::from_row(stmt, options_);
      if (!record) continue;
      page.items.push_back(record->to_upload_result());
    }
  };

  // Index path: the ids come in page order, and each row is read by id with one statement bound
  // again per id.
  if (match) {
    auto ids = search_ids(*match, limit, query.offset, query.tab, page.total);
    if (!ids) return std::unexpected(std::move(ids.error()));
    auto stmt = db_.prepare(fmt::format("SELECT {} FROM replays WHERE id = ?1", HISTORY_COLUMNS));
    if (!stmt) return fail<HistoryPage>(stmt.error());
    for (std::int64_t id : *ids) {
      if (auto b = stmt->bind(1, id); !b) return fail<HistoryPage>(b.error());
      read_rows(*stmt);
      // Reset so the statement can be bound and stepped again for the next id.
      stmt->reset();
    }
    return page;
  }

  // No search and a counted schema: the total comes from the counters and the rows straight from
  // the tab's index.
  if (!pattern && by_column) {
    // Counted by the tab counters; the page comes straight off the tab's index.
    auto total = history_total(query.tab);
    if (!total) return std::unexpected(std::move(total.error()));
    page.total = *total;
    auto stmt = db_.prepare(fmt::format("SELECT {} FROM replays WHERE listed = 1{}\n"
                                        "         ORDER BY updated_at DESC, id DESC LIMIT ?1 OFFSET ?2",
                                        HISTORY_COLUMNS, tab_condition(query.tab, true)));
    if (!stmt) return fail<HistoryPage>(stmt.error());
    if (auto b = stmt->bind_all(static_cast<std::int64_t>(limit), static_cast<std::int64_t>(query.offset)); !b)
      return fail<HistoryPage>(b.error());
    read_rows(*stmt);
    return page;
  }

  // The scan: a search the index cannot answer, or a schema without it.
  std::string condition = "listed = 1" + tab_condition(query.tab, by_column) +
                          " AND (?1 IS NULL OR file_name LIKE ?1 ESCAPE '\\' OR map_name LIKE ?1 ESCAPE '\\' "
                          "OR player_hero LIKE ?1 ESCAPE '\\')";
  {
    // The count and the page share the same condition, so the total and the pages agree.
    auto stmt = db_.prepare("SELECT COUNT(*) FROM replays WHERE " + condition);
    if (!stmt) return fail<HistoryPage>(stmt.error());
    // A NULL pattern makes the LIKE part true for every row.
    if (auto b = stmt->bind(1, pattern); !b) return fail<HistoryPage>(b.error());
    auto row = stmt->step();
    if (!row) return fail<HistoryPage>(row.error());
    if (!*row) return std::unexpected(std::string("Query returned no rows"));
    auto n = stmt->get_i64(0);
    if (!n) return fail<HistoryPage>(n.error());
    auto total = to_total(*n);
    if (!total) return std::unexpected(std::move(total.error()));
    page.total = *total;
  }
  // In this statement ?1 is still the pattern, while ?2 and ?3 carry the limit and the offset.
  auto stmt = db_.prepare(fmt::format("SELECT {} FROM replays WHERE {}\n         ORDER BY updated_at DESC, id DESC LIMIT ?2 OFFSET ?3",
                                      HISTORY_COLUMNS, condition));
  if (!stmt) return fail<HistoryPage>(stmt.error());
  if (auto b = stmt->bind_all(pattern, static_cast<std::int64_t>(limit), static_cast<std::int64_t>(query.offset)); !b)
    return fail<HistoryPage>(b.error());
  read_rows(*stmt);
  return page;
}

// Returns the first instant of the local calendar day that contains now, correct across offset
// changes, repeated midnights and skipped midnights.
Instant local_day_start(Instant now) {
  using namespace std::chrono;
  ::tzset();
  // tzset is called first, so a changed time zone setting is read before the local date is taken.
  std::time_t t = static_cast<std::time_t>(unix_seconds(now));
  std::tm lt{};
  localtime_r(&t, &lt);
  std::tm midnight{};
  midnight.tm_year = lt.tm_year;
  midnight.tm_mon = lt.tm_mon;
  midnight.tm_mday = lt.tm_mday;
  // The wall-clock midnight read as if it were UTC; a local instant s shows
  // that wall time when s + its offset equals this value.
  const std::time_t wall = timegm(&midnight);
  // Local wall time of an instant, read as if it were UTC, so it compares directly with wall.
  auto wall_of = [](std::time_t s) {
    std::tm x{};
    localtime_r(&s, &x);
    return timegm(&x);
  };

  // Every UTC offset in force within 30 hours of the wall midnight. In UTC+2 that is {7200}, plus
  // the other offset when a change falls inside the window.
  std::set<long> offsets;
  for (int h = -30; h <= 30; ++h) {
    std::time_t s = wall + static_cast<std::time_t>(h) * 3600;
    std::tm x{};
    localtime_r(&s, &x);
    offsets.insert(x.tm_gmtoff);
  }
  std::optional<std::time_t> best;
  // An instant shows midnight when wall - offset maps back to wall. In UTC+2, cand = wall - 7200
  // is 00:00 local.
  for (long off : offsets) {
    std::time_t cand = wall - off;
    // When midnight happens twice, the earlier instant is taken.
    if (wall_of(cand) == wall && (!best || cand < *best)) best = cand;
  }
  // Invariant of the search: wall_of(lo) < wall <= wall_of(hi). It ends with hi as the first
  // second whose wall time is at or past midnight, e.g. 01:00:00 when clocks jump from 23:59:59 to
  // 01:00.
  if (!best) {
    // Clocks jumped over midnight: the day starts at the first instant whose
    // wall time is past it.
    std::time_t lo = wall - 30 * 3600, hi = wall + 30 * 3600;
    while (hi - lo > 1) {
      std::time_t mid = lo + (hi - lo) / 2;
      if (wall_of(mid) >= wall) hi = mid;
      else lo = mid;
    }
    best = hi;
  }
  // Converts whole seconds to nanoseconds for Instant.
  return Instant::from_unix_nanos(static_cast<std::int64_t>(*best) * 1'000'000'000);
}

// Counts listed rows per tab and today's successes from the local day start.
Result<UploadStats> Ledger::stats() {
  // The day boundary is worked out before the lock is taken. It is compared as text against
  // updated_at, which record_outcome writes with the same to_rfc3339_millis formatter.
  std::string boundary = local_day_start(options_.clock()).to_rfc3339_millis();
  std::lock_guard lock(db_mutex_);
  if (support_.tab_counts) {
    // The counters give every tab's size; only today's successes are
    // counted, off the success tab's index from the boundary on.
    UploadStats out{};
    // Each counter row adds to the total. Only the four named tabs also add to their own field, so
    // a tab with any other name counts in the total alone.
    auto counts = db_.prepare("SELECT tab, listed_rows FROM history_counts");
    if (!counts) return fail<UploadStats>(counts.error());
    for (;;) {
      auto row = counts->step();
      if (!row) return fail<UploadStats>(row.error());
      if (!*row) break;
      auto tab = counts->get_text(0);
      if (!tab) return fail<UploadStats>(tab.error());
      auto n = counts->get_i64(1);
      if (!n) return fail<UploadStats>(n.error());
      auto v = static_cast<std::uint64_t>(*n);
      out.total += v;
      if (*tab == "success") out.successful += v;
      else if (*tab == "failed") out.failed += v;
      else if (*tab == "duplicate") out.duplicates += v;
      else if (*tab == "skipped") out.skipped += v;
    }
    // Only today's successes need the rows, and they are counted off the success tab from the
    // boundary on.
    auto today = db_.prepare(
        "SELECT COUNT(*) FROM replays WHERE listed = 1 AND history_tab = 'success' AND updated_at >= ?1");
    if (!today) return fail<UploadStats>(today.error());
    if (auto b = today->bind(1, boundary); !b) return fail<UploadStats>(b.error());
    auto row = today->step();
    if (!row) return fail<UploadStats>(row.error());
    if (!*row) return std::unexpected(std::string("Query returned no rows"));
    auto n = today->get_i64(0);
    if (!n) return fail<UploadStats>(n.error());
    out.today = static_cast<std::uint64_t>(*n);
    return out;
  }
  // Without counters one pass over the listed rows does it all. Each SUM adds 1 per row whose
  // condition is true, and COALESCE turns an empty ledger into zeros.
  auto stmt = db_.prepare(fmt::format(
      "SELECT COUNT(*), COALESCE(SUM(status IN {0}), 0), COALESCE(SUM(status IN {1}), 0), "
      "COALESCE(SUM(status = 'duplicate'), 0), COALESCE(SUM(status = 'skipped'), 0), "
      "COALESCE(SUM(status IN {0} AND updated_at >= ?1), 0) FROM replays WHERE listed = 1",
      SUCCESSFUL_STATUSES_SQL, FAILED_STATUSES_SQL));
  if (!stmt) return fail<UploadStats>(stmt.error());
  if (auto b = stmt->bind(1, boundary); !b) return fail<UploadStats>(b.error());
  auto row = stmt->step();
  if (!row) return fail<UploadStats>(row.error());
  if (!*row) return std::unexpected(std::string("Query returned no rows"));
  // In column order: all listed rows, successes, failures, duplicates, skips and today's
  // successes.
  std::array<std::uint64_t, 6> v{};
  for (int i = 0; i < 6; ++i) {
    auto n = stmt->get_i64(i);
    if (!n) return fail<UploadStats>(n.error());
    v[static_cast<std::size_t>(i)] = static_cast<std::uint64_t>(*n);
  }
  return UploadStats{v[0], v[1], v[2], v[3], v[4], v[5]};
}

}  // namespace tarvex::ledger
