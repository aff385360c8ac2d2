/*
 * Imports a legacy upload history, a list of done-keys and a map of known files, all given as
 * already parsed JSON values, into the replays and known_files tables. import_legacy_history
 * returns early when the meta done flag is set. Otherwise read_inputs decodes all three values
 * before any write, and an Import object then, inside one transaction, stores the history rows,
 * links the known files, adds placeholders for unresolved keys, verifies the result, records the
 * done flag with the report and commits. History rows go first so that the later steps can resolve
 * file hashes and keys against them. Import carries the running ImportReport and the set of
 * history hashes between these steps. legacy_dedupe_keys is a separate, lenient reader of the same
 * values that never fails.
 */
#include "ledger/import_json.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "model.h"
#include "unicode.h"

namespace tarvex::ledger::import_json {

namespace {

using Kind = UploadStatus::Kind;

// Turns a database error into this module's error text, so each SQL step can return early with one
// expression whatever its result type.
template <class T>
Result<T> fail(SqlError e) {
  return std::unexpected(sql_error_text(std::move(e)));
}

// An empty fingerprint is passed on as none rather than as an empty text.
std::optional<std::string> non_empty(const std::optional<std::string>& s) {
  if (s && !s->empty()) return s;
  return std::nullopt;
}

// Exactly 64 hex digits of either case, e.g. 64 characters from 0-9 and a-f; 63 or 65 digits, or
// any other character, fail, and legacy_key then treats the key as a fingerprint.
bool is_hex_key(std::string_view k) {
  return k.size() == 64 && std::all_of(k.begin(), k.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

// The last component of a path text; none for a path ending in "..".
std::string file_name_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Drops trailing "/." components together with the slashes before them: "a/b/./" loses its slash
  // to become "a/b/.", then "a/b", whose last component is "b".
  while (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
    path.remove_suffix(2);
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  }
  auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // An empty name comes back for "..", "." or "a/..", since none of them names a file.
  if (last == ".." || last == "." || last == "/") return {};
  return std::string(last);
}

// --- SQL routines run inside the import's transaction ---

// Whether a row answers a legacy done-key. Forbidden and unreadable rows do not.
Result<bool> legacy_key_settled(Db& db, std::string_view key) {
  // The one key is compared with both file_hash and fingerprint, and only rows whose status is in
  // LEGACY_KEY_STATUSES_SQL count; EXISTS yields a single 0 or 1.
  auto stmt = db.prepare(fmt::format(
      "SELECT EXISTS(SELECT 1 FROM replays WHERE (file_hash = ?1 OR fingerprint = ?1) AND status IN {})",
      LEGACY_KEY_STATUSES_SQL));
  if (!stmt) return fail<bool>(stmt.error());
  if (auto b = stmt->bind(1, key); !b) return fail<bool>(b.error());
  auto row = stmt->step();
  if (!row) return fail<bool>(row.error());
  // With no row at all the key is treated as not settled.
  if (!*row) return false;
  auto v = stmt->get_i64(0);
  if (!v) return fail<bool>(v.error());
  return *v != 0;
}

// Exact match on file_hash; none when no row has that hash.
Result<std::optional<std::int64_t>> resolve_replay_id(Db& db, std::string_view file_hash) {
  using R = std::optional<std::int64_t>;
  auto stmt = db.prepare("SELECT id FROM replays WHERE file_hash = ?1");
  if (!stmt) return fail<R>(stmt.error());
  if (auto b = stmt->bind(1, file_hash); !b) return fail<R>(b.error());
  auto row = stmt->step();
  if (!row) return fail<R>(row.error());
  if (!*row) return R{};
  auto id = stmt->get_i64(0);
  if (!id) return fail<R>(id.error());
  return R{*id};
}

// An unlisted row standing in for a file or key the legacy store knew
// without its history. No ON CONFLICT: a hash already present is an error.
Result<std::int64_t> insert_placeholder_row(Db& db, const LedgerOptions& options,
                                            const std::optional<std::string>& file_hash,
                                            const std::optional<std::string>& fingerprint, std::string_view file_name,
                                            const UploadStatus& status) {
  // The uid comes from 16 random bytes supplied by the options, and the row is written with
  // batch_mode 1, listed 0 and the ledger clock's current time.
  StoredStatus stored = to_stored(status);
  std::array<unsigned char, 16> random{};
  options.random_bytes(random);
  std::string uid = uuid_v4_from_bytes(random);
  std::string now = options.clock().to_rfc3339_millis();
  auto stmt = db.prepare(
      "INSERT INTO replays (uid, file_hash, fingerprint, file_name, status, skip_reason, message, batch_mode, listed, "
      "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, 0, ?8)");
  if (!stmt) return fail<std::int64_t>(stmt.error());
  if (auto b = stmt->bind_all(uid, file_hash, fingerprint, file_name, stored.status, stored.skip_reason,
                              stored.message, now);
      !b)
    return fail<std::int64_t>(b.error());
  if (auto r = stmt->execute(); !r) return fail<std::int64_t>(r.error());
  // The new row's id is what known_file links a path to.
  return db.last_insert_rowid();
}

// Row count of known_files, which verify compares with the number of legacy entries linked.
Result<std::int64_t> count_known_files(Db& db) {
  auto n = query_count(db, "SELECT COUNT(*) FROM known_files");
  if (!n) return fail<std::int64_t>(n.error());
  return *n;
}

// --- reading the legacy values ---

struct LegacyInputs {
  // Kept in document order, so later rows for the same hash are upserted after earlier ones.
  std::vector<UploadResult> history;
  // A set, so repeated keys are handled once and in sorted order.
  std::set<std::string> keys;
  // Keyed by path; insert_or_assign lets a repeated path in the legacy object replace the earlier
  // entry.
  std::map<std::string, LegacyKnownFile> files;
};

// The reader's message alone: the values were parsed elsewhere, and a
// position in them would point into a file the user never sees.
std::string reader_error(std::string_view prefix, const json::Error& e) { return std::string(prefix) + e.message; }

// Each input may be absent, which simply imports nothing from it; the first bad element fails the
// whole import, with its source named in front of the reader's message.
Result<LegacyInputs> read_inputs(const std::optional<json::Value>& upload_history,
                                 const std::optional<json::Value>& uploaded_hashes,
                                 const std::optional<json::Value>& known_files) {
  LegacyInputs in;
  if (upload_history) {
    if (!upload_history->is_array())
      return std::unexpected(reader_error("upload_history: ", json::invalid_type(*upload_history, "a sequence")));
    for (const auto& element : upload_history->as_array()) {
      auto row = UploadResult::from_json(element);
      if (!row) return std::unexpected(reader_error("upload_history: ", row.error()));
      in.history.push_back(std::move(*row));
    }
  }
  if (uploaded_hashes) {
    // A null or any non-string element fails here, while empty strings pass and are skipped later.
    auto keys = json::decode<std::vector<std::string>>(*uploaded_hashes);
    if (!keys) return std::unexpected(reader_error("uploaded_hashes: ", keys.error()));
    in.keys.insert(keys->begin(), keys->end());
  }
  if (known_files) {
    if (!known_files->is_object())
      return std::unexpected(reader_error("known_files: ", json::invalid_type(*known_files, "a map")));
    for (const auto& member : known_files->as_object()) {
      auto file = LegacyKnownFile::from_json(member.value());
      if (!file) return std::unexpected(reader_error("known_files: ", file.error()));
      in.files.insert_or_assign(member.key, std::move(*file));
    }
  }
  return in;
}

// --- the import's steps ---

struct Import {
  Db& db;
  const LedgerOptions& options;
  const CutoffPolicy& policy;
  // Stored with a confirmed old-patch skip as its policy version.
  std::string decision_version;
  const MatchVocabulary& vocabulary;
  ImportReport report;
  std::set<std::string> hashes;  // distinct non-empty hashes of the history rows

  // An empty callback means no map matches.
  bool is_aram(std::string_view s) const { return vocabulary.is_aram_map && vocabulary.is_aram_map(s); }
  bool is_brawl(std::string_view s) const { return vocabulary.is_brawl_map && vocabulary.is_brawl_map(s); }

  // Without a splitter the trimmed text is the game type and no patch is known, so every legacy
  // skip is then re-evaluated; blank text gives none for both.
  std::pair<std::optional<std::string>, std::optional<std::string>> split(std::string_view game_result) const {
    if (vocabulary.split_parenthesized) return vocabulary.split_parenthesized(game_result);
    std::string whole = unicode::trim(game_result);
    if (whole.empty()) return {};
    return {std::move(whole), std::nullopt};
  }

  // The status a legacy row is stored with, and the policy version of a
  // confirmed old-patch skip.
  std::pair<UploadStatus, std::optional<std::string>> judge(const UploadResult& r,
                                                            const std::optional<std::string>& major_patch) {
    // An ARAM map in either the map name or the file name exempts the row from the Brawl checks.
    bool exempt = (r.map_name && is_aram(*r.map_name)) || is_aram(r.file_name);
    bool brawl = !exempt && ((r.game_result && r.game_result->starts_with("Brawl")) ||
                             (r.map_name && is_brawl(*r.map_name)) || is_brawl(r.file_name));
    if (brawl) return {UploadStatus::skipped(SkipReason::Brawl), std::nullopt};
    // Any legacy status other than a skip is kept as it was.
    if (!r.tarvex_status.is(Kind::Skipped)) return {r.tarvex_status, std::nullopt};

    // A legacy skip: only the patch can still justify it under today's policy.
    UploadStatus old_patch = UploadStatus::skipped(SkipReason::OldPatch);
    const auto& allowed = policy.allowedMajorPatches;
    // An unknown patch or one still allowed cannot justify the skip: the row is stored as an
    // old-patch skip without a policy version, e.g. a skip whose patch is listed in
    // allowedMajorPatches.
    if (!major_patch || std::find(allowed.begin(), allowed.end(), *major_patch) != allowed.end()) {
      ++report.skipped_to_reevaluate;
      return {old_patch, std::nullopt};
    }
    // Only when compare_versions returns exactly 1 is the skip confirmed; a missing comparator
    // falls through to re-evaluation.
    if (vocabulary.compare_versions && vocabulary.compare_versions(*major_patch, policy.minMajorPatch) == 1) {
      ++report.skipped_old_patch_confirmed;
      return {old_patch, decision_version};
    }
    ++report.skipped_to_reevaluate;
    return {old_patch, std::nullopt};
  }

  Result<void> history_row(const UploadResult& r) {
    // Rows without a hash cannot be keyed, so they are only counted.
    if (r.file_hash.empty()) {
      ++report.history_without_hash;
      return {};
    }
    std::optional<std::string> game_type, major_patch;
    if (r.game_result) std::tie(game_type, major_patch) = split(*r.game_result);
    auto [status, policy_version] = judge(r, major_patch);
    StoredStatus stored = to_stored(status);

    // The current status decides whether the upsert may overwrite this hash's row.
    auto existing = db.prepare("SELECT status FROM replays WHERE file_hash = ?1");
    if (!existing) return fail<void>(existing.error());
    if (auto b = existing->bind(1, r.file_hash); !b) return fail<void>(b.error());
    auto row = existing->step();
    if (!row) return fail<void>(row.error());
    bool keep_existing = false;
    if (*row) {
      auto existing_status = existing->get_text(0);
      if (!existing_status) return fail<void>(existing_status.error());
      // A settled row is not overwritten by an outcome that was to be retried.
      keep_existing = is_settled_status(*existing_status) && !is_settled_status(stored.status);
    }

    // E.g. a stored settled row meeting a legacy outcome that is not settled keeps its row; any
    // other combination is written.
    if (!keep_existing) {
      std::optional<std::string> map;
      if (r.map_name) {
        std::string trimmed = unicode::trim(*r.map_name);
        if (!trimmed.empty()) map = options.display_map_name(trimmed);
      }
      // On conflict most columns are replaced, the legacy id becomes the uid, the fingerprint is
      // kept when the new one is none, listed is forced to 1, and parser_version is left
      // untouched.
      auto upsert = db.prepare(
          "INSERT INTO replays (uid, file_hash, fingerprint, file_name, status, skip_reason, message, map_name, "
          "game_type, major_patch, policy_version, parser_version, batch_mode, listed, updated_at) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, NULL, ?12, 1, ?13) "
          "ON CONFLICT(file_hash) DO UPDATE SET uid = excluded.uid, file_name = excluded.file_name, "
          "status = excluded.status, skip_reason = excluded.skip_reason, message = excluded.message, "
          "map_name = excluded.map_name, game_type = excluded.game_type, major_patch = excluded.major_patch, "
          "policy_version = excluded.policy_version, batch_mode = excluded.batch_mode, "
          "updated_at = excluded.updated_at, fingerprint = COALESCE(excluded.fingerprint, fingerprint), listed = 1");
      if (!upsert) return fail<void>(upsert.error());
      // updated_at is the legacy upload time rather than the clock.
      if (auto b = upsert->bind_all(r.id, r.file_hash, non_empty(r.fingerprint), r.file_name, stored.status,
                                    stored.skip_reason, stored.message, map, game_type, major_patch, policy_version,
                                    std::int64_t{r.batch_mode ? 1 : 0}, r.uploaded_at.to_rfc3339_millis());
          !b)
        return fail<void>(b.error());
      if (auto x = upsert->execute(); !x) return fail<void>(x.error());
    }
    // Recorded even when the existing row was kept, so verify checks it and history_rows counts
    // it.
    hashes.insert(r.file_hash);
    return {};
  }

  Result<void> known_file(const std::string& path, const LegacyKnownFile& k) {
    // Entries with an empty hash, zero size or zero modification time are dropped without being
    // counted.
    if (k.file_hash.empty() || k.size == 0 || k.modified_ms == 0) return {};
    // Counted before linking so verify can compare this count with the table's row count.
    ++report.known_files;
    auto fp = non_empty(k.fingerprint);
    auto found = resolve_replay_id(db, k.file_hash);
    if (!found) return std::unexpected(std::move(found.error()));
    std::int64_t id = 0;
    if (*found) {
      id = **found;
      // The fingerprint only fills a gap; an existing one is never replaced.
      if (fp) {
        auto fill = db.prepare("UPDATE replays SET fingerprint = ?2 WHERE id = ?1 AND fingerprint IS NULL");
        if (!fill) return fail<void>(fill.error());
        if (auto b = fill->bind_all(id, fp); !b) return fail<void>(b.error());
        if (auto x = fill->execute(); !x) return fail<void>(x.error());
      }
    } else {
      // A file the legacy store knew but had no history for gets a placeholder: an old-patch skip
      // if it was marked skipped, otherwise a duplicate.
      auto status = k.is_skipped ? UploadStatus::skipped(SkipReason::OldPatch) : UploadStatus::duplicate();
      auto inserted = insert_placeholder_row(db, options, k.file_hash, fp, file_name_of(path), status);
      if (!inserted) return std::unexpected(std::move(inserted.error()));
      id = *inserted;
    }
    // The path is the key, so the same path is re-linked with the new size, time and row.
    auto link = db.prepare(
        "INSERT INTO known_files (path_key, size, modified_ms, replay_id) VALUES (?1, ?2, ?3, ?4) "
        "ON CONFLICT(path_key) DO UPDATE SET size = excluded.size, modified_ms = excluded.modified_ms, "
        "replay_id = excluded.replay_id");
    if (!link) return fail<void>(link.error());
    if (auto b = link->bind_all(path, static_cast<std::int64_t>(k.size), static_cast<std::int64_t>(k.modified_ms), id);
        !b)
      return fail<void>(b.error());
    if (auto x = link->execute(); !x) return fail<void>(x.error());
    return {};
  }

  // Empty keys are ignored, and keys a settled row already answers need nothing.
  Result<void> legacy_key(const std::string& key) {
    if (key.empty()) return {};
    auto settled = legacy_key_settled(db, key);
    if (!settled) return std::unexpected(std::move(settled.error()));
    if (*settled) return {};
    std::optional<std::string> hash, fp;
    if (is_hex_key(key)) hash = key;
    else fp = key;
    // The placeholder has no file name, and carries the key in the hash or the fingerprint column
    // according to is_hex_key.
    auto inserted = insert_placeholder_row(db, options, hash, fp, "", UploadStatus::duplicate());
    if (!inserted) return std::unexpected(std::move(inserted.error()));
    ++report.orphan_keys;
    return {};
  }

  // Rechecks within the open transaction: each non-empty key is settled, each history hash has a
  // row, and the known_files row count equals the entries linked; any failure returns before
  // commit.
  Result<void> verify(const std::set<std::string>& keys) {
    for (const auto& k : keys) {
      if (k.empty()) continue;
      auto settled = legacy_key_settled(db, k);
      if (!settled) return std::unexpected(std::move(settled.error()));
      if (!*settled) return std::unexpected(fmt::format("verification failed: legacy key {} not resolvable", k));
    }
    for (const auto& h : hashes) {
      auto found = resolve_replay_id(db, h);
      if (!found) return std::unexpected(std::move(found.error()));
      if (!*found) return std::unexpected(fmt::format("verification failed: history row {} missing", h));
    }
    auto count = count_known_files(db);
    if (!count) return std::unexpected(std::move(count.error()));
    if (static_cast<std::uint64_t>(*count) != report.known_files)
      return std::unexpected(fmt::format("verification failed: known_files {} != legacy {}", *count, report.known_files));
    return {};
  }

  // Writes the done flag and the JSON report in one statement; it runs after verify and before
  // commit, so the flag is only stored together with a verified import.
  Result<void> mark_done() {
    auto stmt = db.prepare(
        "INSERT INTO meta (key, value) VALUES ('json_import_done', '1'), ('json_import_report', ?1) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    if (!stmt) return fail<void>(stmt.error());
    if (auto b = stmt->bind(1, json::write(to_json(report))); !b) return fail<void>(b.error());
    if (auto x = stmt->execute(); !x) return fail<void>(x.error());
    return {};
  }
};

}  // namespace

// Binds the model's functions into the callbacks Import expects, converting the version comparison
// to int.
MatchVocabulary default_vocabulary() {
  MatchVocabulary v;
  v.split_parenthesized = [](std::string_view s) { return model::split_parenthesized(s); };
  v.is_aram_map = [](std::string_view s) { return model::is_aram_map(s); };
  v.is_brawl_map = [](std::string_view s) { return model::is_brawl_map(s); };
  v.compare_versions = [](std::string_view a, std::string_view b) { return int{model::compare_versions(a, b)}; };
  return v;
}

// Members are added in a fixed order, which is the order the stored report text shows; fmt_debug
// lists the same fields.
json::Value to_json(const ImportReport& r) {
  json::Value v = json::Value::object();
  v.add("already_done", r.already_done);
  v.add("history_rows", r.history_rows);
  v.add("history_without_hash", r.history_without_hash);
  v.add("known_files", r.known_files);
  v.add("orphan_keys", r.orphan_keys);
  v.add("skipped_old_patch_confirmed", r.skipped_old_patch_confirmed);
  v.add("skipped_to_reevaluate", r.skipped_to_reevaluate);
  return v;
}

std::string fmt_debug(const ImportReport& r) {
  return fmt::format(
      "ImportReport {{ already_done: {}, history_rows: {}, history_without_hash: {}, known_files: {}, orphan_keys: {}, "
      "skipped_old_patch_confirmed: {}, skipped_to_reevaluate: {} }}",
      r.already_done, r.history_rows, r.history_without_hash, r.known_files, r.orphan_keys,
      r.skipped_old_patch_confirmed, r.skipped_to_reevaluate);
}

// Built once on first call; the array form reads values in field order, so [size, modified_ms,
// file_hash] is enough, with fingerprint as none and is_skipped false.
json::Result<LegacyKnownFile> LegacyKnownFile::from_json(const json::Value& v) {
  static const auto reader = json::RecordReader<LegacyKnownFile>("LegacyKnownFile")
                                 .required("size", &LegacyKnownFile::size)
                                 .required("modified_ms", &LegacyKnownFile::modified_ms)
                                 .required("file_hash", &LegacyKnownFile::file_hash)
                                 .optional("fingerprint", &LegacyKnownFile::fingerprint)
                                 .defaulted("is_skipped", &LegacyKnownFile::is_skipped)
                                 .allow_array_form();
  return reader.read(v);
}

Result<ImportReport> import_legacy_history(Ledger& ledger, std::optional<json::Value> upload_history,
                                           std::optional<json::Value> uploaded_hashes,
                                           std::optional<json::Value> known_files, const CutoffPolicy& policy,
                                           const MatchVocabulary& vocabulary) {
  auto done = ledger.meta_get(IMPORT_DONE_KEY);
  if (!done) return std::unexpected(std::move(done.error()));
  // A stored "1" short-circuits with a report whose only set field is already_done; any other
  // value runs the import.
  if (*done == "1") {
    ImportReport already;
    already.already_done = true;
    return already;
  }

  // Inputs are decoded before the connection and transaction are taken, so malformed input writes
  // nothing.
  auto inputs = read_inputs(upload_history, uploaded_hashes, known_files);
  if (!inputs) return std::unexpected(std::move(inputs.error()));

  std::string decision_version = CutoffPolicy::decision_version(policy);

  return ledger.with_connection([&](Db& db) -> Result<ImportReport> {
    auto tx = Transaction::begin(db);
    if (!tx) return fail<ImportReport>(tx.error());
    // The report counters and the hash set start empty.
    Import im{db, ledger.options(), policy, decision_version, vocabulary, {}, {}};
    // Any early return below leaves through the transaction guard, which
    // rolls everything back.
    for (const auto& row : inputs->history)
      if (auto r = im.history_row(row); !r) return std::unexpected(std::move(r.error()));
    // Distinct hashes, not rows: history hashes "a", "a" and "" give history_rows 1 and
    // history_without_hash 1.
    im.report.history_rows = im.hashes.size();
    // Files run in path order and keys in sorted order, both after the history so hashes resolve
    // against its rows.
    for (const auto& [path, file] : inputs->files)
      if (auto r = im.known_file(path, file); !r) return std::unexpected(std::move(r.error()));
    for (const auto& key : inputs->keys)
      if (auto r = im.legacy_key(key); !r) return std::unexpected(std::move(r.error()));
    if (auto r = im.verify(inputs->keys); !r) return std::unexpected(std::move(r.error()));
    if (auto r = im.mark_done(); !r) return std::unexpected(std::move(r.error()));
    if (auto c = tx->commit(); !c) return fail<ImportReport>(c.error());
    // The report is returned only after a successful commit.
    return im.report;
  });
}

std::unordered_set<std::string> legacy_dedupe_keys(const std::optional<json::Value>& upload_history,
                                                   const std::optional<json::Value>& uploaded_hashes) {
  std::unordered_set<std::string> keys;
  // The list counts only if every element is a string, so ["a", 5] contributes nothing; empty
  // strings in a valid list are kept.
  if (uploaded_hashes && uploaded_hashes->is_array()) {
    const auto& items = uploaded_hashes->as_array();
    if (std::all_of(items.begin(), items.end(), [](const json::Value& e) { return e.is_string(); }))
      for (const auto& e : items) keys.insert(e.as_string());
  }
  if (upload_history && upload_history->is_array()) {
    for (const auto& e : upload_history->as_array()) {
      // Non-object elements are skipped, and only non-empty string values of file_hash and
      // fingerprint are added.
      if (!e.is_object()) continue;
      for (const char* member : {"file_hash", "fingerprint"}) {
        const json::Value* v = e.find(member);
        if (v && v->is_string() && !v->as_string().empty()) keys.insert(v->as_string());
      }
    }
  }
  return keys;
}

}  // namespace tarvex::ledger::import_json
