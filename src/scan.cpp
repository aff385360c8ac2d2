/*
 * Finds replay files under a folder, pre-filters each one, and drives a scan run that records skip
 * and duplicate rows in the ledger and queues the rest for upload. Walker does a depth-first walk
 * on open descriptors and hands each WalkItem to a visitor that can stop it; walk_replays collects
 * replay files from that walk, oldest first. run_scan sends those files through the known-file
 * skip on the blocking pool, then through a PrefilterPass that runs prefilter_file on the
 * data-parallel pool and returns outcomes chunk by chunk. A shared PassControl limits how far the
 * pass reads ahead and how many content bytes are held. The outcomes go into a ScanState, are
 * checked against the service, written to the ledger, and the remaining candidates are queued. The
 * account-folder helpers find toon handles in paths and group replays by them.
 */
#include "scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <expected>
#include <map>
#include <mutex>
#include <system_error>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "logging.h"
#include "platform/bounded_file.h"
#include "platform/crypto.h"
#include "settings.h"
#include "unicode.h"
#include "watcher/discovery.h"

namespace tarvex::scan {

namespace fs = std::filesystem;

namespace {

// The walk hands over bare names; the watcher's test takes a path.
bool has_replay_extension(std::string_view name) { return watcher::is_replay_file(fs::path(name)); }

// Milliseconds since the epoch, truncated. For example, tv_sec 2 and tv_nsec 5,400,000 give 2005.
// Times before the epoch give 0, which skip_known_files, prefilter_file and base_row read as an
// unknown modification time.
std::int64_t ms_of(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

// For log lines: the native bytes are made valid UTF-8 before quoting, so a name that is not valid
// UTF-8 can still be printed.
std::string quoted(const fs::path& p) { return debug_quoted(unicode::to_valid_utf8(p.native())); }

// One Walker serves one walk, because items_, stopped_ and entered_ carry across the whole tree.
// entered_ holds the (device, inode) of every folder opened. A folder reached a second time, for
// example through a bind mount, is reported as an Error item and is not listed again, which ends
// cycles.
class Walker {
 public:
  Walker(const WalkOptions& options, const std::function<bool(const WalkItem&)>& visit)
      : options_(options), visit_(visit) {}

  // Only the start folder is opened with links followed; every folder below it is opened with
  // O_NOFOLLOW. If the root cannot be opened as a folder and errno is ENOTDIR, stat (which follows
  // links) classifies it, so the root is reported as Regular or Other at depth 0. Any other
  // failure reports it as an Error.
  void run(const fs::path& root) {
    // The start folder itself is followed when it is a link.
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      WalkItem item{root, 0, WalkItem::Kind::Error};
      struct stat st {};
      if (errno == ENOTDIR && ::stat(root.c_str(), &st) == 0) {
        item.kind = S_ISREG(st.st_mode) ? WalkItem::Kind::Regular : WalkItem::Kind::Other;
        // Size and time are read only for names the caller's predicate wants. filename() of a path
        // ending in '/' is empty, and the predicate sees that empty name.
        if (item.kind == WalkItem::Kind::Regular && wants(root.filename().native())) fill(item, st);
      }
      emit(item);
      return;
    }
    struct stat st {};
    // The root goes into entered_ as well, so a link below it that leads back to the root is not
    // listed twice.
    if (::fstat(fd, &st) == 0) entered_.insert({st.st_dev, st.st_ino});
    if (!emit(WalkItem{root, 0, WalkItem::Kind::Directory})) {
      ::close(fd);
      return;
    }
    // A max_depth of 0 reports only the root itself.
    if (options_.max_depth == 0) {
      ::close(fd);
      return;
    }
    list(fd, root, 0);
  }

 private:
  // With no predicate set, no metadata is read for any entry.
  bool wants(std::string_view name) const { return options_.wants_metadata && options_.wants_metadata(name); }

  // metadata_ok tells consumers that size and modified_ms came from a stat, not from the zero
  // defaults.
  static void fill(WalkItem& item, const struct stat& st) {
    item.size = static_cast<std::uint64_t>(st.st_size);
    item.modified_ms = ms_of(st.st_mtim);
    item.metadata_ok = true;
  }

  // False once the walk is to stop.
  bool emit(const WalkItem& item) {
    // The item limit counts every emitted item, including the root and Error items. With max_items
    // 3 the walk stops after the third item even when the visitor keeps returning true. walk_tree
    // never starts a walk with a limit of 0, so at least one item is always visited.
    if (stopped_) return false;
    ++items_;
    if (!visit_(item) || items_ >= options_.max_items) stopped_ = true;
    return !stopped_;
  }

  // Lists the open folder `fd` (at `depth`), which it takes over.
  void list(int fd, const fs::path& path, std::size_t depth) {
    // On success fdopendir owns fd and closedir releases it. On failure fd is still the caller's,
    // which is why it is closed here.
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      emit(WalkItem{path, depth, WalkItem::Kind::Error});
      return;
    }
    const int dfd = ::dirfd(dir);
    const std::size_t child_depth = depth + 1;
    for (;;) {
      // errno is cleared so that a null from readdir can be told apart: errno 0 means the end of
      // the folder, anything else is a read failure. A failure is reported as one Error item for
      // this folder at the child depth.
      errno = 0;
      struct dirent* ent = ::readdir(dir);
      if (ent == nullptr) {
        if (errno != 0) emit(WalkItem{path, child_depth, WalkItem::Kind::Error});
        break;
      }
      std::string_view name(ent->d_name);
      if (name == "." || name == "..") continue;
      WalkItem item{path / ent->d_name, child_depth, WalkItem::Kind::Other};
      struct stat st {};
      bool have_stat = false;
      // d_type saves a stat per entry. Filesystems that report DT_UNKNOWN get an fstatat that does
      // not follow links, so a link is reported as a Link and never as its target.
      switch (ent->d_type) {
        case DT_DIR: item.kind = WalkItem::Kind::Directory; break;
        case DT_REG: item.kind = WalkItem::Kind::Regular; break;
        case DT_LNK: item.kind = WalkItem::Kind::Link; break;
        case DT_UNKNOWN:
          if (::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            item.kind = WalkItem::Kind::Error;
          } else {
            have_stat = true;
            item.kind = S_ISDIR(st.st_mode)   ? WalkItem::Kind::Directory
                        : S_ISREG(st.st_mode) ? WalkItem::Kind::Regular
                        : S_ISLNK(st.st_mode) ? WalkItem::Kind::Link
                                              : WalkItem::Kind::Other;
          }
          break;
        default: item.kind = WalkItem::Kind::Other; break;
      }
      // For wanted files the stat from the DT_UNKNOWN case is reused. Otherwise one fstatat
      // without link following both reads the metadata and re-checks the type. If that fstatat
      // fails, the item stays Regular without metadata.
      if (item.kind == WalkItem::Kind::Regular && wants(name)) {
        if (have_stat || ::fstatat(dfd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          // Swapped for something else since it was listed: not a file any more.
          if (S_ISREG(st.st_mode)) fill(item, st);
          else item.kind = S_ISLNK(st.st_mode) ? WalkItem::Kind::Link : WalkItem::Kind::Other;
        }
      }
      // Each entry is emitted before it is entered, so a visitor that returns false stops the walk
      // before the folder's children are read.
      if (!emit(item)) break;
      // Folders at max_depth are reported but never opened. With max_depth 2, the root is depth 0,
      // its folders at depth 1 are entered, and their entries at depth 2 are emitted but not
      // opened.
      if (item.kind != WalkItem::Kind::Directory || child_depth >= options_.max_depth) continue;
      // O_NOFOLLOW: a folder swapped for a link since it was listed is not entered.
      int child = ::openat(dfd, ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) {
        if (!emit(WalkItem{item.path, child_depth, WalkItem::Kind::Error})) break;
        continue;
      }
      struct stat cst {};
      // A failed fstat is treated like a repeat: the folder is skipped and reported as an Error.
      if (::fstat(child, &cst) != 0 || !entered_.insert({cst.st_dev, cst.st_ino}).second) {
        ::close(child);
        if (!emit(WalkItem{item.path, child_depth, WalkItem::Kind::Error})) break;
        continue;
      }
      // Ownership of `child` passes to the recursive call, which closes it with closedir. The
      // recursion goes at most max_depth levels deep.
      list(child, item.path, child_depth);
      // The stop flag set deep inside the tree ends every enclosing loop in turn, so no further
      // entries are emitted.
      if (stopped_) break;
    }
    ::closedir(dir);
  }

  // These are references, so the Walker must not outlive its options or visitor. walk_tree keeps
  // both alive for the whole of its call.
  const WalkOptions& options_;
  const std::function<bool(const WalkItem&)>& visit_;
  std::size_t items_ = 0;
  bool stopped_ = false;
  std::set<std::pair<dev_t, ino_t>> entered_;
};

// Maps an empty string to nullopt, so an empty hash, fingerprint or service code is handled as
// absent.
std::optional<std::string> non_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

std::string lower(std::string_view s) { return unicode::ascii_lower(s); }

}  // namespace

// ---------------------------------------------------------------------------
// The walk

void walk_tree(const fs::path& root, const WalkOptions& options, const std::function<bool(const WalkItem&)>& visit) {
  // A limit of 0 visits nothing, not even the root.
  if (options.max_items == 0) return;
  Walker walker(options, visit);
  walker.run(root);
}

// canonical resolves links and ".." segments, so "/home/.." counts as the root. When canonical
// fails, the path is compared as given.
bool is_filesystem_root(const fs::path& path) {
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) canonical = path;
  // libstdc++ says "/" has a parent path ("/"); a root is its own root path.
  return canonical == canonical.root_path();
}

