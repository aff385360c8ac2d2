#pragma once
// The lobby scout: a detected lobby becomes the application's active lobby,
// published at once with its players and then again with the service's
// statistics (or the service's error); what a save or replay file knows of
// the same match (map, mode, heroes, teams) is merged into it. Every change
// of the active lobby is announced with `lobby-updated`.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "watcher/save_files.h"
#include "json/json.h"
#include "platform/runtime.h"
#include "records.h"
#include "replay_parser/replay_parser.h"
#include "settings.h"
#include "state.h"
#include "tarvex_api.h"

namespace tarvex::watcher {

inline constexpr std::size_t FULL_LOBBY_PLAYERS = 10;
inline constexpr std::chrono::milliseconds SAVE_SETTLE_MS{500};
inline constexpr int SAVE_READ_ATTEMPTS = 3;
inline constexpr std::chrono::milliseconds SAVE_READ_RETRY_MS{250};
inline constexpr std::size_t SAVES_SEEN_MAX = 256;

inline constexpr std::string_view LOBBY_UPDATED_EVENT = "lobby-updated";
inline constexpr std::string_view NAVIGATE_TO_LOBBY_EVENT = "navigate-to-lobby";


// The `.StormSave` files under a replay folder, newest first; with an age
// limit only those modified at most that long ago. Blocking.
using SaveFileLister =
    std::function<std::vector<SaveFileEntry>(const std::filesystem::path& folder, std::optional<std::chrono::seconds> max_age)>;

// What the lobby scout and the live lobby poller reach of the running
// program. The start-up step fills it from the registered state; tests fill
// it with fakes, their own pools and a manual clock.
struct LobbyApp {
  std::shared_ptr<AppState> state;
  std::shared_ptr<tarvex_api::ServiceApi> api;
  std::function<Settings()> settings;  // a snapshot
  // Emits a front-end event; a failed emission is ignored.
  std::function<void(std::string_view event, const json::Value& payload)> emit;
  std::shared_ptr<rt::Clock> clock;  // sleeps, monotonic time and file ages
  rt::PoolExecutor tasks;
  rt::PoolExecutor blocking;
  // The replay folder of a settings snapshot (`effective_replay_directory`).
  std::function<std::optional<std::filesystem::path>(const Settings&)> replay_folder;
  // The folder of the game's lobby file for a replay folder; empty means
  // `battlelobby_folder_for`.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& replay_folder)> battlelobby_folder;
  // The folder watcher's save listing; empty lists nothing.
  SaveFileLister find_save_files;
  // Whether the game runs; empty means `is_game_running`. Blocking.
  std::function<bool()> game_running;
};

// Runs a blocking job on the app's blocking pool. A job that fails to
// complete (it threw, or the pool reported an error) counts as an empty
// result, as does a job that found nothing.
template <class T, class F>
rt::Task<std::optional<T>> run_job(rt::PoolExecutor pool, F job) {
  try {
    auto task = rt::run_blocking(pool, std::move(job));
    std::optional<T> result = co_await std::move(task);
    co_return result;
  } catch (...) {
    co_return std::nullopt;
  }
}

// The metadata of a file, following links; none when it cannot be read.
struct FileFacts {
  bool regular = false;
  std::uint64_t size = 0;
  bool has_modified = false;  // false for a time before the epoch
  std::uint64_t modified_secs = 0;
  std::uint32_t modified_nanos = 0;
};
std::optional<FileFacts> file_facts(const std::filesystem::path& path);

// Copies the lobby's players with no hero and empty statistics.
std::vector<LobbyPlayerScout> scout_players_from_lobby(const std::vector<LobbyPlayer>& players);

// Carries what the current active lobby knows of the same lobby hash (mode,
// map, heroes, teams) into a freshly built one; nothing for another hash.
void merge_scout_response(ActiveLobby& target, const ActiveLobby& current);

// Merges a save or replay file's lobby into the active lobby when at least
// two of its players pair with the lobby's; true when a field changed.
bool merge_save_lobby(ActiveLobby& active, const replay_parser::SaveLobby& save);

// Publishes the lobby at once (loading), asks the service for its players'
// statistics and publishes the answer or the error, unless another lobby has
// become active meanwhile. Returns the final lobby; never fails.
rt::Task<ActiveLobby> lobby_scout_lookup(replay_parser::BattleLobbyScan lobby, LobbyApp app, std::string source);

// The lobby of a save file read through the bounded reader; none on any
// read or decode failure. Blocking.
std::optional<replay_parser::SaveLobby> read_save_lobby_bounded(const std::filesystem::path& path);

// Reads a `.StormSave` once it has stopped changing and merges it into the
// active lobby; true when the lobby changed. With a token its waits end
// early (false) when it is cancelled.
rt::Task<bool> enrich_from_save(LobbyApp app, std::filesystem::path path, std::optional<rt::CancellationToken> cancel);

// The folder watcher's task for one save path it has put into
// `save_files_in_flight`: the enrichment, then the path's release, however
// the enrichment ends.
rt::Task<void> enrich_from_save_task(LobbyApp app, std::filesystem::path path);

}  // namespace tarvex::watcher
