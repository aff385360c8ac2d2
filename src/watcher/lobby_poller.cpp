/*
 * Finds the game's lobby file inside a Wine prefix and runs the background poller that turns it
 * into the live lobby. `restart_lobby_poller` works out the folder and, inside one lock on
 * `state->lobby_poller`, keeps, replaces or drops the running token before spawning
 * `live_lobby_poller`. The poller first marks the saves already on disk as processed and shows any
 * lobby file from the last 900 s as a "replay" lobby. It then loops: it probes the game, sleeps,
 * ends the live lobby when it is over, enriches it from new saves, and hands each new lobby hash
 * to `lobby_scout_lookup`. All disk and process work goes through `run_job` on the blocking pool,
 * where a throw becomes an empty result.
 */
#include "watcher/lobby_poller.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "logging.h"
#include "platform/proc.h"
#include "unicode.h"
#include "watcher/game_probe.h"
#include "watcher/walk.h"

namespace tarvex::watcher {

namespace fs = std::filesystem;

namespace {

// A name that is not valid UTF-8 never matches a name we look for.
bool name_is(const fs::path& name, std::string_view wanted) {
  const std::string& text = name.native();
  return unicode::is_valid_utf8(text) && unicode::ascii_iequals(text, wanted);
}

// The error_code overload turns a missing or unreadable path into false instead of an exception.
bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The path's components with empty and inner "." ones dropped.
std::vector<fs::path> components(const fs::path& p) {
  // Iterating a path yields an empty element for a trailing separator, and doubled separators
  // collapse, so "a/./b/" and "a//b" both give {"a","b"}. A leading "." is kept because `out` is
  // still empty when it is seen.
  std::vector<fs::path> out;
  for (const auto& c : p) {
    if (c.empty()) continue;
    if (c == "." && !out.empty()) continue;
    out.push_back(c);
  }
  return out;
}

// An app without an emitter drops the event.
void emit(const LobbyApp& app, std::string_view event, const json::Value& payload) {
  if (app.emit) app.emit(event, payload);
}

// --- the lobby-file walk -----------------------------------------------

struct Walk {
  // The age limit and `now` stay fixed for one walk, while `best` collects the newest match across
  // every directory visited.
  std::chrono::seconds max_age;
  std::chrono::system_clock::time_point now;
  std::optional<SaveFileEntry> best;

  void consider(int dir_fd, const fs::path& path, const char* name) {
    struct stat st {};
    // With no-follow, a link that carries the lobby file's name is stat'd as a link and then
    // rejected by the S_ISREG test.
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    // A modification time before the epoch is skipped, so the unsigned casts below never see a
    // negative value.
    if (!S_ISREG(st.st_mode) || st.st_mtim.tv_sec < 0) return;
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size < MIN_BATTLELOBBY_BYTES) return;
    auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                         std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // A time in the future counts as age 0.
    auto age = now > modified ? now - modified : std::chrono::system_clock::duration::zero();
    // Example: with now at 12:00:00 and a file modified at 11:58:00, the age is 120 s. That passes
    // the 900 s start-up limit but fails the 90 s limit used inside the loop.
    if (age > max_age) return;
    SaveFileEntry e{path, static_cast<std::uint64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec),
                    size};
    // The latest time wins; on a tie the one found first stays.
    if (!best || std::pair(e.modified_secs, e.modified_nanos) > std::pair(best->modified_secs, best->modified_nanos))
      best = std::move(e);
  }
};

// --- blocking jobs -------------------------------------------------------

rt::Task<std::optional<bool>> probe(const LobbyApp& app) {
  // The callable is captured by value, so the blocking job does not refer back to `app`.
  std::function<bool()> running = app.game_running ? app.game_running : std::function<bool()>(is_game_running);
  return run_job<bool>(app.blocking, [running] { return std::optional<bool>(running()); });
}

rt::Task<std::optional<SaveFileEntry>> find_lobby_file(const LobbyApp& app, const fs::path& folder,
                                                       std::chrono::seconds max_age) {
  // The wall time is read inside the job, when it actually runs, not when it is queued.
  return run_job<SaveFileEntry>(app.blocking, [folder, max_age, clock = app.clock] {
    return find_battlelobby_file(folder, max_age, clock->wall_now());
  });
}

// The replay folder of the current settings when it exists.
rt::Task<std::optional<fs::path>> existing_replay_folder(const LobbyApp& app) {
  // The settings lookup and the directory test run on the blocking pool because both may touch the
  // disk. Without either function the result is none.
  return run_job<fs::path>(app.blocking, [settings = app.settings, folder = app.replay_folder]() -> std::optional<fs::path> {
    if (!settings || !folder) return std::nullopt;
    auto f = folder(settings());
    if (!f || !is_dir(*f)) return std::nullopt;
    return f;
  });
}