// The WalkOptions defaults set the depth and item limit here. Only names with the replay extension
// get metadata. A file whose stat failed gets size 0 and time 0, which later steps treat as
// unknown. The stable sort puts files oldest first and keeps walk order among equal times.
std::vector<FoundReplay> walk_replays(const fs::path& folder) {
  if (is_filesystem_root(folder)) {
    TLOG_WARN("scan", "Refusing to walk filesystem root {}", quoted(folder));
    return {};
  }
  std::vector<FoundReplay> found;
  WalkOptions options;
  options.wants_metadata = has_replay_extension;
  walk_tree(folder, options, [&](const WalkItem& item) {
    if (item.kind == WalkItem::Kind::Regular && watcher::is_replay_file(item.path))
      found.push_back(FoundReplay{item.path, item.metadata_ok ? item.size : 0,
                                  item.metadata_ok ? item.modified_ms : 0});
    return true;
  });
  std::stable_sort(found.begin(), found.end(),
                   [](const FoundReplay& a, const FoundReplay& b) { return a.modified_ms < b.modified_ms; });
  return found;
}

std::optional<FoundReplay> find_replay_again(const fs::path& path) {
  struct stat st {};
  // lstat is used, so a link, even one to a replay file, is not returned. The size and time are
  // read fresh, not taken from an earlier walk.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FoundReplay{path, static_cast<std::uint64_t>(st.st_size), ms_of(st.st_mtim)};
}

// The files come back sorted by time. Because of >=, the last of several files with the newest
// time wins, which is the last one in walk order.
std::optional<fs::path> newest_replay(fs::path folder) {
  auto files = walk_replays(folder);
  const FoundReplay* best = nullptr;
  for (const auto& f : files)
    if (!best || f.modified_ms >= best->modified_ms) best = &f;
  if (!best) return std::nullopt;
  return best->path;
}

// For example, "a/b.x" gives "b.x", while "a/b/", "", "." and ".." give an empty name. Bytes that
// are not valid UTF-8 are replaced rather than rejected.
std::string file_name_lossy(const fs::path& path) {
  // The last component as the OS sees it: "a/b/" has none, like a bare root.
  const std::string& native = path.native();
  if (native.empty() || native.back() == '/') return {};
  auto name = path.filename();
  if (name == "." || name == "..") return {};
  return unicode::to_valid_utf8(name.native());
}

// ---------------------------------------------------------------------------
// Known-file skip and pre-filter

KnownFileSkip skip_known_files(ledger::Ledger& ledger, std::vector<FoundReplay> files) {
  // Input order is kept. A file with an unknown size or time cannot be matched against its
  // known-file key, so it always stays for the pre-filter. Settled files are counted as known
  // duplicates and SettledSkipped files as known skips; neither goes on.
  KnownFileSkip out;
  out.remaining.reserve(files.size());
  for (auto& f : files) {
    if (f.size == 0 || f.modified_ms == 0) {
      out.remaining.push_back(std::move(f));
      continue;
    }
    auto key = pipeline::path_key(f.path);
    switch (ledger.known_file_status(key, static_cast<std::int64_t>(f.size), f.modified_ms)) {
      case ledger::KnownFileStatus::Settled: ++out.known; break;
      case ledger::KnownFileStatus::SettledSkipped: ++out.known_skipped; break;
      case ledger::KnownFileStatus::Unknown: out.remaining.push_back(std::move(f)); break;
    }
  }
  return out;
}

// The outcome starts as Candidate. Any open or read failure below returns it that way, with no
// hash and no contents.
PrefilterOutcome prefilter_file(ledger::Ledger& ledger, const CutoffPolicy& policy, const FoundReplay& file) {
  PrefilterOutcome out;
  out.path = file.path;
  out.size = file.size;
  out.modified_ms = file.modified_ms;
  out.kind = PrefilterOutcome::Kind::Candidate;

  // One descriptor from here on: the path is not looked up again.
  auto opened = platform::BoundedFile::open(file.path);
  if (!opened) return out;
  // When the walk read no metadata, the size and time come from the open descriptor instead.
  if (file.size == 0 || file.modified_ms == 0) {
    out.size = opened->size();
    out.modified_ms = opened->modified_ms();
  }
  // Files larger than the held-size limit are only hashed and never parsed here. Their summary
  // stays empty, so the skip decision sees only their name and length.
  const std::uint64_t limit = CutoffPolicy::held_size_limit(policy);
  SharedBytes contents;
  std::uint64_t length = 0;
  if (opened->size() > limit) {
    // Never held whole: hashed a chunk at a time, judged by its length.
    crypto::Sha256 sha;
    auto streamed = opened->stream(HASH_READ_CHUNK, [&](std::span<const std::uint8_t> chunk) { sha.update(chunk); });
    if (!streamed) return out;
    out.file_hash = crypto::hex(sha.finish());
    length = *streamed;
  } else {
    auto bytes = opened->read_all(limit);
    if (!bytes) return out;
    out.file_hash = pipeline::sha256_hex(*bytes);
    length = bytes->size();
    contents = std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
  }

  // The first ledger lookup uses only the hash, and happens before any parsing.
  if (ledger.is_already_handled(out.file_hash, std::nullopt)) {
    out.kind = PrefilterOutcome::Kind::Known;
    return out;
  }

  if (contents) {
    // Parsed in place: the same bytes go on to the upload.
    auto summary = replay_parser::parse_summary(contents, file.path);
    if (summary) out.summary = std::move(*summary);
  }
  // skip_reason_for receives a null summary when the file was too large to hold or failed to
  // parse.
  auto reason = CutoffPolicy::skip_reason_for(out.summary ? &*out.summary : nullptr, file_name_lossy(file.path),
                                              length, policy);
  if (reason) {
    out.kind = PrefilterOutcome::Kind::Skipped;
    out.reason = *reason;
    return out;
  }
  // Checked only after the policy passes. A fingerprint match becomes Known: the fingerprint is
  // kept for the duplicate row and the summary is dropped.
  if (out.summary && !out.summary->fingerprint.empty() &&
      ledger.is_already_handled(std::nullopt, out.summary->fingerprint)) {
    out.kind = PrefilterOutcome::Kind::Known;
    out.fingerprint = out.summary->fingerprint;
    out.summary.reset();
    return out;
  }
  // Only a Candidate that gets this far carries contents. Known and Skipped outcomes return
  // earlier without them.
  out.contents = std::move(contents);
  return out;
}

