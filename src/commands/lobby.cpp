/*
 * Runs the lobby scout on demand. scout_recent_replay picks a replay, either a chosen file that
 * must pass the upload checks under a freshly refreshed policy or the newest replay in the
 * configured folder. It reads the lobby on the blocking pool and awaits the scout's lookup, then
 * merges in the save-lobby details. retry_active_lobby repeats the lookup from the last recorded
 * scout request. Both report an unready program when scout_app finds nothing.
 */
#include "commands/lobby.h"

#include <fmt/format.h>

#include "app.h"
#include "commands/events.h"
#include "commands/uploads.h"
#include "policy.h"
#include "replay_parser/replay_parser.h"
#include "scan.h"
#include "settings.h"
#include "state.h"
#include "unicode.h"
#include "watcher/discovery.h"
#include "watcher/lobby_lookup.h"

namespace tarvex::commands {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotReady = "The application is not ready";

// The lobby scout's view of the program, on the table's pools.
std::optional<watcher::LobbyApp> scout_app(const Context& ctx) {
  // The pools lobby_app supplies are replaced by the context's own.
  auto app = lobby_app(*ctx.shell);
  if (!app) return std::nullopt;
  app->tasks = ctx.tasks();
  app->blocking = ctx.blocking();
  return app;
}

struct ReplayLobby {
  replay_parser::BattleLobbyScan scan;
  std::optional<replay_parser::SaveLobby> extras;
};

// The replay's lobby file, and what its details know of the same match
// (map, mode, heroes, teams) when they can be read.
std::expected<ReplayLobby, std::string> read_replay_lobby(const fs::path& file) {
  auto scan = replay_parser::read_replay_battlelobby(file);
  if (!scan) return std::unexpected(std::move(scan.error()));
  // A failed lobby read fails the call, while unreadable details only leave extras empty.
  return ReplayLobby{std::move(*scan), replay_parser::read_save_lobby_file(file)};
}

rt::Task<std::expected<fs::path, std::string>> newest_in_folder(Context ctx) {
  using Result = std::expected<fs::path, std::string>;
  auto settings = ctx.settings();
  auto folder = settings ? effective_replay_directory(settings->get()) : std::nullopt;
  if (!folder) co_return Result(std::unexpect, "No replay directory configured");
  if (!watcher::is_dir(*folder))
    co_return Result(std::unexpect,
                     fmt::format("Replay folder does not exist: {}", unicode::to_valid_utf8(folder->native())));
  // The folder is captured by value, so the blocking job owns its copy.
  auto job = rt::run_blocking(ctx.blocking(), [folder = *folder] { return scan::newest_replay(folder); });
  std::optional<fs::path> newest = co_await std::move(job);
  if (!newest) co_return Result(std::unexpect, "No .StormReplay files found in your replay folder yet");
  co_return Result(std::move(*newest));
}

}  // namespace

rt::Task<Outcome> scout_recent_replay(Context ctx, OptionalFilePathArg arg) {
  auto app = scout_app(ctx);
  if (!app) co_return std::unexpected(kNotReady);
  try {
    fs::path file;
    // A path of only whitespace counts as no choice and falls through to the folder's newest
    // replay.
    if (arg.file_path && !unicode::trim(*arg.file_path).empty()) {
      // A chosen file passes the upload checks under the current policy.
      if (!app->state->pipeline) co_return std::unexpected(kNotReady);
      auto refresh = PolicyService::refresh(app->state->pipeline);
      CutoffPolicy policy = co_await std::move(refresh);
      // The path check_upload_file returns, not the raw argument, is the one read below.
      auto checked = check_upload_file(fs::path(*arg.file_path), policy.maxFileSizeBytes);
      if (!checked) co_return std::unexpected(std::move(checked.error()));
      file = std::move(*checked);
    } else {
      auto pick = newest_in_folder(ctx);
      auto newest = co_await std::move(pick);
      if (!newest) co_return std::unexpected(std::move(newest.error()));
      file = std::move(*newest);
    }

    auto read = rt::run_blocking(ctx.blocking(), [file] { return read_replay_lobby(file); });
    auto replay = co_await std::move(read);
    if (!replay) co_return std::unexpected(std::move(replay.error()));

    // A fresh scout always tags the lookup with the source replay; a retry reuses the active
    // lobby's source.
    auto lookup = watcher::lobby_scout_lookup(replay->scan, *app, "replay");
    ActiveLobby lobby = co_await std::move(lookup);
    if (replay->extras && watcher::merge_save_lobby(lobby, *replay->extras)) {
      // Only over the same lobby: one detected meanwhile stays as it is.
      app->state->active_lobby.with([&](std::optional<ActiveLobby>& active) {
        if (active && active->lobby_hash == lobby.lobby_hash) active = lobby;
      });
      // The event goes out whenever the merge changed the lobby, even when the stored lobby was
      // left alone.
      app->emit(LOBBY_UPDATED, to_json(lobby));
    }
    co_return to_json(lobby);
  } catch (const std::exception& e) {
    // Exceptions from the policy refresh, either blocking job or the lookup all end up in this
    // message.
    co_return std::unexpected(fmt::format("Background file work failed: {}", e.what()));
  }
}

rt::Task<Outcome> retry_active_lobby(Context ctx, NoArgs) {
  auto app = scout_app(ctx);
  if (!app) co_return std::unexpected(kNotReady);
  auto request = app->state->last_scout_request.get();
  if (!request) co_return std::unexpected("No active lobby to retry");
  auto active = app->state->active_lobby.get();
  std::string source = active ? active->source : std::string("replay");
  // The scan is rebuilt only from the stored request's hash, players and region.
  replay_parser::BattleLobbyScan scan{request->lobby_hash, request->players, request->region};
  auto lookup = watcher::lobby_scout_lookup(std::move(scan), *app, std::move(source));
  ActiveLobby lobby = co_await std::move(lookup);
  co_return to_json(lobby);
}

}  // namespace tarvex::commands