rt::Task<std::optional<std::vector<SaveFileEntry>>> list_saves(const LobbyApp& app, const fs::path& replay_folder,
                                                               std::optional<std::chrono::seconds> max_age) {
  return run_job<std::vector<SaveFileEntry>>(
      app.blocking, [lister = app.find_save_files, replay_folder, max_age]() -> std::optional<std::vector<SaveFileEntry>> {
        // Without a lister the result is an empty list rather than none. The callers treat both
        // the same through value_or.
        if (!lister) return std::vector<SaveFileEntry>{};
        return lister(replay_folder, max_age);
      });
}

rt::Task<std::optional<FileFacts>> facts_job(const LobbyApp& app, const fs::path& path) {
  return run_job<FileFacts>(app.blocking, [path] { return file_facts(path); });
}

// Takes a save path out of the in-flight set however its enrichment ends.
struct SaveRelease {
  std::shared_ptr<AppState> state;
  fs::path path;
  ~SaveRelease() { state->release_save_file(path); }
};

// A save's identity is its time and size. A save rewritten in place with a new time or size
// therefore counts as unseen again.
SaveFileIdentity identity_of(const SaveFileEntry& e) { return {e.modified_secs, e.modified_nanos, e.size}; }

// This clamps at zero so that a clock stepping back cannot underflow. For example, now 1000 and
// then 1500 gives 0.
std::uint64_t elapsed_since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

bool same_path_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

std::optional<std::pair<fs::path, bool>> wine_user_temp_dir(const fs::path& user_folder) {
  fs::path temp = user_folder / "AppData" / "Local" / "Temp";
  if (fs::path game = temp / "Heroes of the Storm"; is_dir(game)) return std::pair(game, true);
  if (is_dir(temp)) return std::pair(temp, false);
  return std::nullopt;
}

// The search runs from the last component back and stops at the last "drive_c". For example,
// "/home/u/.wine/drive_c/users/steamuser/Documents" gives the drive "/home/u/.wine/drive_c" and
// the named user "steamuser".
std::optional<fs::path> battlelobby_folder_for(const fs::path& replay_folder) {
  std::vector<fs::path> parts = components(replay_folder);
  std::optional<fs::path> drive;
  std::optional<std::string> named_user;
  for (std::size_t n = parts.size(); n > 0 && !drive; --n) {
    if (!name_is(parts[n - 1], "drive_c")) continue;
    fs::path d;
    for (std::size_t i = 0; i < n; ++i) d /= parts[i];
    drive = d;
    std::vector<std::string> below;
    for (std::size_t i = n; i < parts.size(); ++i) {
      const auto& c = parts[i];
      if (c == "." || c == ".." || c.has_root_directory() || c.has_root_name()) continue;
      if (!unicode::is_valid_utf8(c.native())) continue;
      below.push_back(c.native());
    }
    if (below.size() >= 2 && unicode::ascii_iequals(below[0], "users")) named_user = below[1];
  }
  // When the replay folder is not inside a prefix, the prefix is looked for directly below it,
  // first at "pfx/drive_c" and then at "drive_c".
  if (!drive) {
    if (is_dir(replay_folder / "pfx" / "drive_c")) drive = replay_folder / "pfx" / "drive_c";
    else if (is_dir(replay_folder / "drive_c")) drive = replay_folder / "drive_c";
    else return std::nullopt;
  }
  fs::path users;
  // The lowercase "users" folder is tried before "Users".
  if (is_dir(*drive / "users")) users = *drive / "users";
  else if (is_dir(*drive / "Users")) users = *drive / "Users";
  else return std::nullopt;

  std::vector<fs::path> listed;
  {
    // An error opening the folder gives none. An error during iteration keeps the users listed so
    // far. Only entries that are directories are kept.
    std::error_code ec;
    fs::directory_iterator it(users, ec);
    if (ec) return std::nullopt;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      if (is_dir(it->path())) listed.push_back(it->path());
    }
  }
  // Component by component, byte order: std::filesystem::path compares so.
  std::sort(listed.begin(), listed.end());

  // The named user wins even when they have only a plain Temp folder, as long as a match for them
  // is found.
  if (named_user) {
    for (const auto& user : listed)
      if (name_is(user.filename(), *named_user))
        if (auto temp = wine_user_temp_dir(user)) return temp->first;
  }
  // The ranking is: the first non-public user with the game's temp subfolder, then the first
  // non-public user with a plain Temp, then the public user (preferring one with the game
  // subfolder). Example: {Public with game, alice with Temp only, bob with game} gives bob's
  // folder.
  std::optional<std::pair<fs::path, bool>> public_candidate;
  std::optional<fs::path> game_candidate, temp_candidate;
  for (const auto& user : listed) {
    auto temp = wine_user_temp_dir(user);
    if (!temp) continue;
    if (name_is(user.filename(), "public")) {
      if (!public_candidate || temp->second) public_candidate = temp;
    } else if (temp->second) {
      if (!game_candidate) game_candidate = temp->first;
    } else if (!temp_candidate) {
      temp_candidate = temp->first;
    }
  }
  if (game_candidate) return game_candidate;
  if (temp_candidate) return temp_candidate;
  if (public_candidate) return public_candidate->first;
  return std::nullopt;
}