std::vector<PrefilterOutcome> prefilter_chunk(std::vector<FoundReplay> chunk, ledger::Ledger& ledger,
                                              const CutoffPolicy& policy) {
  std::vector<PrefilterOutcome> outcomes(chunk.size());
  // Each task writes only its own slot of outcomes. The ledger, however, is called from several
  // threads at once.
  tbb::parallel_for(std::size_t{0}, chunk.size(),
                    [&](std::size_t i) { outcomes[i] = prefilter_file(ledger, policy, chunk[i]); });
  return outcomes;
}

// ---------------------------------------------------------------------------
// The scan run

namespace {

Instant now_of(const std::shared_ptr<rt::Clock>& clock) {
  // When no clock is injected, the system wall clock is used.
  auto wall = clock ? clock->wall_now() : std::chrono::system_clock::now();
  return Instant{std::chrono::time_point_cast<std::chrono::nanoseconds>(wall)};
}

// What every row of a scan has: a fresh uid, the file's name and path, the
// time, batch mode, and the file identity when both parts of it are known.
ScanRow base_row(const ScanState& state, const fs::path& path, std::uint64_t size, std::int64_t modified_ms,
                 const std::string& file_hash) {
  ScanRow row;
  row.record.uid = crypto::uuid_v4();
  row.record.file_name = file_name_lossy(path);
  row.record.file_hash = file_hash;
  // This is the same path_key that skip_known_files looks up, so a later scan can match the file
  // to this row.
  row.record.file_path = pipeline::path_key(path);
  row.record.recorded_at = now_of(state.clock);
  row.record.batch_mode = true;
  if (size != 0 && modified_ms != 0)
    row.key = ledger::KnownFileKey{pipeline::path_key(path), static_cast<std::int64_t>(size), modified_ms};
  return row;
}

// A skip row, local or from the service, with the match's facts and its owner's view.
ScanRow skip_row(const ScanState& state, const fs::path& path, std::uint64_t size, std::int64_t modified_ms,
                 const std::string& file_hash, const std::optional<replay_parser::ReplaySummary>& summary,
                 SkipReason reason, bool listed) {
  // The policy version is stamped only on policy skips and the parser version only on parser
  // skips. The owner's hero, game length and win come from owner_view, so they stay empty when
  // there is no summary.
  ScanRow row = base_row(state, path, size, modified_ms, file_hash);
  auto& r = row.record;
  r.status = UploadStatus::skipped(reason);
  if (summary) {
    if (!summary->fingerprint.empty()) r.fingerprint = summary->fingerprint;
    r.map_name = summary->map_name;
    r.game_type = summary->game_mode;
    r.major_patch = summary->patch;
  }
  if (is_policy_skip(reason)) r.policy_version = state.decision_version;
  if (is_parser_skip(reason)) r.parser_version = PARSER_VERSION;
  auto view = owner_view(path, summary, state.owner_toons);
  r.player_hero = view.player_hero;
  r.game_length_secs = view.game_length_secs;
  r.player_winner = view.player_winner;
  r.listed = listed;
  return row;
}

void emit_progress(const UploadPipeline& pipeline, const ScanProgressPayload& progress) {
  pipeline.emit("scan-progress", to_json(progress));
}

void emit_cancelled(const UploadPipeline& pipeline) { pipeline.emit("scan-cancelled", json::Value()); }

// Copies only the three counters that ScanState keeps. The uploaded and error counts exist only in
// the progress payload.
void take_counts(ScanProgressPayload& progress, const ScanState& state) {
  progress.processed = state.processed;
  progress.duplicates = state.duplicates;
  progress.skipped = state.skipped;
}

using ChunkResult = std::expected<std::vector<PrefilterOutcome>, std::string>;

// Progress repeated while one long step of the scan runs (the hash check of
// a large first scan, the write of its rows), so that the front end never
// waits long without hearing from it. Stopped before the scan emits again:
// a stale count never follows a newer one.
class ProgressHeartbeat {
 public:
  // The beat task holds Shared through its own shared_ptr, so it can outlive this object. The
  // progress it repeats is a snapshot taken at construction and never updated.
  ProgressHeartbeat(std::shared_ptr<UploadPipeline> pipeline, std::shared_ptr<rt::Clock> clock,
                    ScanProgressPayload progress)
      : shared_(std::make_shared<Shared>()) {
    shared_->progress = std::move(progress);
    auto executor = pipeline->tasks_executor();
    rt::spawn(executor, beat(std::move(pipeline), std::move(clock), shared_), "scan progress");
  }
  ProgressHeartbeat(const ProgressHeartbeat&) = delete;
  ProgressHeartbeat& operator=(const ProgressHeartbeat&) = delete;
  ~ProgressHeartbeat() { stop(); }
  // stopped is set under the same mutex that beat holds while it emits. Once stop returns, any
  // emit already under way has finished and no later one can start. Cancelling the token also
  // wakes the task from its sleep.
  void stop() {
    std::lock_guard lock(shared_->mutex);
    shared_->stopped = true;
    shared_->stop.cancel();
  }

