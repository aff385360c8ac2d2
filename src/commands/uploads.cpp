/*
 * Handles manual uploads, of a single file, of several paths, or of a folder, and the summary a
 * single upload's result gives. Paths are checked through stat and canonical names, and folders
 * are walked on the blocking pool; the collected files carry size and modification time. A single
 * file goes to the upload queue as a priority job outside any batch. Several files, or a folder,
 * first pass check_manual_toon_limit, then run as a scan batch from begin_scan under a
 * ScanActivityGuard, so cancel_scan can stop them. Each path clears a recorded daily-quota block
 * before uploading, and the policy refresh supplies the file-size limit.
 */
#include "commands/uploads.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "commands/toon_folders.h"
#include "pipeline.h"
#include "platform/crypto.h"
#include "policy.h"
#include "state.h"
#include "unicode.h"
#include "watcher/discovery.h"

namespace tarvex::commands {

namespace fs = std::filesystem;

namespace {

constexpr const char* kOnlyReplays = "Only .StormReplay files can be uploaded";
constexpr const char* kNoReplaysInFolder = "No .StormReplay files found in directory";

std::int64_t modified_ms(const struct stat& st) {
  // A time before the epoch counts as 0. For example, tv_sec 12 and tv_nsec 345678901 give 12000 +
  // 345 = 12345 ms; the nanoseconds are truncated, not rounded.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// stat() following links; none when the status cannot be read.
std::optional<struct stat> status_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool is_existing_dir(const fs::path& path) {
  auto st = status_of(path);
  return st && S_ISDIR(st->st_mode);
}

// Used as the key for removing duplicates, so two paths whose text converts to the same UTF-8
// count as one.
std::string path_text(const fs::path& p) { return unicode::to_valid_utf8(p.native()); }

scan::FoundReplay entry_for(const fs::path& canonical) {
  // If the status cannot be read, size and time stay 0 rather than the entry being dropped.
  scan::FoundReplay e{canonical, 0, 0};
  if (auto st = status_of(canonical)) {
    e.size = static_cast<std::uint64_t>(st->st_size);
    e.modified_ms = modified_ms(*st);
  }
  return e;
}

std::shared_ptr<rt::Clock> clock_of(const UploadPipeline& pipeline) {
  // The pipeline's own clock when it has one, otherwise the system clock.
  return pipeline.clock() ? pipeline.clock() : rt::system_clock();
}

// A lone file as a priority job outside any batch: not counted as a scan,
// not reached by cancel_scan.
rt::Task<std::optional<UploadResult>> upload_one(std::shared_ptr<UploadQueue> queue, fs::path path) {
  // The result is optional: an empty one is what callers turn into "Upload worker stopped".
  auto receiver = queue->enqueue(UploadJob{std::move(path)}, /*priority=*/true);
  auto wait = receiver.wait();
  std::optional<UploadResult> result = co_await std::move(wait);
  co_return result;
}

struct BlockingFailure {
  std::string text;
};

template <class F>
rt::Task<std::expected<std::invoke_result_t<F>, BlockingFailure>> on_pool(rt::PoolExecutor pool, F f) {
  try {
    auto job = rt::run_blocking(pool, std::move(f));
    auto value = co_await std::move(job);
    co_return value;
  } catch (const std::exception& e) {
    co_return std::unexpected(BlockingFailure{fmt::format("Background file work failed: {}", e.what())});
  }
}

}  // namespace

std::expected<fs::path, std::string> check_upload_file(const fs::path& path, std::uint64_t limit) {
  std::error_code ec;
  // Fails for a missing file or a broken link; the error text comes from the system error.
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(fmt::format("Cannot open file: {}", ec.message()));
  // The resolved name counts: a link called *.StormReplay to anything else
  // is not a replay.
  if (!watcher::is_replay_file(canonical)) return std::unexpected(kOnlyReplays);
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0)
    return std::unexpected(fmt::format("Cannot read file: {}", std::strerror(errno)));
  // Rejects directories and special files that resolve to a .StormReplay name.
  if (!S_ISREG(st.st_mode)) return std::unexpected("Not a file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A limit of 0 means no limit. For example, a size of 5242880 against a limit of 3145728 reads
  // "5.0 MB; limit 3.0 MB".
  if (limit != 0 && size > limit)
    return std::unexpected(fmt::format("File is too large ({:.1f} MB; limit {:.1f} MB)",
                                       static_cast<double>(size) / 1048576.0, static_cast<double>(limit) / 1048576.0));
  return canonical;
}

std::expected<std::vector<scan::FoundReplay>, std::string> collect_upload_files(const std::vector<std::string>& paths,
                                                                                std::uint64_t limit) {
  if (paths.empty()) return std::unexpected("No files selected");
  // One path that is not a directory is strict: its own error is returned. In the multi-path loop
  // below, bad entries are skipped without a word.
  if (paths.size() == 1 && !is_existing_dir(paths.front())) {
    auto canonical = check_upload_file(paths.front(), limit);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    return std::vector<scan::FoundReplay>{entry_for(*canonical)};
  }

  std::vector<scan::FoundReplay> out;
  std::set<std::string> taken;
  bool folder_given = false;
  auto take = [&](scan::FoundReplay e) {
    if (taken.insert(path_text(e.path)).second) out.push_back(std::move(e));
  };
  for (const auto& text : paths) {
    const fs::path path(text);
    auto st = status_of(path);
    // Paths that cannot be stat'ed are skipped.
    if (!st) continue;
    if (S_ISDIR(st->st_mode)) {
      folder_given = true;
      std::error_code ec;
      fs::path folder = fs::canonical(path, ec);
      // If the folder cannot be resolved, it is walked under the path as given.
      if (ec) folder = path;
      for (auto& f : scan::walk_replays(folder)) take(std::move(f));
      continue;
    }
    // The name is checked before canonical, so a non-replay name is skipped even when it links to
    // a replay.
    if (!watcher::is_replay_file(path)) continue;
    auto canonical = check_upload_file(path, limit);
    if (!canonical) continue;
    // A second stat on the canonical path supplies the size and time for the entry.
    auto cst = status_of(*canonical);
    if (!cst || !S_ISREG(cst->st_mode)) continue;
    take(scan::FoundReplay{*canonical, static_cast<std::uint64_t>(cst->st_size), modified_ms(*cst)});
  }
  if (out.size() >= 2)
    std::stable_sort(out.begin(), out.end(), [](const scan::FoundReplay& a, const scan::FoundReplay& b) {
      return a.modified_ms < b.modified_ms;
    });
  // The error names the folder case when any directory was given, even if other paths were files.
  if (out.empty()) return std::unexpected(folder_given ? kNoReplaysInFolder : kOnlyReplays);
  return out;
}

ScanCompletePayload apply_quota_to_summary(const UploadResult& result, const UploadPipeline& pipeline) {
  using K = UploadStatus::Kind;
  ScanCompletePayload s;
  // A single upload fills the summary as a scan of one file.
  s.total = 1;
  switch (result.tarvex_status.kind()) {
    case K::Queued:
    case K::Success: s.processed = 1, s.uploaded = 1; break;
    case K::Duplicate:
    case K::InFlight: s.processed = 1, s.duplicates = 1; break;
    case K::Skipped: s.processed = 1, s.skipped = 1; break;
    case K::RateLimited:
      // A rate limit counts as deferred only while a daily-quota block holds at the current clock
      // time; otherwise it falls through and counts as an error.
      if (auto block = pipeline.daily_quota_block_at(clock_of(pipeline)->unix_ms())) {
        s.quota_reached = true;
        s.quota_deferred = 1;
        s.quota_reset_at_ms = block->reset_at_ms;
        s.quota_message = block->message;
        break;
      }
      [[fallthrough]];
    default: s.processed = 1, s.errors = 1; break;
  }
  return s;
}

rt::Task<Outcome> upload_paths(Context ctx, PathsArg arg) {
  auto state = ctx.app_state();
  if (!state || !state->pipeline || !state->upload_queue) co_return std::unexpected("Uploading is not available");
  auto pipeline = state->pipeline;
  // Decided before arg.paths is moved into the pool job. The test matches the one in
  // collect_upload_files, so a single upload yields exactly one file and files.front() exists.
  const bool single = arg.paths.size() == 1 && !is_existing_dir(arg.paths.front());

  // A manual upload lifts a recorded daily-quota block first.
  pipeline->clear_daily_quota();
  // The policy is awaited before collecting, because its maximum file size decides which files are
  // taken.
  auto refresh = PolicyService::refresh(pipeline);
  CutoffPolicy policy = co_await std::move(refresh);

  auto collect = on_pool(ctx.blocking(), [paths = std::move(arg.paths), limit = policy.maxFileSizeBytes] {
    return collect_upload_files(paths, limit);
  });
  auto collected = co_await std::move(collect);
  // The first check reports a failure of the pool work itself; the second reports
  // collect_upload_files' own refusal.
  if (!collected) co_return std::unexpected(std::move(collected.error().text));
  if (!*collected) co_return std::unexpected(std::move(collected->error()));
  std::vector<scan::FoundReplay> files = std::move(**collected);

  if (single) {
    // A lone file skips the account-folder limit and the batch, so cancel_scan does not reach it.
    auto upload = upload_one(state->upload_queue, files.front().path);
    auto result = co_await std::move(upload);
    if (!result) co_return std::unexpected("Upload worker stopped");
    co_return to_json(apply_quota_to_summary(*result, *pipeline));
  }

  auto allowed = check_manual_toon_limit(*ctx.shell, std::move(files));
  if (!allowed) co_return std::unexpected(std::move(allowed.error()));
  // The guard counts the batch as a running scan until this coroutine returns.
  ScanActivityGuard guard(state);
  // begin_scan hands out the token and flags that cancel_scan reaches.
  ScanCancel batch = state->begin_scan();
  auto run = scan::run_scan(std::move(*allowed), pipeline, state->upload_queue, batch.token, batch.flags);
  scan::ScanOutcome outcome = co_await std::move(run);
  // An empty outcome means the batch was cancelled.
  if (!outcome) co_return std::unexpected("Upload cancelled");
  co_return to_json(outcome->summary);
}

rt::Task<Outcome> manual_upload(Context ctx, FilePathArg arg) {
  auto state = ctx.app_state();
  if (!state || !state->pipeline || !state->upload_queue) co_return std::unexpected("Uploading is not available");
  auto pipeline = state->pipeline;
  const fs::path path(arg.file_path);
  auto st = status_of(path);
  // A missing path is refused before any quota block is cleared.
  if (!st) co_return std::unexpected("File or directory does not exist");
  pipeline->clear_daily_quota();

  if (S_ISDIR(st->st_mode)) {
    // Counted as a running scan from here on, whichever way it ends.
    ScanActivityGuard guard(state);
    // The walk runs on the blocking pool; a failure there ends the command with its text.
    auto walk = on_pool(ctx.blocking(), [path] { return scan::walk_replays(path); });
    auto walked = co_await std::move(walk);
    if (!walked) co_return std::unexpected(std::move(walked.error().text));
    auto allowed = check_manual_toon_limit(*ctx.shell, std::move(*walked));
    if (!allowed) co_return std::unexpected(std::move(allowed.error()));
    if (allowed->empty()) co_return std::unexpected(kNoReplaysInFolder);
    // The count is taken before the files are moved into run_scan, for the made-up result below.
    const std::size_t handed = allowed->size();

    ScanCancel batch = state->begin_scan();
    auto run = scan::run_scan(std::move(*allowed), pipeline, state->upload_queue, batch.token, batch.flags);
    scan::ScanOutcome outcome = co_await std::move(run);
    if (!outcome) co_return std::unexpected("Upload cancelled");
    if (outcome->last_reply) co_return to_json(*outcome->last_reply);
    // Every file was settled before any upload: one made-up result stands
    // for the folder.
    UploadResult folder;
    folder.id = crypto::uuid_v4();
    folder.file_name = fmt::format("{} replays", handed);
    folder.tarvex_status = UploadStatus::duplicate();
    folder.uploaded_at = Instant::from_unix_ms(static_cast<std::int64_t>(clock_of(*pipeline)->unix_ms()));
    folder.batch_mode = true;
    co_return to_json(folder);
  }

  // Only the single-file path refreshes the policy here; the folder branch above does not check
  // file sizes.
  auto refresh = PolicyService::refresh(pipeline);
  CutoffPolicy policy = co_await std::move(refresh);
  auto canonical = check_upload_file(path, policy.maxFileSizeBytes);
  if (!canonical) co_return std::unexpected(std::move(canonical.error()));
  auto upload = upload_one(state->upload_queue, *canonical);
  auto result = co_await std::move(upload);
  if (!result) co_return std::unexpected("Upload worker stopped");
  co_return to_json(*result);
}

}  // namespace tarvex::commands