std::optional<SaveFileEntry> find_battlelobby_file(const fs::path& folder, std::chrono::seconds max_age,
                                                   std::chrono::system_clock::time_point now) {
  // A missing folder gives none without starting a walk.
  if (!is_dir(folder)) return std::nullopt;
  Walk w{max_age, now, std::nullopt};
  walk_folder(folder, FolderWalk{.max_depth = BATTLELOBBY_WALK_DEPTH,
                                 .max_items = std::numeric_limits<std::size_t>::max(),
                                 .enter = {},
                                 .file = [&w](int dir_fd, const char* name, const fs::path& path) {
                                   // The file name is compared with BATTLELOBBY_FILE_NAME ignoring
                                   // ASCII case. Only matching names reach `consider`.
                                   if (unicode::ascii_iequals(std::string_view(name), BATTLELOBBY_FILE_NAME))
                                     w.consider(dir_fd, path, name);
                                 }});
  return w.best;
}

std::optional<replay_parser::BattleLobbyScan> scan_live_battlelobby_bounded(const fs::path& path) {
  // A failed bounded read gives none.
  auto file = platform::read_small_file(path, platform::LOBBY_FILE_MAX_BYTES);
  if (!file) return std::nullopt;
  auto scan = replay_parser::scan_battlelobby(file->bytes);
  // A scan with fewer than two players counts as no lobby, and the retry loop then reads the file
  // again.
  if (scan.players.size() < 2) return std::nullopt;
  return scan;
}

rt::Task<std::optional<replay_parser::BattleLobbyScan>> scan_battlelobby_with_retry(LobbyApp app, fs::path path,
                                                                                    rt::CancellationToken cancel) {
  // Example: attempt 1 fails, a 250 ms wait, attempt 2 fails, another wait, attempt 3 fails, and
  // the result is none. There is no wait after the last attempt, and a cancelled wait returns none
  // at once.
  for (int attempt = 1; attempt <= BATTLELOBBY_SCAN_ATTEMPTS; ++attempt) {
    auto job = run_job<replay_parser::BattleLobbyScan>(app.blocking, [path] { return scan_live_battlelobby_bounded(path); });
    std::optional<replay_parser::BattleLobbyScan> scan = co_await std::move(job);
    if (scan) co_return scan;
    if (attempt < BATTLELOBBY_SCAN_ATTEMPTS) {
      auto wait = app.clock->sleep_for(BATTLELOBBY_SCAN_RETRY_MS, cancel);
      if (!co_await std::move(wait)) co_return std::nullopt;
    }
  }
  co_return std::nullopt;
}