 private:
  struct Shared {
    std::mutex mutex;
    bool stopped = false;
    rt::CancellationToken stop;
    ScanProgressPayload progress;
  };
  // sleep_for yields false once the token is cancelled, and the task ends. The stopped check under
  // the lock covers a stop that lands just after the sleep has finished.
  static rt::Task<void> beat(std::shared_ptr<UploadPipeline> pipeline, std::shared_ptr<rt::Clock> clock,
                             std::shared_ptr<Shared> shared) {
    for (;;) {
      auto sleeping = clock->sleep_for(std::chrono::milliseconds(SCAN_PROGRESS_MIN_INTERVAL_MS), shared->stop);
      if (!co_await std::move(sleeping)) co_return;
      std::lock_guard lock(shared->mutex);
      if (shared->stopped) co_return;
      pipeline->emit("scan-progress", to_json(shared->progress));
    }
  }
  std::shared_ptr<Shared> shared_;
};

// What the pre-filter pass and the scan taking its chunks share: how far the
// scan has got (the pass reads at most SCAN_PREFILTER_AHEAD chunks past it),
// and the file contents held for the scan, in outcomes it has not taken yet
// and in the records it keeps, which together stay within the budget.
class PassControl {
 public:
  // Blocks until chunk `c` may be read; false once the pass is abandoned.
  bool wait_for_room(std::size_t c) {
    std::unique_lock lock(mutex_);
    // The predicate is c < taken_ + SCAN_PREFILTER_AHEAD. Once the scan has taken 3 chunks, chunks
    // up to 2 + SCAN_PREFILTER_AHEAD may be read and later ones wait.
    moved_.wait(lock, [&] { return abandoned_ || c < taken_ + SCAN_PREFILTER_AHEAD; });
    return !abandoned_;
  }
  // A relaxed read is enough here: it only lets workers stop early, and wait_for_room checks again
  // under the mutex.
  bool abandoned() const { return abandoned_.load(std::memory_order_relaxed); }
  void abandon() {
    {
      std::lock_guard lock(mutex_);
      // The flag is set under the mutex, so a waiter cannot check its predicate, miss the flag,
      // and then sleep through the notify.
      abandoned_ = true;
    }
    moved_.notify_all();
  }
  // True when contents of `size` bytes fit beside what is held already.
  bool reserve(std::uint64_t size) {
    // compare_exchange_weak reloads `ahead` when it fails, and kept_bytes_ is read fresh on every
    // try. With a budget of 100, kept 60 and ahead 30, a request for 20 bytes is refused because
    // 110 is over 100.
    std::uint64_t ahead = ahead_bytes_.load();
    for (;;) {
      if (kept_bytes_.load() + ahead + size > SCAN_CONTENTS_BUDGET) return false;
      if (ahead_bytes_.compare_exchange_weak(ahead, ahead + size)) return true;
    }
  }
  // The scan has taken `chunks` chunks, holding `bytes` of contents among
  // the last one's outcomes, and now keeps `kept` bytes in all.
  void took(std::size_t chunks, std::uint64_t bytes, std::uint64_t kept) {
    kept_bytes_.store(kept);  // raised before `ahead` drops: never under the truth
    // These bytes now either count in `kept` or were dropped by the scan, so they leave the
    // reserved read-ahead total.
    ahead_bytes_.fetch_sub(bytes);
    {
      std::lock_guard lock(mutex_);
      // taken_ is written under the mutex so that waiters evaluating their predicate see the new
      // value before they are notified.
      taken_ = chunks;
    }
    moved_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable moved_;
  std::atomic<bool> abandoned_{false};
  std::size_t taken_ = 0;
  std::atomic<std::uint64_t> ahead_bytes_{0};
  std::atomic<std::uint64_t> kept_bytes_{0};
};

std::uint64_t contents_bytes(const std::vector<PrefilterOutcome>& outcomes) {
  // This is the number of bytes the pass reserved for these outcomes, so took can release exactly
  // that amount.
  std::uint64_t n = 0;
  for (const auto& o : outcomes)
    if (o.contents) n += o.contents->size();
  return n;
}

// The pre-filter of every remaining file as one pass over the data-parallel
// pool. A pass per chunk leaves cores idle while the chunk's slowest file
// finishes and while its outcomes are merged; here the threads take the
// files one at a time in walk order, and each chunk's outcomes are handed
// over whole, chunk by chunk, as soon as its last file is done. The threads
// stay a few chunks ahead of the scan, and contents that would take what the
// scan holds past its budget are dropped at once (the upload job reads them).
class PrefilterPass {
 public:
  PrefilterPass(std::vector<FoundReplay> files, std::shared_ptr<ledger::Ledger> ledger, CutoffPolicy policy,
                std::shared_ptr<PassControl> control)
      : files_(std::move(files)),
        ledger_(std::move(ledger)),
        policy_(std::move(policy)),
        control_(std::move(control)),
        outcomes_(files_.size()),
        chunks_((files_.size() + SCAN_CHUNK - 1) / SCAN_CHUNK) {
    // Chunks are counted by rounding up, and the last chunk holds the remainder. If SCAN_CHUNK
    // were 100, 250 files would make three chunks with 100, 100 and 50 files left.
    for (std::size_t c = 0; c < chunks_.size(); ++c)
      chunks_[c].left.store(std::min(SCAN_CHUNK, files_.size() - c * SCAN_CHUNK));
  }

  // One receiver per chunk, in order: the chunk's outcomes, an error text
  // when the pre-filter of one of its files threw, or none when the pass
  // ended without it.
  std::vector<rt::ReplyReceiver<ChunkResult>> receivers() {
    // Must be called before run: finish sends through the sender that is set here.
    std::vector<rt::ReplyReceiver<ChunkResult>> out;
    out.reserve(chunks_.size());
    for (auto& chunk : chunks_) {
      auto [sender, receiver] = rt::make_reply<ChunkResult>();
      chunk.sender = std::move(sender);
      out.push_back(std::move(receiver));
    }
    return out;
  }

  void run() {
    // One worker per slot of the current arena, and at least one. Every worker takes files from
    // the shared next_ counter.
    const int threads = std::max(1, tbb::this_task_arena::max_concurrency());
    tbb::task_group group;
    for (int t = 0; t < threads; ++t) group.run([this] { work(); });
    group.wait();
  }

 private:
  struct Chunk {
    std::atomic<std::size_t> left{0};
    std::mutex mutex;
    std::optional<std::string> failure;
    rt::ReplySender<ChunkResult> sender;
  };

  void work() {
    for (;;) {
      // Once nobody takes the outcomes, the files not yet started stay unread.
      if (control_->abandoned()) return;
      // fetch_add gives each index to exactly one worker, in walk order, so the earliest chunks
      // tend to finish first.
      const std::size_t i = next_.fetch_add(1);
      if (i >= files_.size()) return;
      // The worker waits before reading, never afterwards. When the pass is abandoned, the worker
      // returns without counting down its claimed file, so that file's chunk is never sent.
      if (!control_->wait_for_room(i / SCAN_CHUNK)) return;
      Chunk& chunk = chunks_[i / SCAN_CHUNK];
      try {
        PrefilterOutcome outcome = prefilter_file(*ledger_, policy_, files_[i]);
        // Contents that do not fit the budget are dropped at once. The outcome itself is still
        // kept, without contents.
        if (outcome.contents && !control_->reserve(outcome.contents->size())) outcome.contents.reset();
        outcomes_[i] = std::move(outcome);
      } catch (const std::exception& e) {
        fail(chunk, e.what());
      } catch (...) {
        fail(chunk, "unknown failure");
      }
      // A failed file also counts down, so its chunk still finishes. The worker that takes the
      // count from 1 to 0 finishes the chunk. The acquire-release ordering makes every other
      // worker's write to this chunk's outcomes_ visible before finish reads them.
      if (chunk.left.fetch_sub(1, std::memory_order_acq_rel) == 1) finish(i / SCAN_CHUNK);
    }
  }

  // Only the first error text of a chunk is kept.
  static void fail(Chunk& chunk, std::string text) {
    std::lock_guard lock(chunk.mutex);
    if (!chunk.failure) chunk.failure = std::move(text);
  }

