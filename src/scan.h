#pragma once
// Folder scans and account folders: the walk that finds replay files, the
// cheap pre-filter that throws out every file needing no upload, the scan
// run that sees a batch of files through to their outcomes, and the account
// folders (toon handles) with the owner-toon filter.
//
// The walk follows the start folder when it is a link and no link below it,
// and never enters a folder it has already entered (by device and inode), so
// a folder swapped for a link out of the tree or into a loop is passed over.
// Every file is read through platform::BoundedFile: regular files only, no
// final link, never more than the length the descriptor reported.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ledger/ledger.h"
#include "pipeline.h"
#include "policy.h"
#include "records.h"
#include "replay_parser/replay_parser.h"
#include "state.h"

namespace tarvex::scan {

// ---------------------------------------------------------------------------
// Limits
// ---------------------------------------------------------------------------

inline constexpr std::size_t SCAN_MAX_ENTRIES = 200000;
inline constexpr std::size_t SCAN_MAX_DEPTH = 8;
inline constexpr std::size_t SCAN_CHUNK = 64;
inline constexpr std::uint64_t SCAN_PROGRESS_MIN_INTERVAL_MS = 250;
inline constexpr std::uint64_t SCAN_CONTENTS_BUDGET = 67108864;
// How many chunks the pre-filter may read ahead of the chunk the scan is
// taking: enough to keep every core busy, few enough to bound what waits.
inline constexpr std::size_t SCAN_PREFILTER_AHEAD = 3;

inline constexpr std::size_t TOON_HANDLE_MAX_BYTES = 32;
inline constexpr std::size_t TOON_WALK_MAX_DEPTH = 4;
inline constexpr std::size_t TOON_WALK_MAX_ENTRIES = 5000;
inline constexpr std::size_t TOON_HANDLES_MAX = 200;

// ---------------------------------------------------------------------------
// The walk
// ---------------------------------------------------------------------------

struct FoundReplay {
  std::filesystem::path path;
  std::uint64_t size = 0;        // 0 when the metadata could not be read
  std::int64_t modified_ms = 0;  // 0 when unknown or before the epoch
  friend bool operator==(const FoundReplay&, const FoundReplay&) = default;
};

// One item of a directory walk, in the order the file system lists them,
// depth first. `kind` is the entry's own type (a link is a link).
struct WalkItem {
  enum class Kind : std::uint8_t { Directory, Regular, Link, Other, Error };
  std::filesystem::path path;
  std::size_t depth = 0;
  Kind kind = Kind::Other;
  std::uint64_t size = 0;        // regular files, when `with_metadata`
  std::int64_t modified_ms = 0;  // regular files, when `with_metadata`
  bool metadata_ok = false;
};

struct WalkOptions {
  std::size_t max_depth = SCAN_MAX_DEPTH;
  std::size_t max_items = SCAN_MAX_ENTRIES;
  // Read size and time of regular files whose name passes this test.
  std::function<bool(std::string_view name)> wants_metadata;
};

// Walks `root` (followed when it is a link; nothing below it is): yields the
// root at depth 0, then every entry down to `max_depth`, entering each folder
// once; unreadable folders and vanished entries are Error items. Stops after
// `max_items` items, or when `visit` returns false.
void walk_tree(const std::filesystem::path& root, const WalkOptions& options,
               const std::function<bool(const WalkItem&)>& visit);

// True when the canonical form of the path (the path as given when it has
// none) is its own root: "/", and the empty path.
bool is_filesystem_root(const std::filesystem::path& path);
// Regular `.StormReplay` files (any letter case) under the folder, oldest
// first (stable; files without a time first). Refuses a filesystem root.
std::vector<FoundReplay> walk_replays(const std::filesystem::path& folder);
std::optional<std::filesystem::path> newest_replay(std::filesystem::path folder);
// The file as a walk would list it now: a regular file (a link is not
// followed) with its size and time; none when it is gone or not such a file.
std::optional<FoundReplay> find_replay_again(const std::filesystem::path& path);
// The last component as text (invalid UTF-8 replaced), empty without one.
std::string file_name_lossy(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Known-file skip and pre-filter
// ---------------------------------------------------------------------------

struct KnownFileSkip {
  std::vector<FoundReplay> remaining;
  std::uint64_t known = 0;
  std::uint64_t known_skipped = 0;
};
KnownFileSkip skip_known_files(ledger::Ledger& ledger, std::vector<FoundReplay> files);

struct PrefilterOutcome {
  enum class Kind : std::uint8_t { Known, Skipped, Candidate };
  Kind kind = Kind::Candidate;
  std::filesystem::path path;
  // The walk's identity; when the walk could not tell both, that of the
  // descriptor the file was read through.
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
  std::string file_hash;                    // empty for an unreadable Candidate
  std::optional<std::string> fingerprint;   // Known: the match was the known key
  std::optional<replay_parser::ReplaySummary> summary;  // Skipped, Candidate
  SkipReason reason{};                      // Skipped
  SharedBytes contents;                     // Candidate, when read
};

PrefilterOutcome prefilter_file(ledger::Ledger& ledger, const CutoffPolicy& policy, const FoundReplay& file);
// prefilter_file for every file on the data-parallel pool; outcomes in input order.
std::vector<PrefilterOutcome> prefilter_chunk(std::vector<FoundReplay> chunk, ledger::Ledger& ledger,
                                              const CutoffPolicy& policy);

// ---------------------------------------------------------------------------
// The scan run
// ---------------------------------------------------------------------------

struct ScanRow {
  ledger::LedgerRecord record;
  std::optional<ledger::KnownFileKey> key;
};

struct ScanState {
  std::vector<PrefilterRecord> pending;
  std::vector<ScanRow> rows;
  std::string decision_version;
  std::vector<std::string> owner_toons;
  std::set<std::string> seen;
  std::uint64_t processed = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t skipped = 0;
  std::uint64_t retained_bytes = 0;
  // Stamps new rows; the system clock when none.
  std::shared_ptr<rt::Clock> clock;

  static ScanState create(std::uint64_t known, std::uint64_t known_skipped, std::string decision_version,
                          std::vector<std::string> owner_toons);
};

// Inserts the non-empty keys into `seen`; true when either was there already.
bool seen_before(ScanState& state, const std::string& file_hash, const std::optional<std::string>& fingerprint);
void record_prefilter_results(ScanState& state, std::vector<PrefilterOutcome> outcomes);
ScanRow duplicate_row(const ScanState& state, const std::filesystem::path& path, std::uint64_t size,
                      std::int64_t modified_ms, const std::string& file_hash,
                      const std::optional<std::string>& fingerprint);
// Non-empty hashes and non-empty summary fingerprints, in pending order.
std::pair<std::vector<std::string>, std::vector<std::string>> upload_ids(const ScanState& state);
std::vector<PrefilterRecord> merge_server_check(ScanState& state, const tarvex_api::CheckHashesResult& answer);
std::vector<rt::ReplyReceiver<UploadResult>> enqueue_candidates(std::vector<PrefilterRecord> uploads,
                                                               UploadQueue& queue,
                                                               const rt::CancellationToken& batch,
                                                               const std::shared_ptr<BatchFlags>& flags);

// The owner's hero, match length and result for a row.
struct OwnerView {
  std::optional<std::string> player_hero;
  std::optional<std::uint32_t> game_length_secs;
  std::optional<bool> player_winner;
};
OwnerView owner_view(const std::filesystem::path& path, const std::optional<replay_parser::ReplaySummary>& summary,
                     const std::vector<std::string>& owner_toons);

struct ScanDone {
  ScanCompletePayload summary;
  std::optional<UploadResult> last_reply;
};
// None: the scan was cancelled.
using ScanOutcome = std::optional<ScanDone>;

rt::Task<ScanOutcome> run_scan(std::vector<FoundReplay> files, std::shared_ptr<UploadPipeline> pipeline,
                               std::shared_ptr<UploadQueue> queue, rt::CancellationToken cancel,
                               std::shared_ptr<BatchFlags> flags);

// ---------------------------------------------------------------------------
// Account folders
// ---------------------------------------------------------------------------

// Region digit 1 to 5, "Hero" exactly, realm and account digits, joined by
// "-"; at most 32 bytes.
bool looks_like_toon_handle(std::string_view text);
// The deepest path component (split at "/" and "\") that is a toon handle:
// for a replay inside an account folder, that folder's name.
std::optional<std::string> toon_handle_in_path(const std::filesystem::path& path);
// The account-folder handles of a replay folder in discovery order, as found,
// without case-insensitive repeats, at most TOON_HANDLES_MAX.
std::vector<std::string> toon_handles_under(const std::filesystem::path& folder);

struct OwnerToonFilter {
  std::optional<OwnerToonLimit> limit;         // only while folders are paused
  std::optional<std::set<std::string>> allowed;  // lower case; none: all allowed
  friend bool operator==(const OwnerToonFilter&, const OwnerToonFilter&) = default;
};

OwnerToonFilter project_toon_set(const std::optional<std::vector<std::string>>& selected,
                                 const std::vector<std::string>& local, const std::vector<std::string>& claimed,
                                 std::uint32_t max_allowed);

struct ToonFolderGroup {
  std::string handle;  // as first found
  std::uint64_t count = 0;
  std::int64_t newest_ms = 0;
  std::filesystem::path newest_path;
};
LocalToonFolder local_toon_folder(const ToonFolderGroup& group);
const replay_parser::ReplayPlayer* find_player_by_toon(const replay_parser::ReplaySummary& summary,
                                                       std::string_view handle);
std::vector<LocalToonFolder> toon_folder_stats(const std::filesystem::path& folder);
rt::Task<std::vector<LocalToonFolder>> toon_folder_stats_job(std::filesystem::path folder);

bool has_unprocessed_replays(const std::filesystem::path& folder, const std::optional<std::set<std::string>>& allowed,
                             ledger::Ledger& ledger, std::int64_t now_secs);

}  // namespace tarvex::scan

namespace tarvex::watcher {
// Whether a replay at this path may be uploaded under the filter: always
// when no set is given or the path names no account folder.
bool owner_filter_allows(const scan::OwnerToonFilter& filter, const std::filesystem::path& path);
bool owner_filter_allows(const std::optional<std::set<std::string>>& allowed, const std::filesystem::path& path);
}  // namespace tarvex::watcher