void restart_lobby_poller(const LobbyApp& app) {
  if (!app.state || !app.settings) return;
  // One snapshot serves both the enabled flag and the folder, so the two always agree.
  Settings settings = app.settings();
  const bool enabled = settings.lobby_scout_enabled;
  std::optional<fs::path> target;
  if (enabled && app.replay_folder) {
    if (auto replay = app.replay_folder(settings))
      target = app.battlelobby_folder ? app.battlelobby_folder(*replay) : battlelobby_folder_for(*replay);
  }

  std::optional<rt::CancellationToken> stopped;
  std::optional<rt::CancellationToken> started;
  bool keep = false;
  // The decision and the swap of token and folder are one step.
  app.state->lobby_poller.with([&](std::optional<LobbyPollerRun>& run) {
    // With scouting off or no folder, the run is cleared. Its token is kept aside so it can be
    // cancelled after the lock is released.
    if (!enabled || !target) {
      if (run) stopped = run->token;
      run.reset();
      return;
    }
    // The poller is kept only for the same folder with a token that is still live. A cancelled
    // token forces a fresh start even for the same folder.
    if (run && !run->token.is_cancelled() && same_path_components(run->folder, *target)) {
      keep = true;
      return;
    }
    if (run) stopped = run->token;
    started = rt::CancellationToken();
    // The new token is stored under the lock before the task exists, so a concurrent call sees it
    // and keeps it.
    run = LobbyPollerRun{*started, *target};
  });
  if (keep) return;

  // On the stop path the live lobby is ended even when no poller was running. The event is emitted
  // only when `end_live_lobby` returns a lobby.
  if (!started) {
    if (stopped) {
      if (!enabled) TLOG_INFO("watcher", "Stopping live battlelobby poller (lobby_scout_enabled = false)");
      else TLOG_INFO("watcher", "Stopping live battlelobby poller (no battlelobby directory for current replay folder)");
      stopped->cancel();
    }
    if (auto lobby = app.state->end_live_lobby(false)) emit(app, LOBBY_UPDATED_EVENT, to_json(*lobby));
    return;
  }
  if (stopped) {
    TLOG_INFO("watcher", "Restarting live battlelobby poller for new watch directory {}",
              debug_quoted(unicode::to_valid_utf8(target->native())));
    stopped->cancel();
  }
  TLOG_INFO("watcher", "Watching for live battlelobby in {} (opt-in enabled)",
            debug_quoted(unicode::to_valid_utf8(target->native())));
  // The spawned task receives its own copies of the app, the folder and the token.
  rt::spawn(app.tasks, live_lobby_poller(app, *target, *started), "live lobby poller");
}