  void finish(std::size_t c) {
    Chunk& chunk = chunks_[c];
    std::optional<std::string> failure;
    {
      std::lock_guard lock(chunk.mutex);
      failure = chunk.failure;
    }
    // One failure turns the whole chunk into an error, and none of its other outcomes are sent.
    if (failure) {
      chunk.sender.send(std::unexpected(std::move(*failure)));
      return;
    }
    // The chunk covers the slice [c·SCAN_CHUNK, min(size, (c+1)·SCAN_CHUNK)). Its outcomes are
    // moved out, since only this one send reads them.
    const auto begin = outcomes_.begin() + static_cast<std::ptrdiff_t>(c * SCAN_CHUNK);
    const auto end = outcomes_.begin() + static_cast<std::ptrdiff_t>(std::min(outcomes_.size(), (c + 1) * SCAN_CHUNK));
    chunk.sender.send(std::vector<PrefilterOutcome>(std::make_move_iterator(begin), std::make_move_iterator(end)));
  }

  std::vector<FoundReplay> files_;
  std::shared_ptr<ledger::Ledger> ledger_;
  CutoffPolicy policy_;
  std::shared_ptr<PassControl> control_;
  std::vector<PrefilterOutcome> outcomes_;
  std::vector<Chunk> chunks_;
  std::atomic<std::size_t> next_{0};
};

struct PrefilterRun {
  PrefilterRun() = default;
  // A moved-from run is left with a null control, so only the live run abandons the pass when
  // destroyed.
  PrefilterRun(PrefilterRun&&) = default;
  PrefilterRun& operator=(PrefilterRun&&) = default;
  // However the run ends, the files nobody will take outcomes for stay unread.
  ~PrefilterRun() {
    if (control) control->abandon();
  }

