#pragma once
// The entrance to every folder scan, the scan task it spawns, cancelling the
// running scan, and the owner-toon filter a scan (and the watcher) applies.
// The command table calls these; so do the background tasks.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/arguments.h"
#include "commands/table.h"
#include "json/json.h"
#include "platform/runtime.h"
#include "platform/shell.h"
#include "../scan.h"  // the scan module, not this header
#include "state.h"

namespace tarvex::commands {

inline constexpr std::uint32_t DEFAULT_MAX_CLAIMED_TOONS = 10;

// What the scan commands need from the folder watcher, registered with the
// shell's state at setup: the current watcher status for
// `watcher-status-changed`. Without it the limit record is still stored,
// only the event is not sent.
struct ScanCommandHooks {
  std::function<json::Value()> current_watcher_status;
};

// The claimed-toon limit in force: the account's, else the policy's, else
// the default; a 0 counts as unset.
std::uint32_t toon_limit_in_force(const std::optional<AccountStatus>& account, const AppState& state);
// The handles of the account's claimed toons, in its order; none without one.
std::vector<std::string> claimed_toon_handles(const std::optional<AccountStatus>& account);

// What the owner-toon filter is computed from: the selected account folders,
// the cached account status and the account-folder limit in force.
struct ToonFilterInputs {
  std::optional<std::vector<std::string>> selected;
  std::optional<AccountStatus> account;
  std::uint32_t limit = DEFAULT_MAX_CLAIMED_TOONS;
};
ToonFilterInputs toon_filter_inputs(platform::Shell& app);

// Recomputes the owner-toon filter for the folder from the settings, the
// cached account status and the policy; stores the limit record and emits
// `watcher-status-changed` when it changed.
scan::OwnerToonFilter refresh_owner_toon_filter(platform::Shell& app, const std::filesystem::path& folder);

// Picks and checks the folder, lifts a daily-quota block, refreshes the
// filter, walks the folder and starts the scan task; the number of files
// handed to the scan, or an error text.
rt::Task<std::expected<std::uint64_t, std::string>> start_scan(platform::Shell* app,
                                                                std::optional<std::string> folder);

// The detached scan: holds the activity guard, waits for the files the walk
// found modified just now to settle (see settle_recent_files), and runs the
// batch that start_scan began, then logs how it ended. The guard and the
// batch are made before the task is spawned, so that a cancel_scan right
// after start_scan reaches this scan and not the one before.
rt::Task<void> run_scan_task(platform::Shell* app, std::vector<scan::FoundReplay> files,
                             std::vector<scan::FoundReplay> recent, std::shared_ptr<ScanActivityGuard> guard,
                             ScanCancel batch);

// Cancels the latest scan or upload batch; true when it was still running
// (or had finished without being cancelled).
bool cancel_scan(platform::Shell& app);

// The rescan after the history was cleared: a scan of the effective replay
// folder, determined when it runs; a failed start is only logged.
rt::Task<void> rescan_after_clear(platform::Shell* app);

// The table's commands: a scan of the given folder (absent, null or blank:
// the configured one) answering with the number of files handed to it, and
// cancelling the latest scan or batch.
rt::Task<Outcome> scan_directory(Context ctx, DirectoryPathArg arg);
Outcome cancel_scan_command(const Context& ctx, NoArgs);

// Files of the walk that the folder watcher is handling right now (the game
// may still be writing them): the watcher uploads them once they are whole.
std::vector<scan::FoundReplay> drop_in_flight(std::vector<scan::FoundReplay> files, const AppState& state);

// A file modified this recently may still be being written. In the folder
// the watcher watches, the watcher sees those writes and takes the file up
// once they have settled (its debounce); a second more covers the hand-over.
inline constexpr std::int64_t SCAN_SETTLE_WINDOW_MS = 3000;
// The longest a scan waits for such a file to stop changing: as long as the
// watcher waits for a new replay to stop growing.
inline constexpr std::int64_t SCAN_SETTLE_LIMIT_MS = 30'000;

// The files of a walk, split by their modification time: those within
// SCAN_SETTLE_WINDOW_MS of `now_ms` (either way) are `recent`; both lists
// keep the walk's order.
struct SettleSplit {
  std::vector<scan::FoundReplay> settled;
  std::vector<scan::FoundReplay> recent;
};
SettleSplit split_recent(std::vector<scan::FoundReplay> files, std::int64_t now_ms);

// Waits until the recent files have lain untouched for the settle window and
// gives back those the scan takes, with their size and time as they are then.
// A file the watcher holds is left to it; one that changed meanwhile is
// waited for again, up to SCAN_SETTLE_LIMIT_MS, wherever it lies (the
// watcher does not see a change of times alone, so lying in the watched
// folder is no promise that it takes the file up); one that went away is
// dropped. A file time ahead of the look that saw it counts as that look,
// and no round sleeps past SCAN_SETTLE_LIMIT_MS from the start: the whole
// batch waits meanwhile. Ends at once when `cancel` is cancelled.
rt::Task<std::vector<scan::FoundReplay>> settle_recent_files(std::shared_ptr<AppState> state,
                                                             std::vector<scan::FoundReplay> recent,
                                                             rt::CancellationToken cancel);

}  // namespace tarvex::commands