rt::Task<void> live_lobby_poller(LobbyApp app, fs::path folder, rt::CancellationToken cancel) {
  const std::shared_ptr<AppState> state = app.state;
  std::optional<SaveFileEntry> last_battlelobby;

  // Saves already on disk belong to earlier matches: seed them as processed.
  {
    auto folder_job = existing_replay_folder(app);
    std::optional<fs::path> replay = co_await std::move(folder_job);
    std::vector<SaveFileEntry> saves;
    if (replay) {
      auto saves_job = list_saves(app, *replay, std::nullopt);
      saves = (co_await std::move(saves_job)).value_or(std::vector<SaveFileEntry>{});
    }
    // A restart forgets the earlier marks. The saves are listed with no age limit, and a failed
    // listing leaves the set empty.
    state->save_files_seen.with([&](auto& seen) {
      seen.clear();
      for (const auto& s : saves) seen[s.path] = identity_of(s);
    });
  }
  if (cancel.is_cancelled()) co_return;
  // The refresh timer starts now, so the first save refresh waits at least LIVE_REFRESH_MIN_SECS.
  auto last_save_refresh = app.clock->now();

  // A lobby file from a match that started before the poller did is shown
  // as a "replay" lobby.
  {
    auto find_job = find_lobby_file(app, folder, BATTLELOBBY_MAX_AGE_SECS);
    std::optional<SaveFileEntry> found = co_await std::move(find_job);
    if (found) {
      if (cancel.is_cancelled()) co_return;
      auto scan_job = scan_battlelobby_with_retry(app, found->path, cancel);
      std::optional<replay_parser::BattleLobbyScan> scan = co_await std::move(scan_job);
      if (scan) {
        if (cancel.is_cancelled()) co_return;
        // Recording both the file and the lobby hash stops the loop from announcing the same lobby
        // a second time.
        last_battlelobby = *found;
        state->last_live_lobby_key.set(scan->lobby_hash);
        auto probe_job = probe(app);
        std::optional<bool> running = co_await std::move(probe_job);
        // Activity is touched only when the probe says the game runs. Otherwise the lobby is
        // published without opening the live window.
        if (running.value_or(false)) state->touch_lobby_activity();
        auto lookup = lobby_scout_lookup(*scan, app, "replay");
        (void)co_await std::move(lookup);
      }
    }
  }

  for (;;) {
    auto before_job = probe(app);
    std::optional<bool> before = co_await std::move(before_job);
    // The poll runs every 2 s while the game runs and every 10 s otherwise. A failed probe counts
    // as not running.
    auto pause = app.clock->sleep_for(before.value_or(false) ? LOBBY_POLL_FAST_SECS : LOBBY_POLL_SLOW_SECS, cancel);
    if (!co_await std::move(pause)) co_return;

    auto running_job = probe(app);
    // A second probe after the pause decides both the ending of the live lobby and the activity
    // touch below.
    const bool running = (co_await std::move(running_job)).value_or(false);

    // The live lobby ends with the game, or when the match window has passed.
    if (std::uint64_t since = state->last_lobby_activity_ms.load(); since != 0) {
      if (elapsed_since(state->now_ms(), since) >= LIVE_MATCH_WINDOW_MS || !running) {
        if (auto lobby = state->end_live_lobby(false)) emit(app, LOBBY_UPDATED_EVENT, to_json(*lobby));
      }
    }

    // Saves written during the live match add its map, mode and heroes.
    if (std::uint64_t since = state->last_lobby_activity_ms.load();
        since != 0 && elapsed_since(state->now_ms(), since) < LIVE_MATCH_WINDOW_MS &&
        app.clock->now() - last_save_refresh >= LIVE_REFRESH_MIN_SECS) {
      last_save_refresh = app.clock->now();
      auto folder_job = existing_replay_folder(app);
      std::optional<fs::path> replay = co_await std::move(folder_job);
      if (replay) {
        auto saves_job = list_saves(app, *replay, RECENT_SAVE_MAX_AGE_SECS);
        std::vector<SaveFileEntry> saves = (co_await std::move(saves_job)).value_or(std::vector<SaveFileEntry>{});
        for (const auto& save : saves) {
          if (cancel.is_cancelled()) break;
          // A save is skipped only when its path is marked with the same identity it has now.
          bool seen = state->save_files_seen.with([&](const auto& m) {
            auto it = m.find(save.path);
            return it != m.end() && it->second == identity_of(save);
          });
          if (seen) continue;
          // A path already in flight, such as one the folder watcher holds, is skipped, so the
          // same save is never enriched twice at once.
          bool claimed = state->save_files_in_flight.with([&](auto& s) { return s.insert(save.path).second; });
          if (!claimed) continue;
          // The release runs at the end of this iteration, after the awaited enrichment, including
          // when the loop breaks.
          SaveRelease release{state, save.path};
          auto enrich = enrich_from_save(app, save.path, cancel);
          // The loop stops after the first save that changed the lobby. The rest wait for a later
          // pass.
          if (co_await std::move(enrich)) break;
        }
      }
      if (cancel.is_cancelled()) co_return;
    }

    auto find_job = find_lobby_file(app, folder, BATTLELOBBY_RECENT_AGE_SECS);
    std::optional<SaveFileEntry> found = co_await std::move(find_job);
    if (!found) continue;
    // Same path, time and size means the file was already handled, so nothing is read.
    if (last_battlelobby && same_path_components(last_battlelobby->path, found->path) &&
        last_battlelobby->modified_secs == found->modified_secs &&
        last_battlelobby->modified_nanos == found->modified_nanos && last_battlelobby->size == found->size)
      continue;

    // The game may still be writing it: read the size again after a pause.
    auto settle = app.clock->sleep_for(BATTLELOBBY_SETTLE_MS, cancel);
    if (!co_await std::move(settle)) co_return;
    auto facts = facts_job(app, found->path);
    std::optional<FileFacts> now = co_await std::move(facts);
    // A size that moved during the pause, for example 40000 bytes then 41200, skips this round.
    // Because `last_battlelobby` is not updated, the next pass picks the file up again.
    if (!now || now->size < MIN_BATTLELOBBY_BYTES || now->size != found->size) continue;
    SaveFileEntry settled = *found;
    // Without a readable time, the walk's time stays.
    if (now->has_modified) {
      settled.modified_secs = now->modified_secs;
      settled.modified_nanos = now->modified_nanos;
    }

    auto scan_job = scan_battlelobby_with_retry(app, found->path, cancel);
    std::optional<replay_parser::BattleLobbyScan> scan = co_await std::move(scan_job);
    if (!scan) continue;
    if (cancel.is_cancelled()) co_return;
    // The file is recorded only after a successful scan, so a failed scan is retried on the next
    // pass.
    last_battlelobby = settled;

    // One announcement per lobby: a rewrite with the same content is not news.
    bool known = state->last_live_lobby_key.with([&](std::optional<std::string>& key) {
      if (key == scan->lobby_hash) return true;
      key = scan->lobby_hash;
      return false;
    });
    if (known) continue;

    // When the game was not running at the last probe, it is probed again, since it may have
    // started in the meantime.
    if (running) {
      state->touch_lobby_activity();
    } else {
      auto again_job = probe(app);
      if ((co_await std::move(again_job)).value_or(false)) state->touch_lobby_activity();
    }

    TLOG_INFO("watcher", "Detected live Heroes of the Storm lobby ({} players, region {})", scan->players.size(),
              scan->region);
    auto lookup = lobby_scout_lookup(*scan, app, "live");
    (void)co_await std::move(lookup);
    // The refresh timer is reset after the lookup so that saves are not scanned straight after a
    // new lobby.
    last_save_refresh = app.clock->now();
  }
}

}  // namespace tarvex::watcher