  std::vector<rt::ReplyReceiver<ChunkResult>> chunks;
  rt::ReplyReceiver<bool> done;  // answered, or dropped, when no file is being read any more
  std::shared_ptr<PassControl> control = std::make_shared<PassControl>();
};

// Starts the pass on the blocking pool, from where it fans out. The pass is
// owned by the pool's job alone: if the pool drops the job, every receiver
// yields none instead of waiting for ever.
PrefilterRun start_prefilter(rt::PoolExecutor pool, std::vector<FoundReplay> files,
                             std::shared_ptr<ledger::Ledger> ledger, CutoffPolicy policy) {
  // The receivers are taken before the pass is moved into the posted job. After that, only the job
  // can reach the pass.
  PrefilterRun run;
  auto pass = std::make_unique<PrefilterPass>(std::move(files), std::move(ledger), std::move(policy), run.control);
  run.chunks = pass->receivers();
  auto [done, done_receiver] = rt::make_reply<bool>();
  run.done = std::move(done_receiver);
  rt::asio::post(pool, [pass = std::move(pass), done = std::move(done)]() mutable {
    try {
      pass->run();
    } catch (...) {
      // Only the hand-over itself can fail here; the chunks it did not hand
      // over are answered with none when the pass goes.
    }
    // The pass is destroyed, along with every unsent chunk sender, before `done` is answered. Once
    // the scan sees `done`, no worker is still reading.
    pass.reset();
    done.send(true);
  });
  return run;
}

}  // namespace

ScanState ScanState::create(std::uint64_t known, std::uint64_t known_skipped, std::string decision_version,
                            std::vector<std::string> owner_toons) {
  ScanState s;
  s.decision_version = std::move(decision_version);
  s.owner_toons = std::move(owner_toons);
  // Files the ledger already knew start the counts. For example, 5 settled and 2 settled-skipped
  // give processed 7, duplicates 5 and skipped 2.
  s.processed = known + known_skipped;
  s.duplicates = known;
  s.skipped = known_skipped;
  return s;
}

bool seen_before(ScanState& state, const std::string& file_hash, const std::optional<std::string>& fingerprint) {
  bool before = false;
  // Both ids are inserted even when the first was already present, so later files that match
  // either one are caught. Empty ids are ignored.
  if (!file_hash.empty() && !state.seen.insert(file_hash).second) before = true;
  if (fingerprint && !fingerprint->empty() && !state.seen.insert(*fingerprint).second) before = true;
  return before;
}

ScanRow duplicate_row(const ScanState& state, const fs::path& path, std::uint64_t size, std::int64_t modified_ms,
                      const std::string& file_hash, const std::optional<std::string>& fingerprint) {
  ScanRow row = base_row(state, path, size, modified_ms, file_hash);
  row.record.status = UploadStatus::duplicate();
  // Duplicate rows are always written unlisted.
  if (fingerprint && !fingerprint->empty()) row.record.fingerprint = fingerprint;
  row.record.listed = false;
  return row;
}

OwnerView owner_view(const fs::path& path, const std::optional<replay_parser::ReplaySummary>& summary,
                     const std::vector<std::string>& owner_toons) {
  OwnerView view;
  if (!summary) return view;
  // The game length is kept only when positive, and the win only when the summary has a winner.
  if (summary->game_length_secs > 0) view.game_length_secs = summary->game_length_secs;
  if (const auto* owner = pipeline::find_owner_player(*summary, toon_handle_in_path(path), owner_toons)) {
    view.player_hero = owner->hero;
    if (summary->has_winner) view.player_winner = owner->winner;
  }
  return view;
}

// Known outcomes always count as duplicates and get a row. A skip whose ids were already seen in
// this run counts as a duplicate and gets an unlisted row. A candidate already seen is counted as
// a duplicate with no row. Any other candidate goes to pending.
void record_prefilter_results(ScanState& state, std::vector<PrefilterOutcome> outcomes) {
  for (auto& o : outcomes) {
    switch (o.kind) {
      case PrefilterOutcome::Kind::Known:
        ++state.processed;
        ++state.duplicates;
        (void)seen_before(state, o.file_hash, o.fingerprint);
        state.rows.push_back(duplicate_row(state, o.path, o.size, o.modified_ms, o.file_hash, o.fingerprint));
        break;
      case PrefilterOutcome::Kind::Skipped: {
        ++state.processed;
        std::optional<std::string> fp;
        if (o.summary) fp = o.summary->fingerprint;
        bool again = seen_before(state, o.file_hash, fp);
        if (again) ++state.duplicates;
        else ++state.skipped;
        state.rows.push_back(skip_row(state, o.path, o.size, o.modified_ms, o.file_hash, o.summary, o.reason, !again));
        break;
      }
      case PrefilterOutcome::Kind::Candidate: {
        std::optional<std::string> fp;
        if (o.summary) fp = o.summary->fingerprint;
        if (seen_before(state, o.file_hash, fp)) {
          ++state.processed;
          ++state.duplicates;
          break;
        }
        if (o.contents) {
          // A run-wide budget on held contents: with 90 of 100 already retained, 20 more bytes are
          // dropped. retained_bytes only ever grows during a run.
          if (state.retained_bytes + o.contents->size() > SCAN_CONTENTS_BUDGET) o.contents.reset();
          else state.retained_bytes += o.contents->size();
        }
        state.pending.push_back(PrefilterRecord{std::move(o.path), o.size, o.modified_ms, non_empty(o.file_hash),
                                                std::move(o.summary), std::move(o.contents)});
        break;
      }
    }
  }
}

std::pair<std::vector<std::string>, std::vector<std::string>> upload_ids(const ScanState& state) {
  std::vector<std::string> hashes, fingerprints;
  for (const auto& r : state.pending) {
    // Empty ids are left out, so a file with neither id is never sent to the service.
    if (r.file_hash && !r.file_hash->empty()) hashes.push_back(*r.file_hash);
    if (r.summary && !r.summary->fingerprint.empty()) fingerprints.push_back(r.summary->fingerprint);
  }
  return {std::move(hashes), std::move(fingerprints)};
}

// Pending is emptied. Each record ends up as exactly one of three things: a service skip row, a
// duplicate row, or an upload. Service skips are matched by hash alone and take precedence.
// Existing entries match by either the hash or the fingerprint.
std::vector<PrefilterRecord> merge_server_check(ScanState& state, const tarvex_api::CheckHashesResult& answer) {
  std::vector<PrefilterRecord> uploads;
  auto pending = std::exchange(state.pending, {});
  for (auto& r : pending) {
    const std::string hash = r.file_hash.value_or("");
    const std::string fp = r.summary ? r.summary->fingerprint : std::string();
    auto skipped = std::find_if(answer.skipped.begin(), answer.skipped.end(),
                                [&](const tarvex_api::SkippedHashEntry& e) { return e.hash == hash; });
    if (skipped != answer.skipped.end()) {
      ++state.processed;
      ++state.skipped;
      std::optional<std::string> code = non_empty(skipped->code);
      ScanRow row = skip_row(state, r.path, r.size, r.modified_ms, hash, r.summary,
                             skip_reason_from_server_code(code), /*listed=*/true);
      row.record.skip_code = code;
      state.rows.push_back(std::move(row));
      continue;
    }
    if ((!hash.empty() && answer.existing_hashes.contains(hash)) ||
        (!fp.empty() && answer.existing_fingerprints.contains(fp))) {
      ++state.processed;
      ++state.duplicates;
      state.rows.push_back(duplicate_row(state, r.path, r.size, r.modified_ms, hash, non_empty(fp)));
      continue;
    }
    uploads.push_back(std::move(r));
  }
  return uploads;
}

std::vector<rt::ReplyReceiver<UploadResult>> enqueue_candidates(std::vector<PrefilterRecord> uploads,
                                                               UploadQueue& queue,
                                                               const rt::CancellationToken& batch,
                                                               const std::shared_ptr<BatchFlags>& flags) {
  std::vector<rt::ReplyReceiver<UploadResult>> receivers;
  receivers.reserve(uploads.size());
  // One non-priority job per record, each tied to the scan's cancel token and flags. The receivers
  // come back in the same order as the uploads.
  for (auto& r : uploads) {
    UploadJob job;
    job.path = r.path;
    job.prefilter = std::move(r);
    job.batch = JobBatch::of(batch, flags);
    receivers.push_back(queue.enqueue(std::move(job), /*priority=*/false));
  }
  return receivers;
}

// Every cancellation checkpoint emits scan-cancelled and returns nullopt. Otherwise the run moves
// through these stages in order: policy, known-file skip, pre-filter chunks, service check, ledger
// write, re-evaluation, uploads. It ends with scan-complete.
rt::Task<ScanOutcome> run_scan(std::vector<FoundReplay> files, std::shared_ptr<UploadPipeline> pipeline,
                               std::shared_ptr<UploadQueue> queue, rt::CancellationToken cancel,
                               std::shared_ptr<BatchFlags> flags) {
  const std::uint64_t total = files.size();
  const std::shared_ptr<rt::Clock> clock = pipeline->clock() ? pipeline->clock() : rt::system_clock();
  const auto blocking = pipeline->blocking_executor();
  std::shared_ptr<ledger::Ledger> ledger = pipeline->ledger();

  ScanProgressPayload progress;
  progress.total = total;
  progress.stage = "scanning";
  emit_progress(*pipeline, progress);

  // The policy is fetched first. Its decision version is stamped on every local skip row of this
  // run.
  auto refresh = PolicyService::refresh(pipeline);
  CutoffPolicy policy = co_await std::move(refresh);
  if (cancel.is_cancelled()) {
    emit_cancelled(*pipeline);
    co_return std::nullopt;
  }

  KnownFileSkip known;
  // The files are moved into the job, so if it throws, no file is pre-filtered and the run
  // continues with zero counts.
  try {
    auto job = rt::run_blocking(blocking, [ledger, files = std::move(files)]() mutable {
      return skip_known_files(*ledger, std::move(files));
    });
    known = co_await std::move(job);
  } catch (const std::exception& e) {
    TLOG_ERROR("scan", "Known-file check failed: {}", e.what());
    known = {};
  }

  const std::string judged_under = CutoffPolicy::decision_version(policy);
  ScanState state = ScanState::create(known.known, known.known_skipped, judged_under, pipeline->api()->owner_toons());
  state.clock = clock;
  take_counts(progress, state);
  progress.scanned = known.known + known.known_skipped;
  emit_progress(*pipeline, progress);

  const std::size_t remaining = known.remaining.size();
  PrefilterRun prefilter;
  // With no remaining files, chunks is empty and the loop does not run. The default control still
  // exists and is abandoned harmlessly when the run ends.
  if (remaining != 0) prefilter = start_prefilter(blocking, std::move(known.remaining), ledger, policy);
  for (std::size_t c = 0; c < prefilter.chunks.size(); ++c) {
    if (cancel.is_cancelled()) {
      emit_cancelled(*pipeline);
      // End only when no file of this run is being read any more.
      prefilter.control->abandon();
      // This awaits `done`, which is answered after the pass and all its senders are gone.
      auto wait = prefilter.done.wait();
      (void)co_await std::move(wait);
      co_return std::nullopt;
    }
    // remaining - c·SCAN_CHUNK makes the last chunk shorter, matching the pass's own split.
    const std::size_t chunk_files = std::min(SCAN_CHUNK, remaining - c * SCAN_CHUNK);
    auto wait = prefilter.chunks[c].wait();
    std::optional<ChunkResult> answer = co_await std::move(wait);
    std::vector<PrefilterOutcome> outcomes;
    // A missing or failed chunk contributes no outcomes. Its files still advance `scanned`, and
    // took still moves the window forward so the pass is not held back.
    if (!answer) {
      TLOG_ERROR("scan", "Pre-filter of {} files failed: {}", chunk_files, "the pass ended before it");
    } else if (!*answer) {
      TLOG_ERROR("scan", "Pre-filter of {} files failed: {}", chunk_files, answer->error());
    } else {
      outcomes = std::move(**answer);
    }
    // Measured before record_prefilter_results drops anything, so that took releases every byte
    // the pass reserved for this chunk.
    const std::uint64_t taken_bytes = contents_bytes(outcomes);
    record_prefilter_results(state, std::move(outcomes));
    prefilter.control->took(c + 1, taken_bytes, state.retained_bytes);
    progress.scanned += chunk_files;
    take_counts(progress, state);
    emit_progress(*pipeline, progress);
  }

  if (cancel.is_cancelled()) {
    emit_cancelled(*pipeline);
    co_return std::nullopt;
  }

  auto [hashes, fingerprints] = upload_ids(state);
  tarvex_api::CheckHashesResult answer;
  // Without any ids, no request is made and the default answer is used.
  const bool asked = !hashes.empty() || !fingerprints.empty();
  if (asked) {
    // The heartbeat is scoped to the check. It is stopped before the next emit, so its older count
    // cannot follow a newer one.
    ProgressHeartbeat beating(pipeline, clock, progress);
    auto check = pipeline->api()->check_hashes(std::move(hashes), std::move(fingerprints));
    answer = co_await std::move(check);
  }
  std::optional<CutoffPolicy> arrived = answer.cutoff_policy;
  if (arrived) {
    // A policy sent with the answer restamps every skip row created after this point.
    state.decision_version = CutoffPolicy::decision_version(*arrived);
    if (arrived->uploadRatePerMinute) pipeline->set_upload_rate(*arrived->uploadRatePerMinute);
    pipeline->policy()->adopt_from_rejection(*arrived);
  }

  if (cancel.is_cancelled()) {
    emit_cancelled(*pipeline);
    co_return std::nullopt;
  }

  std::vector<PrefilterRecord> uploads = merge_server_check(state, answer);
  // The check and the write of a large first scan's rows take a while: the
  // front end hears from the scan between the two.
  if (asked || !state.rows.empty()) {
    take_counts(progress, state);
    emit_progress(*pipeline, progress);
  }
  // Recorded before the rows are cleared, because the re-evaluation below depends on it.
  const bool wrote = !state.rows.empty();
  if (!state.rows.empty()) {
    // history-changed is emitted when any row is listed, even if the write failed.
    bool listed = std::any_of(state.rows.begin(), state.rows.end(), [](const ScanRow& r) { return r.record.listed; });
    std::vector<std::pair<ledger::LedgerRecord, std::optional<ledger::KnownFileKey>>> items;
    items.reserve(state.rows.size());
    for (auto& r : state.rows) items.emplace_back(std::move(r.record), std::move(r.key));
    // Holds an error in case run_blocking throws before anything is assigned.
    ledger::Result<std::size_t> written = std::unexpected(std::string("ledger write did not run"));
    try {
      ProgressHeartbeat beating(pipeline, clock, progress);
      auto job = rt::run_blocking(blocking, [ledger, items = std::move(items)] { return ledger->record_batch(items); });
      written = co_await std::move(job);
    } catch (const std::exception& e) {
      written = std::unexpected(std::string(e.what()));
    }
    if (!written) TLOG_ERROR("scan", "Failed to record pre-filter results: {}", written.error());
    if (listed) pipeline->emit("history-changed", json::Value());
    state.rows.clear();
  }
  // Only now: skip rows this run judged under the old rules are written, so
  // the re-evaluation clears them too instead of leaving them skipped until
  // the rules change again. Another job may have adopted newer rules while
  // this run was judging; its re-evaluation came before these rows.
  if (arrived) pipeline->reevaluate_policy_skips(*arrived);
  if (wrote) pipeline->reevaluate_skips_judged_under(judged_under);

  progress.stage = "uploading";
  progress.scanned = total;
  take_counts(progress, state);
  emit_progress(*pipeline, progress);

  auto receivers = enqueue_candidates(std::move(uploads), *queue, cancel, flags);
  auto timer = clock->now();
  std::uint64_t quota_deferred = 0;
  std::optional<UploadResult> last;
  // Replies are awaited in the order they were enqueued. A dropped reply is neither counted nor
  // deferred.
  for (auto& rx : receivers) {
    auto wait = rx.wait();
    std::optional<UploadResult> reply = co_await std::move(wait);
    if (!reply) continue;
    const bool quota_hit = flags->quota_hit.load();
    // Once the quota is hit, cancellation no longer ends the loop. The remaining replies are still
    // collected, so the ones held back by the quota are counted as deferred.
    if (cancel.is_cancelled() && !quota_hit) {
      emit_cancelled(*pipeline);
      co_return std::nullopt;
    }
    using K = UploadStatus::Kind;
    const auto& status = reply->tarvex_status;
    bool counted = true;
    switch (status.kind()) {
      case K::Queued:
      case K::Success: ++progress.uploaded; break;
      case K::Duplicate:
      case K::InFlight: ++progress.duplicates; break;
      case K::Skipped: ++progress.skipped; break;
      case K::RateLimited:
        // A rate limit that arrives while the quota is hit is counted as deferred, not as an
        // error.
        if (quota_hit) counted = false;
        else ++progress.errors;
        break;
      case K::Error:
        // Only the scan-cancelled error is deferred under the quota. Any other error still counts.
        if (quota_hit && status.message() == SCAN_CANCELLED_MESSAGE) counted = false;
        else ++progress.errors;
        break;
      default: ++progress.errors; break;
    }
    if (counted) {
      ++progress.processed;
      last = std::move(*reply);
    } else {
      ++quota_deferred;
    }
    auto now = clock->now();
    // Emits at most once per interval. The final counts reach the front end through scan-complete.
    if (now - timer >= std::chrono::milliseconds(SCAN_PROGRESS_MIN_INTERVAL_MS)) {
      emit_progress(*pipeline, progress);
      timer = now;
    }
  }

  ScanCompletePayload summary;
  const bool quota_hit = flags->quota_hit.load();
  if (quota_hit) {
    if (auto block = pipeline->daily_quota_block_at(clock->unix_ms())) {
      summary.quota_reset_at_ms = block->reset_at_ms;
      summary.quota_message = block->message;
    }
  }
  summary.processed = progress.processed;
  summary.total = total;
  summary.duplicates = progress.duplicates;
  summary.skipped = progress.skipped;
  summary.uploaded = progress.uploaded;
  summary.errors = progress.errors;
  summary.quota_deferred = quota_deferred;
  // The quota counts as reached when the flag is set or when any reply was deferred.
  summary.quota_reached = quota_hit || quota_deferred > 0;
  pipeline->emit("scan-complete", to_json(summary));
  co_return ScanDone{std::move(summary), std::move(last)};
}

// ---------------------------------------------------------------------------
// Account folders

bool looks_like_toon_handle(std::string_view t) {
  // The length is capped before splitting. A handle needs exactly four dash-separated parts: one
  // digit from 1 to 5, "Hero", and two runs of digits. "2-Hero-1-234" passes, while "2-Hero-1" and
  // "6-Hero-1-2" fail.
  if (t.size() > TOON_HANDLE_MAX_BYTES) return false;
  auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dash = t.find('-', start);
    parts.push_back(t.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return parts.size() == 4 && parts[0].size() == 1 && parts[0][0] >= '1' && parts[0][0] <= '5' &&
         parts[1] == "Hero" && digits(parts[2]) && digits(parts[3]);
}

// Path components are scanned from last to first, splitting on both '/' and '\\', so the deepest
// matching component wins. For "r/2-Hero-1-5/Replays/x" it returns "2-Hero-1-5". Empty components
// from doubled separators are passed over.
std::optional<std::string> toon_handle_in_path(const fs::path& path) {
  std::string text = unicode::to_valid_utf8(path.native());
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t sep = text.find_last_of("/\\", end - 1);
    std::size_t begin = sep == std::string::npos ? 0 : sep + 1;
    std::string_view part(text.data() + begin, end - begin);
    if (!part.empty() && looks_like_toon_handle(part)) return std::string(part);
    if (sep == std::string::npos) break;
    end = sep;
  }
  return std::nullopt;
}

std::vector<std::string> toon_handles_under(const fs::path& folder) {
  std::set<std::string> seen;
  std::vector<std::string> result;
  // The folder's own handle comes first. The set holds lowercase forms, so handles are
  // deduplicated case-insensitively and the first spelling found is kept.
  if (auto h = toon_handle_in_path(folder)) {
    seen.insert(lower(*h));
    result.push_back(*h);
  }
  std::error_code ec;
  // For a non-folder or a root folder, only the handle from the path is returned.
  if (!fs::is_directory(folder, ec) || is_filesystem_root(folder)) return result;
  WalkOptions options;
  options.max_depth = TOON_WALK_MAX_DEPTH;
  options.max_items = TOON_WALK_MAX_ENTRIES;
  walk_tree(folder, options, [&](const WalkItem& item) {
    if (result.size() >= TOON_HANDLES_MAX) return false;
    if (item.kind != WalkItem::Kind::Directory) return true;
    const std::string name = item.path.filename().native();
    // Folder names that are not valid UTF-8 are passed over without stopping the walk.
    if (!unicode::is_valid_utf8(name) || !looks_like_toon_handle(name)) return true;
    if (seen.insert(lower(name)).second) result.push_back(name);
    // Returning false stops the walk as soon as TOON_HANDLES_MAX handles have been found.
    return result.size() < TOON_HANDLES_MAX;
  });
  return result;
}

OwnerToonFilter project_toon_set(const std::optional<std::vector<std::string>>& selected,
                                 const std::vector<std::string>& local, const std::vector<std::string>& claimed,
                                 std::uint32_t max_allowed) {
  // An explicit selection becomes the allowed set as it is, with no limit reported.
  if (selected) {
    std::set<std::string> allowed;
    owner_toon_set(*selected, allowed);
    return {std::nullopt, std::move(allowed)};
  }
  std::set<std::string> l, c;
  owner_toon_set(local, l);
  owner_toon_set(claimed, c);
  std::set<std::string> all = l;
  all.insert(c.begin(), c.end());
  const std::uint64_t projected = all.size();
  // A max_allowed of 0 is treated as 1. When the union of local and claimed handles fits, an empty
  // filter is returned, which restricts nothing.
  const std::uint64_t max = max_allowed == 0 ? 1 : max_allowed;
  if (projected <= max) return {};
  std::uint64_t paused = 0;
  for (const auto& h : l)
    if (!c.contains(h)) ++paused;
  // Over the limit, only claimed handles are allowed. A limit is reported only when some local
  // handle is unclaimed. For example, local {a,b}, claimed {b} and max 1 give projected 2, paused
  // 1 and allowed {b}.
  if (paused == 0) return {std::nullopt, std::move(c)};
  OwnerToonLimit limit{l.size(), c.size(), projected, max, paused};
  return {limit, std::move(c)};
}

const replay_parser::ReplayPlayer* find_player_by_toon(const replay_parser::ReplaySummary& summary,
                                                       std::string_view handle) {
  for (const auto& p : summary.players)
    if (unicode::ascii_iequals(p.toon_handle, handle)) return &p;
  return nullptr;
}

LocalToonFolder local_toon_folder(const ToonFolderGroup& group) {
  LocalToonFolder f;
  f.toon_handle = group.handle;
  f.replay_count = group.count;
  f.latest_replay_ms = group.newest_ms > 0 ? static_cast<std::uint64_t>(group.newest_ms) : 0;
  // The region is the text before the first dash, with an optional leading '+' removed. It must be
  // 1 to 3 digits and at most 255, otherwise it is 0. "2-Hero-1-5" gives 2, and "+300-…" gives 0.
  std::string_view region = std::string_view(group.handle).substr(0, group.handle.find('-'));
  if (region.starts_with('+')) region.remove_prefix(1);
  unsigned value = 0;
  bool ok = !region.empty() && region.size() <= 3;
  for (char c : region) {
    if (c < '0' || c > '9') ok = false;
    else value = value * 10 + static_cast<unsigned>(c - '0');
  }
  f.region = ok && value <= 255 ? static_cast<std::uint8_t>(value) : 0;
  // The player name comes only from the newest replay. A read or parse failure, or a blank name,
  // leaves it empty.
  if (!group.newest_path.empty()) {
    auto bytes = platform::read_bounded_file(group.newest_path, REPLAY_HOLD_CEILING);
    if (bytes) {
      auto summary = replay_parser::parse_summary(std::move(*bytes), group.newest_path);
      if (summary) {
        if (const auto* p = find_player_by_toon(*summary, group.handle); p && !unicode::trim(p->name).empty())
          f.player_name = p->name;
      }
    }
  }
  return f;
}

std::vector<LocalToonFolder> toon_folder_stats(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec) || is_filesystem_root(folder)) return {};
  std::vector<ToonFolderGroup> groups;
  std::map<std::string, std::size_t> index;
  for (const auto& file : walk_replays(folder)) {
    auto handle = toon_handle_in_path(file.path);
    if (!handle) continue;
    // Groups are keyed by the lowercased handle, and the first spelling seen is kept. Because of
    // >= and the oldest-first order of walk_replays, the newest path is the last file with the
    // newest time.
    auto [it, fresh] = index.try_emplace(lower(*handle), groups.size());
    if (fresh) groups.push_back(ToonFolderGroup{*handle, 0, 0, {}});
    auto& g = groups[it->second];
    ++g.count;
    if (file.modified_ms >= g.newest_ms) {
      g.newest_ms = file.modified_ms;
      g.newest_path = file.path;
    }
  }
  std::vector<LocalToonFolder> out(groups.size());
  // Each group's newest replay is read and parsed in parallel. The result is sorted newest first,
  // then by replay count, then by handle.
  tbb::parallel_for(std::size_t{0}, groups.size(), [&](std::size_t i) { out[i] = local_toon_folder(groups[i]); });
  std::stable_sort(out.begin(), out.end(), [](const LocalToonFolder& a, const LocalToonFolder& b) {
    if (a.latest_replay_ms != b.latest_replay_ms) return a.latest_replay_ms > b.latest_replay_ms;
    if (a.replay_count != b.replay_count) return a.replay_count > b.replay_count;
    return a.toon_handle < b.toon_handle;
  });
  return out;
}

