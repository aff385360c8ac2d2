/*
 * Lists the account folders of a replay folder for the settings view and enforces the
 * account-folder limit on manual multi-file uploads. The listing parses replays on the blocking
 * pool, marks the folders the cached account has claimed and sorts them, and refreshes the
 * owner-toon filter through the hook when the listed folder is the effective one. The limit check
 * collects the distinct handles in the file paths and projects them with toon_filter_inputs onto
 * the account's claims. It then refuses the upload, narrows the files to the allowed folders, or
 * passes them through unchanged.
 */
#include "commands/toon_folders.h"

#include <algorithm>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "commands/folders.h"
#include "commands/scan.h"
#include "settings.h"
#include "state.h"
#include "unicode.h"
#include "watcher/discovery.h"

namespace tarvex::commands {

namespace fs = std::filesystem;

void mark_claimed_folders(std::vector<LocalToonFolder>& folders, const AccountStatus& account) {
  std::map<std::string, std::optional<std::string>> claims;
  // Keys are lower-cased handles; assignment overwrites, so a repeated handle keeps the later
  // claim's battletag.
  for (const auto& t : account.claimed_toons) claims[unicode::ascii_lower(t.handle)] = t.battletag;
  for (auto& f : folders) {
    auto it = claims.find(unicode::ascii_lower(f.toon_handle));
    if (it == claims.end()) continue;
    f.claimed_on_server = true;
    // A claim without a battletag keeps the battletag the folder already had.
    if (it->second) f.battletag = it->second;
  }
  std::stable_sort(folders.begin(), folders.end(), [](const LocalToonFolder& a, const LocalToonFolder& b) {
    // Claimed folders come first regardless of age: a claimed folder whose newest replay is older
    // still sorts before an unclaimed, newer one.
    if (a.claimed_on_server != b.claimed_on_server) return a.claimed_on_server;
    if (a.latest_replay_ms != b.latest_replay_ms) return a.latest_replay_ms > b.latest_replay_ms;
    if (a.replay_count != b.replay_count) return a.replay_count > b.replay_count;
    return a.toon_handle < b.toon_handle;
  });
}

rt::Task<Outcome> list_local_toon_folders(Context ctx, DirectoryPathArg arg) {
  auto settings = ctx.settings();
  auto state = ctx.app_state();
  std::optional<fs::path> folder;
  // A blank or whitespace-only argument counts as absent and falls through to the configured
  // folder.
  if (arg.directory_path && !unicode::trim(*arg.directory_path).empty())
    folder = watcher::resolve_replay_directory(fs::path(*arg.directory_path));
  else if (settings)
    folder = effective_replay_directory(settings->get());
  if (!folder) co_return std::unexpected("No replay directory configured");
  // A folder that does not exist or is not a directory gives an empty list, not an error.
  if (!watcher::is_dir(*folder)) co_return json::Value::array();

  std::vector<LocalToonFolder> folders;
  try {
    // Parses one replay per account folder: never on the window's thread.
    auto job = rt::run_blocking(ctx.blocking(), [folder = *folder] { return scan::toon_folder_stats(folder); });
    folders = co_await std::move(job);
  } catch (const std::exception& e) {
    co_return std::unexpected(fmt::format("Account folder listing failed: {}", e.what()));
  }
  // Without a cached account status, no folder is marked and the order from toon_folder_stats is
  // kept.
  if (state) {
    if (auto account = state->account_status()) mark_claimed_folders(folders, *account);
  }

  // Listing the folder that is watched keeps the limit record and the
  // header's status current.
  if (settings) {
    auto effective = effective_replay_directory(settings->get());
    // The hook can be empty; then the listing still answers, but the limit record and the status
    // are not refreshed.
    if (effective && same_components(*effective, *folder) && ctx.hooks->refresh_owner_toon_filter)
      ctx.hooks->refresh_owner_toon_filter(*ctx.shell, *folder);
  }
  co_return json::Value(folders);
}

std::expected<std::vector<scan::FoundReplay>, std::string> check_manual_toon_limit(
    platform::Shell& app, std::vector<scan::FoundReplay> files) {
  auto [selected, account, limit] = toon_filter_inputs(app);

  std::vector<std::string> local;
  std::set<std::string> seen;
  for (const auto& f : files) {
    auto handle = scan::toon_handle_in_path(f.path);
    // Handles are deduplicated ignoring ASCII case, and the first spelling met is kept; for
    // example, "Ab" and "ab" give the single entry "Ab".
    if (handle && seen.insert(unicode::ascii_lower(*handle)).second) local.push_back(*handle);
  }
  // Files outside any account folder give no handle; when none has one, every file passes
  // unchecked.
  if (local.empty()) return files;

  scan::OwnerToonFilter filter = scan::project_toon_set(selected, local, claimed_toon_handles(account), limit);
  // A limit result refuses the whole upload; no file is sent.
  if (filter.limit)
    return std::unexpected(fmt::format(
        "Selected folder spans {} HotS account folders ({} total with your uploader), which exceeds the "
        "{}-account limit. Choose which folders to upload in Settings \u2192 Replay Folder.",
        filter.limit->local_count, filter.limit->projected_count, filter.limit->max_allowed));
  // With no allowed set, every file is kept; otherwise each one is checked against the filter by
  // its path.
  if (filter.allowed)
    std::erase_if(files, [&](const scan::FoundReplay& f) { return !watcher::owner_filter_allows(filter, f.path); });
  if (files.empty())
    return std::unexpected(
        "All replays in this folder belong to unchecked HotS account folders. Update your folder selection in "
        "Settings \u2192 Replay Folder.");
  return files;
}

}  // namespace tarvex::commands
