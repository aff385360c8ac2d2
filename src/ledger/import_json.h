#pragma once
// One-time import of the legacy JSON history store (`history.json`: keys
// `upload_history`, `uploaded_hashes` and `known_files`) into the ledger. The
// whole import is one transaction: afterwards the ledger holds all of it,
// verified and marked done in `meta`, or none of it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "json/json.h"
#include "ledger/ledger.h"
#include "policy.h"

namespace tarvex::ledger::import_json {

inline constexpr std::string_view IMPORT_DONE_KEY = "json_import_done";
inline constexpr std::string_view IMPORT_REPORT_KEY = "json_import_report";

// Rows with these statuses answer a legacy done-key; forbidden and
// unreadable rows do not.
inline constexpr std::string_view LEGACY_KEY_STATUSES_SQL = "('queued','success','duplicate','skipped','rejected')";

struct ImportReport {
  bool already_done = false;
  std::uint64_t history_rows = 0;
  std::uint64_t history_without_hash = 0;
  std::uint64_t known_files = 0;
  std::uint64_t orphan_keys = 0;
  std::uint64_t skipped_old_patch_confirmed = 0;
  std::uint64_t skipped_to_reevaluate = 0;

  friend bool operator==(const ImportReport&, const ImportReport&) = default;
};
// Compact JSON object with the seven fields in order.
json::Value to_json(const ImportReport& report);
// "ImportReport { already_done: false, history_rows: 12, ... }" for the start-up log line.
std::string fmt_debug(const ImportReport& report);

// One file identity of the legacy store. Read from an object, or from an
// array of its values in this order (the first three required).
struct LegacyKnownFile {
  std::uint64_t size = 0;
  std::uint64_t modified_ms = 0;
  std::string file_hash;
  std::optional<std::string> fingerprint;
  bool is_skipped = false;

  static json::Result<LegacyKnownFile> from_json(const json::Value& v);
};

// What the import needs of the replay analysis's vocabulary. Map names are
// canonicalised through the ledger's own display-name function.
struct MatchVocabulary {
  // "Storm League (2.55)" -> {"Storm League", "2.55"}; empty parts are none.
  std::function<std::pair<std::optional<std::string>, std::optional<std::string>>(std::string_view)>
      split_parenthesized;
  std::function<bool(std::string_view)> is_aram_map;
  std::function<bool(std::string_view)> is_brawl_map;
  // +1 when a is lower than b, 0 when equal, -1 when higher.
  std::function<int(std::string_view, std::string_view)> compare_versions;
};

// The replay analysis's own vocabulary.
MatchVocabulary default_vocabulary();

// Imports the three legacy values (each absent when the store lacks the key)
// unless `meta` says it was done. The policy judges the legacy skips: a patch
// it still refuses keeps its skip under the policy's decision version. Failures before the transaction write
// nothing; failures inside it are rolled back, so the import runs again at
// the next start.
Result<ImportReport> import_legacy_history(Ledger& ledger, std::optional<json::Value> upload_history,
                                           std::optional<json::Value> uploaded_hashes,
                                           std::optional<json::Value> known_files, const CutoffPolicy& policy,
                                           const MatchVocabulary& vocabulary = default_vocabulary());

// The dedupe keys of a legacy store whose import failed, for
// Ledger::set_legacy_keys: every text of `uploaded_hashes`, and the non-empty
// `file_hash` and `fingerprint` texts of the objects in `upload_history`.
std::unordered_set<std::string> legacy_dedupe_keys(const std::optional<json::Value>& upload_history,
                                                   const std::optional<json::Value>& uploaded_hashes);

}  // namespace tarvex::ledger::import_json