rt::Task<std::vector<LocalToonFolder>> toon_folder_stats_job(fs::path folder) {
  // The walk and the parses run on the blocking pool, off the caller's executor.
  auto job = rt::run_blocking([folder = std::move(folder)] { return toon_folder_stats(folder); });
  auto stats = co_await std::move(job);
  co_return stats;
}

bool has_unprocessed_replays(const fs::path& folder, const std::optional<std::set<std::string>>& allowed,
                             ledger::Ledger& ledger, std::int64_t now_secs) {
  // Returns true at the first allowed file that has unknown metadata or that the ledger does not
  // skip. It returns false only after every allowed file has been checked.
  for (const auto& f : walk_replays(folder)) {
    if (allowed && !watcher::owner_filter_allows(allowed, f.path)) continue;
    if (f.size == 0 || f.modified_ms == 0) return true;
    if (!ledger.should_skip_path(pipeline::path_key(f.path), static_cast<std::int64_t>(f.size), f.modified_ms,
                                 now_secs))
      return true;
  }
  return false;
}

}  // namespace tarvex::scan

namespace tarvex::watcher {

bool owner_filter_allows(const std::optional<std::set<std::string>>& allowed, const std::filesystem::path& path) {
  // With no filter, or no handle in the path, the file is allowed. The handle is lowercased for
  // the lookup, so only lowercase entries in the set can match.
  if (!allowed) return true;
  auto handle = scan::toon_handle_in_path(path);
  if (!handle) return true;
  return allowed->contains(unicode::ascii_lower(*handle));
}

bool owner_filter_allows(const scan::OwnerToonFilter& filter, const std::filesystem::path& path) {
  return owner_filter_allows(filter.allowed, path);
}

}  // namespace tarvex::watcher
