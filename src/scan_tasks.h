#pragma once
// The background tasks that start folder scans without the user: the scan
// shortly after start-up, the rescan after the daily quota has reset, and
// the hourly pass that rescans the replay folder when it holds replays the
// ledger does not account for. Each starts its scan through
// commands::start_scan and drops the result.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "ledger/ledger.h"
#include "platform/runtime.h"
#include "platform/shell.h"
#include "scan.h"

namespace tarvex {

inline constexpr std::chrono::seconds STARTUP_SCAN_DELAY{2};
inline constexpr std::chrono::seconds MAINTENANCE_INTERVAL{3600};
inline constexpr std::uint64_t RESCAN_DELAY_MIN_MS = 5000;
inline constexpr std::uint64_t RESCAN_DELAY_MAX_MS = 45000;

// What the tasks ask of parts built elsewhere; an empty hook stands for a
// part that is not there (no update due, never blocked).
struct ScanTaskHooks {
  std::shared_ptr<rt::Clock> clock;  // the system clock when none
  std::function<bool()> install_blocked;
  std::function<bool()> install_due;
  // Whether the game runs; none when the probe failed. Run on the blocking pool.
  std::function<std::optional<bool>()> game_running;
};

// The wait of the delayed rescan for 16 random bytes read as one big-endian
// number: 5,000 ms plus that number modulo 40,001.
std::uint64_t rescan_delay_ms(const std::array<std::uint8_t, 16>& random);

// Blocking: whether an allowed replay under the folder still needs a scan.
bool folder_needs_scan(const std::optional<scan::OwnerToonFilter>& filter, const std::filesystem::path& folder,
                       ledger::Ledger& ledger, std::int64_t now_secs);

rt::Task<void> startup_scan(platform::Shell* app, std::filesystem::path folder, ScanTaskHooks hooks);
rt::Task<void> delayed_rescan(platform::Shell* app, ScanTaskHooks hooks);
// One pass of the hourly maintenance.
rt::Task<void> maintenance_pass(platform::Shell* app, ScanTaskHooks hooks);
// Passes one interval apart, the first one interval after the start; never ends.
rt::Task<void> hourly_maintenance(platform::Shell* app, ScanTaskHooks hooks);

}  // namespace tarvex
