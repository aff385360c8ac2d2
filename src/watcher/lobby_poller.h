#pragma once
// The live lobby poller: one background task that watches the Wine user's
// temporary folder for the lobby file the game writes when a match loads,
// hands each new lobby to the lobby scout, enriches the live lobby from new
// `.StormSave` files, and ends the live lobby when the game has gone or the
// match window has passed. It runs only while lobby scouting is enabled;
// `restart_lobby_poller` decides whether it runs and for which folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "platform/runtime.h"
#include "replay_parser/replay_parser.h"
#include "watcher/lobby_lookup.h"

namespace tarvex::watcher {

inline constexpr std::chrono::seconds BATTLELOBBY_MAX_AGE_SECS{900};
inline constexpr std::chrono::seconds BATTLELOBBY_RECENT_AGE_SECS{90};
inline constexpr std::uint64_t MIN_BATTLELOBBY_BYTES = 1024;
inline constexpr std::chrono::milliseconds BATTLELOBBY_SETTLE_MS{400};
inline constexpr int BATTLELOBBY_SCAN_ATTEMPTS = 3;
inline constexpr std::chrono::milliseconds BATTLELOBBY_SCAN_RETRY_MS{250};
inline constexpr std::chrono::seconds LOBBY_POLL_FAST_SECS{2};
inline constexpr std::chrono::seconds LOBBY_POLL_SLOW_SECS{10};
inline constexpr std::chrono::seconds LIVE_REFRESH_MIN_SECS{10};
inline constexpr int BATTLELOBBY_WALK_DEPTH = 4;

inline constexpr std::string_view BATTLELOBBY_FILE_NAME = "replay.server.battlelobby";

// Two paths naming the same components: a doubled or trailing separator, or
// a "." inside, makes no difference.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

// The temporary folder of a Wine user folder: its "AppData/Local/Temp/Heroes
// of the Storm" (flag true) when that exists, else its Temp (flag false).
std::optional<std::pair<std::filesystem::path, bool>> wine_user_temp_dir(const std::filesystem::path& user_folder);

// The folder the game writes its lobby file to for a replay folder inside a
// Wine prefix: the named Windows user's temporary folder when the replay
// folder lies below "drive_c/users/NAME", else the best user's; none outside
// a prefix.
std::optional<std::filesystem::path> battlelobby_folder_for(const std::filesystem::path& replay_folder);

// The newest lobby file at most four levels below `folder`, of at least
// MIN_BATTLELOBBY_BYTES and modified at most `max_age` before `now` (a time
// in the future counts as age 0). Links are not followed. Blocking.
std::optional<SaveFileEntry> find_battlelobby_file(const std::filesystem::path& folder,
                                                   std::chrono::seconds max_age,
                                                   std::chrono::system_clock::time_point now);

// The scan of a lobby file read through the bounded reader, only when it
// names at least two players. Blocking.
std::optional<replay_parser::BattleLobbyScan> scan_live_battlelobby_bounded(const std::filesystem::path& path);

// Up to three scans, 250 ms apart; none when all fail or the token is
// cancelled during a wait.
rt::Task<std::optional<replay_parser::BattleLobbyScan>> scan_battlelobby_with_retry(LobbyApp app,
                                                                                    std::filesystem::path path,
                                                                                    rt::CancellationToken cancel);

// Starts, keeps, restarts or stops the poller for the current settings: a
// plain synchronous call. Does nothing without the shared state or the
// settings.
void restart_lobby_poller(const LobbyApp& app);

// The poller task; returns once the token is cancelled.
rt::Task<void> live_lobby_poller(LobbyApp app, std::filesystem::path folder, rt::CancellationToken cancel);

}  // namespace tarvex::watcher
