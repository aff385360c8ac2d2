#pragma once
// The update check: fetch the JSON update manifest from the endpoints in
// order, compare its version with the running one, and record the outcome in
// the update status. A newer version is only reported, with the address of
// the download page; nothing is downloaded.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime.h"
#include "updater/manager.h"

namespace tarvex::updater {

inline constexpr std::chrono::seconds UPDATE_CHECK_TIMEOUT_SECS{15};
inline constexpr std::chrono::seconds FIRST_BACKGROUND_CHECK_DELAY{10};
inline constexpr std::chrono::seconds BACKGROUND_CHECK_INTERVAL_SECS{21'600};
// A manifest is a few bytes; anything this large is not one.
inline constexpr std::size_t MAX_MANIFEST_BYTES = 64 * 1024;

// The build's manifest endpoints, in the order they are tried.
std::vector<std::string> default_update_endpoints();
// The page where the user downloads a newer version.
std::string_view download_page();
// The endpoints this run uses: the build's, or, when a custom service origin
// is in force (a test or staging run), the comma-separated URLs of
// TARVEX_UPDATE_ENDPOINTS when that is set.
std::vector<std::string> manifest_endpoints();
// The check's settings for this build and run: the endpoints above, the
// download page, the application's version and the shared HTTP client.
CheckConfig default_check_config();

// A version as compared: numeric core parts and an optional pre-release.
struct ParsedVersion {
  std::vector<std::uint64_t> core;  // at least one part
  std::optional<std::string> pre_release;
  friend bool operator==(const ParsedVersion&, const ParsedVersion&) = default;
};

// "v1.2.3-rc.1+build" → {1,2,3} and "rc.1"; nothing for a text that is not
// a version.
std::optional<ParsedVersion> normalize_version(std::string_view text);
// Whether `latest` is newer than `running`. Missing core parts count as 0; a
// release is newer than a pre-release of the same core.
bool compare_versions(const ParsedVersion& latest, const ParsedVersion& running);

// Reads a manifest body and compares its version with the running one:
// available (with the download page) or up-to-date; an error text for a
// manifest that is not one. An unparsable version on either side reads as
// up-to-date.
std::expected<UpdatePhase, std::string> evaluate_manifest(std::string_view body, std::string_view running,
                                                          std::string_view download_page);

// One update check; at most one runs at a time, and a call that finds one
// running returns the current status at once.
rt::Task<std::expected<UpdatePhase, std::string>> check_now(std::shared_ptr<UpdateManager> manager);

// One check with its result dropped (the event sink starts one when the
// service says the uploader must be upgraded).
rt::Task<void> update_check_once(std::shared_ptr<UpdateManager> manager);

// Checks 10 s after it starts and then 21,600 s after the end of each check,
// on the manager's clock. Runs until `stop` is cancelled, which only tests do.
rt::Task<void> background_check_loop(std::shared_ptr<UpdateManager> manager,
                                     std::optional<rt::CancellationToken> stop = std::nullopt);
// Spawns the loop as a detached task and returns at once.
void start_background_checks(std::shared_ptr<UpdateManager> manager, rt::PoolExecutor executor,
                             std::optional<rt::CancellationToken> stop = std::nullopt);

}  // namespace tarvex::updater
