#include "watcher/folder_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "event_sink.h"
#include "logging.h"
#include "platform/crypto.h"
#include "unicode.h"
#include "watcher/discovery.h"
#include "watcher/lobby_poller.h"
#include "watcher/walk.h"

namespace tarvex::watcher {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void start_under(const std::shared_ptr<WatcherHost>& app, std::optional<fs::path> folder, std::uint64_t generation);

std::string path_text(const fs::path& p) { return unicode::to_valid_utf8(p.native()); }
// Log lines name paths in their quoted, escaped form.
std::string quoted(const fs::path& p) { return debug_quoted(path_text(p)); }

bool is_filesystem_root(const fs::path& p) {
  return p.has_root_directory() && p.lexically_normal().relative_path().empty();
}

// Follows links, like every probe of the watcher.
bool is_dir_following_links(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct PathFacts {
  std::uint64_t size = 0;
  bool regular = false;
  std::int64_t modified_secs = 0;
  std::uint32_t modified_nanos = 0;
};
std::optional<PathFacts> path_facts(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return PathFacts{static_cast<std::uint64_t>(st.st_size), S_ISREG(st.st_mode), st.st_mtim.tv_sec,
                   static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

rt::Runtime& runtime_of(const WatcherHost& app) { return app.runtime ? *app.runtime : rt::runtime(); }
std::shared_ptr<rt::Clock> clock_of(const WatcherHost& app) { return app.clock ? app.clock : rt::system_clock(); }

void emit(const WatcherHost& app, std::string_view name, const json::Value& payload) {
  if (app.emit) app.emit(name, payload);
}

void spawn_task(const WatcherHost& app, rt::Task<void> task, std::string name) {
  if (app.spawn) app.spawn(std::move(task), std::move(name));
  else rt::spawn(runtime_of(app).executor(), std::move(task), std::move(name));
}

// Starts a task holding a path guard; a spawn that fails or drops the task
// destroys its frame, and with it the guard, so the path never stays in
// flight for a task that will not run.
bool spawn_guarded(const WatcherHost& app, rt::Task<void> task, std::string name, std::string_view what,
                   const fs::path& path) {
  try {
    spawn_task(app, std::move(task), std::move(name));
    return true;
  } catch (const std::exception& e) {
    TLOG_ERROR("watcher", "Could not start the {} task for {}: {}", what, quoted(path), e.what());
  } catch (...) {
    TLOG_ERROR("watcher", "Could not start the {} task for {}", what, quoted(path));
  }
  return false;
}

rt::Task<void> run_save_enrichment(std::shared_ptr<WatcherHost> app, SaveFileGuard guard) {
  auto job = app->enrich_from_save(guard.path());
  co_await std::move(job);
}

bool no_folder_configured(const Settings& s) {
  return !s.replay_directory || unicode::trim(*s.replay_directory).empty();
}

bool still_current(const WatcherHost& app, std::uint64_t generation) {
  return app.slot().generation.load() == generation;
}

// A scan of the folder the start `generation` took up, unless a later start
// came meanwhile: the folder chosen then is the one to scan, by its own start.
rt::Task<void> scan_if_current(std::shared_ptr<WatcherHost> app, fs::path folder, std::uint64_t generation) {
  if (!app->start_scan || !still_current(*app, generation)) co_return;
  auto scan = app->start_scan(path_text(folder));
  co_await std::move(scan);
}

// A scan of the folder the watcher now watches: replays that arrived with
// a folder put in place of the watched one raised no event of their own.
rt::Task<void> scan_if_watching(std::shared_ptr<WatcherHost> app, fs::path folder, std::uint64_t generation) {
  if (app->slot().state.get() != WatcherState::watching(folder)) co_return;
  auto scan = scan_if_current(app, std::move(folder), generation);
  co_await std::move(scan);
}

// The watched folder went away (deleted, moved, or its path now leads
// elsewhere): start again on the same path, which either reports it missing
// and waits for it or watches what is there now, and then scans it.
rt::Task<void> restart_after_root_lost(std::shared_ptr<WatcherHost> app, std::uint64_t generation, fs::path root) {
  // Off the notifier's thread: the restart drops that notifier.
  std::optional<std::uint64_t> started = start_folder_watcher_after(app, root, generation);
  if (!started) co_return;
  auto scan = scan_if_watching(app, root, *started);
  co_await std::move(scan);
}

// While no folder is configured, the folder discovery names can change: the
// game's first run makes its accounts folder in a prefix after the program
// started on the fallback. Follows it as a start-up would: the watcher, the
// lobby poller, and a scan of what is already there. True when it moved on
// (this poller's start is then over).
rt::Task<bool> follow_discovered_folder(std::shared_ptr<WatcherHost> app, fs::path current, std::uint64_t generation) {
  if (!app->settings) co_return false;
  Settings settings = app->settings->get();
  if (!no_folder_configured(settings)) co_return false;
  auto discover = [settings] { return effective_replay_directory(settings); };
  std::optional<fs::path> found = co_await rt::run_blocking(runtime_of(*app).blocking_executor(), discover);
  if (!found || same_path_components(*found, current)) co_return false;
  if (!still_current(*app, generation)) co_return true;
  TLOG_INFO("watcher", "Replay folder is now {}", quoted(*found));
  std::optional<std::uint64_t> started = start_folder_watcher_after(app, *found, generation);
  if (!started) co_return true;
  if (app->restart_lobby_poller) app->restart_lobby_poller();
  auto scan = scan_if_watching(app, *found, *started);
  co_await std::move(scan);
  co_return true;
}

// One period of a start's poller: the wait, then the moves that end it
// (a later start, or discovery naming another folder). True when the
// poller goes on with its own check of the folder.
rt::Task<bool> next_poll_period(std::shared_ptr<WatcherHost> app, fs::path folder, std::uint64_t generation,
                                std::optional<rt::CancellationToken> cancel) {
  auto sleep = clock_of(*app)->sleep_for(FOLDER_POLL_SECS, cancel);
  if (!co_await std::move(sleep)) co_return false;
  if (!still_current(*app, generation)) co_return false;
  auto follow = follow_discovered_folder(app, folder, generation);
  co_return !co_await std::move(follow);
}

// Wakes `returned` once the missing folder is a directory; none when no
// watch can be had (the poll alone is left then).
std::unique_ptr<platform::AppearanceWatch> watch_for_return(const fs::path& folder, rt::CancellationToken returned) {
  auto made = platform::AppearanceWatch::create(folder, [returned] { returned.cancel(); });
  if (made) return std::move(*made);
  TLOG_WARN("watcher", "Cannot watch for {} to appear; looking once a minute: {}", quoted(folder),
            made.error().message);
  return nullptr;
}

platform::NotifierCallback make_callback(const std::shared_ptr<WatcherHost>& app, std::uint64_t generation,
                                         fs::path root) {
  std::weak_ptr<WatcherHost> weak = app;
  return [weak, generation, root = std::move(root)](platform::NotifierBatch batch) {
    if (auto a = weak.lock()) handle_debounced_events(a, std::move(batch), generation, root);
  };
}

std::expected<std::unique_ptr<platform::DebouncedNotifier>, platform::NotifierError> make_notifier(
    const WatcherHost& app, platform::NotifierCallback cb) {
  if (app.make_notifier) return app.make_notifier(std::move(cb));
  return platform::DebouncedNotifier::create(platform::NotifierOptions{.debounce_window = app.debounce_window, .add_watch = {}, .queue_full = {}, .overflow_lookback = {}},
                                             std::move(cb));
}

// Stores the new notifier and state only while no later start overtook this
// one; otherwise the later start's notifier and state stay. True when stored.
bool store_if_current(WatcherSlot& slot, std::uint64_t generation,
                      std::unique_ptr<platform::DebouncedNotifier>& notifier, WatcherState state) {
  bool stored = slot.debouncer.with([&](std::unique_ptr<platform::DebouncedNotifier>& held) {
    if (slot.generation.load() != generation) return false;
    std::swap(held, notifier);  // `notifier` now holds whatever was there (normally none)
    return true;
  });
  if (!stored) return false;
  return slot.state.with([&](WatcherState& held) {
    if (slot.generation.load() != generation) return false;
    held = std::move(state);
    return true;
  });
}

void handle_replay_event(const std::shared_ptr<WatcherHost>& app, const fs::path& p,
                         const std::optional<fs::path>& folder) {
  // Known-file check: a path whose size and time the ledger settled already.
  if (app->ledger) {
    auto facts = path_facts(p);
    if (facts && facts->size != 0 && facts->modified_secs > 0) {
      std::int64_t ms = facts->modified_secs * 1000 + facts->modified_nanos / 1'000'000;
      if (ms != 0 && app->ledger->known_file_status(path_text(p), static_cast<std::int64_t>(facts->size), ms) !=
                         ledger::KnownFileStatus::Unknown)
        return;
    }
  }
  if (folder && app->owner_filter_allows && !app->owner_filter_allows(*folder, p)) {
    TLOG_INFO("watcher", "Skipping live replay {} (account folder unchecked or paused pending folder selection)",
              quoted(p));
    return;
  }
  const auto& state = app->state();
  bool inserted = state->live_replays_in_flight.with([&](auto& set) { return set.insert(p).second; });
  if (!inserted) return;
  // The guard exists before the task does, so every way out releases the path.
  LiveReplayGuard guard(state, p);
  TLOG_INFO("watcher", "Detected new replay: {}", quoted(p));
  spawn_guarded(*app, process_new_replay(app, std::move(guard)), "new replay", "new-replay", p);
}

void handle_save_event(const std::shared_ptr<WatcherHost>& app, const fs::path& p, const Settings& settings) {
  if (!settings.lobby_scout_enabled) return;
  const auto& state = app->state();
  std::uint64_t lobby = state->last_lobby_activity_ms.load();
  if (lobby == 0) return;
  std::uint64_t now = state->now_ms();
  if ((now > lobby ? now - lobby : 0) > LIVE_MATCH_WINDOW_MS - 1) return;
  auto facts = path_facts(p);
  if (!facts || facts->size < MIN_SAVE_BYTES || facts->modified_secs < 0) return;
  SaveFileIdentity id{static_cast<std::uint64_t>(facts->modified_secs), facts->modified_nanos, facts->size};
  bool seen = state->save_files_seen.with([&](const auto& m) {
    auto it = m.find(p);
    return it != m.end() && it->second == id;
  });
  if (seen || !app->enrich_from_save) return;
  bool inserted = state->save_files_in_flight.with([&](auto& set) { return set.insert(p).second; });
  if (!inserted) return;
  SaveFileGuard guard(state, p);
  spawn_guarded(*app, run_save_enrichment(app, std::move(guard)), "save enrichment",
                               "save-enrichment", p);
}

}  // namespace

void start_folder_watcher(const std::shared_ptr<WatcherHost>& app, std::optional<fs::path> folder) {
  start_under(app, std::move(folder), app->slot().generation.fetch_add(1) + 1);
}

std::optional<std::uint64_t> start_folder_watcher_after(const std::shared_ptr<WatcherHost>& app, fs::path folder,
                                                        std::uint64_t generation) {
  // Claimed only from the generation the caller began under: a start that
  // came meanwhile has moved it on, and its folder stays.
  std::uint64_t expected = generation;
  if (!app->slot().generation.compare_exchange_strong(expected, generation + 1)) {
    TLOG_INFO("watcher", "Not taking up {}: the watcher was started again meanwhile", quoted(folder));
    return std::nullopt;
  }
  start_under(app, std::move(folder), generation + 1);
  return generation + 1;
}

namespace {

// A start under the generation just taken for it.
void start_under(const std::shared_ptr<WatcherHost>& app, std::optional<fs::path> folder, std::uint64_t generation) {
  WatcherSlot& slot = app->slot();

  // Dropped outside the lock: stopping joins the notifier's thread.
  auto previous = slot.debouncer.exchange(nullptr);
  previous.reset();

  WatcherState next;
  std::unique_ptr<platform::DebouncedNotifier> notifier;
  std::optional<rt::CancellationToken> poller;
  if (!folder) {
    next = WatcherState::failed("No replay folder configured", std::nullopt);
  } else if (!is_dir_following_links(*folder)) {
    poller.emplace();
    spawn_task(*app, wait_for_folder(app, *folder, generation, *poller), "replay folder poller");
    next = WatcherState::failed(fmt::format("Replay folder not found: {}", path_text(*folder)), *folder);
  } else {
    auto made = make_notifier(*app, make_callback(app, generation, *folder));
    std::expected<void, platform::NotifierError> watched;
    if (made) {
      notifier = std::move(*made);
      watched = notifier->watch_recursive(*folder);
    } else {
      watched = std::unexpected(made.error());
    }
    // Taken once the watch is in place: a move of the folder or of a parent
    // later on leaves the watch on the old directory, and only this tells.
    std::optional<FolderIdentity> identity = watched ? folder_identity(*folder) : std::nullopt;
    if (watched) {
      TLOG_INFO("watcher", "Watching replay folder {}", quoted(*folder));
      next = WatcherState::watching(*folder);
      poller.emplace();
      spawn_task(*app, check_watched_folder(app, *folder, generation, identity.value_or(FolderIdentity{}), *poller),
                 "replay folder check");
    } else {
      const std::string& text = watched.error().message;
      TLOG_ERROR("watcher", "Failed to watch {}: {}", quoted(*folder), text);
      notifier.reset();
      next = WatcherState::failed(fmt::format("Could not watch {}: {}", path_text(*folder), text), *folder);
    }
  }

  if (!store_if_current(slot, generation, notifier, std::move(next))) {
    TLOG_DEBUG("watcher", "A later start of the watcher replaced this one");
  }
  // This start's poller replaces the one before; an overtaken start stops its own.
  std::optional<rt::CancellationToken> stopped = slot.poller.with([&](std::optional<rt::CancellationToken>& held) {
    if (slot.generation.load() != generation) return poller;
    return std::exchange(held, poller);
  });
  if (stopped) stopped->cancel();
  // Either the overtaken notifier of this call, or nothing.
  notifier.reset();
  emit(*app, WATCHER_STATUS_EVENT, to_json(current_status(*app)));
}

}  // namespace

void handle_debounced_events(const std::shared_ptr<WatcherHost>& app, platform::NotifierBatch batch,
                             std::uint64_t generation, const fs::path& root) {
  if (auto* error = std::get_if<platform::NotifierError>(&batch)) {
    TLOG_ERROR("watcher", "Watcher error: {}", error->debug());
    if (error->kind == platform::NotifierError::Kind::RootRemoved) {
      // Not "watching" over nothing: the restart reports the folder missing
      // and waits for it to come back.
      try {
        spawn_task(*app, restart_after_root_lost(app, generation, root), "watcher restart");
      } catch (...) {
        TLOG_ERROR("watcher", "Could not restart the watcher for {}", quoted(root));
      }
    }
    return;
  }
  const auto& events = std::get<std::vector<platform::DebouncedEvent>>(batch);
  std::optional<Settings> settings;
  std::optional<fs::path> folder;
  auto snapshot = [&]() -> const Settings& {
    if (!settings) {
      settings = app->settings ? app->settings->get() : Settings{};
      if (app->settings) folder = effective_replay_directory(*settings);
    }
    return *settings;
  };
  for (const auto& ev : events) {
    const fs::path& p = ev.path;
    auto facts = path_facts(p);
    if (!facts || !facts->regular) continue;
    if (is_replay_file(p)) {
      snapshot();
      handle_replay_event(app, p, folder);
    } else if (is_save_file(p)) {
      handle_save_event(app, p, snapshot());
    }
  }
}

rt::Task<void> process_new_replay(std::shared_ptr<WatcherHost> app, LiveReplayGuard guard) {
  const fs::path path = guard.path();
  auto clock = clock_of(*app);
  auto blocking = runtime_of(*app).blocking_executor();

  std::optional<std::uint64_t> last;
  int repeats = 0;
  bool stable = false;
  for (int check = 0; check < STABILITY_MAX_CHECKS && !stable; ++check) {
    co_await clock->sleep_for(STABILITY_CHECK_INTERVAL_SECS);
    auto probe = [path] { return path_facts(path); };
    std::optional<PathFacts> facts = co_await rt::run_blocking(blocking, probe);
    // Gone, or no longer a plain file: nothing to upload, nothing to say.
    if (!facts || !facts->regular) co_return;
    std::uint64_t size = facts->size;
    if (size == 0 || !last || size != *last) {
      repeats = 0;
    } else if (++repeats >= STABLE_REPEATS) {
      stable = true;
    }
    last = size;
  }

  auto now = [&] { return Instant::from_unix_ms(static_cast<std::int64_t>(clock->unix_ms())); };
  if (!stable) {
    TLOG_WARN("watcher", "Replay {} still changing after {}s; leaving it for the next scan", quoted(path),
              STABILITY_MAX_CHECKS);
    UploadResult r;
    r.id = crypto::uuid_v4();
    r.file_name = file_name_text(path);
    r.tarvex_status = UploadStatus::error(fmt::format(
        "File was still being written after {}s; it will be retried on the next scan.", STABILITY_MAX_CHECKS));
    r.uploaded_at = now();
    r.batch_mode = false;
    emit(*app, "upload-error", to_json(r));
    co_return;
  }

  emit(*app, "replay-detected",
       to_json(DetectedReplay{crypto::uuid_v4(), path_text(path), file_name_text(path), *last, now()}));

  std::optional<UploadResult> reply;
  if (app->queue_priority_job) {
    auto job = app->queue_priority_job(path);
    reply = co_await std::move(job);
  }

  if (auto lobby = app->state()->end_live_lobby(true)) emit(*app, "lobby-updated", to_json(*lobby));

  if (reply && reply->tarvex_status.kind() == UploadStatus::Kind::Unreadable) {
    co_await clock->sleep_for(UNREADABLE_RETRY_DELAY_SECS);
    bool deleted = false;
    if (app->ledger) {
      auto ledger = app->ledger;
      std::string hash = reply->file_hash;
      auto remove = [ledger, hash] { return ledger->delete_unreadable(hash); };
      ledger::Result<bool> r = co_await rt::run_blocking(blocking, remove);
      deleted = r && *r;
    }
    if (deleted && app->queue_priority_job) {
      TLOG_INFO("watcher", "Retrying unreadable replay {}", quoted(path));
      auto again = app->queue_priority_job(path);
      (void)co_await std::move(again);
    }
  }

  co_await clock->sleep_for(RELEASE_DELAY_SECS);
  // The guard leaves with the frame: the path is free for new events.
}

std::optional<FolderIdentity> folder_identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return FolderIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

rt::Task<void> wait_for_folder(std::shared_ptr<WatcherHost> app, fs::path folder, std::uint64_t generation,
                               std::optional<rt::CancellationToken> cancel) {
  auto blocking = runtime_of(*app).blocking_executor();
  // The kernel tells of the folder's return at once, so a restore by two
  // renames or a delete and re-create is taken up without waiting for the
  // poll; the poll stays for what no watch sees (a folder on a network
  // share, no inotify instance left).
  std::optional<rt::CancellationToken> returned;
  std::unique_ptr<platform::AppearanceWatch> arrival;
  for (;;) {
    if (!returned || returned->is_cancelled()) {
      arrival.reset();
      returned = cancel ? cancel->child() : rt::CancellationToken();
      arrival = watch_for_return(folder, *returned);
    }
    auto period = next_poll_period(app, folder, generation, returned);
    bool polled = co_await std::move(period);
    if (cancel && cancel->is_cancelled()) co_return;
    if (!polled && !returned->is_cancelled()) co_return;
    if (!still_current(*app, generation)) co_return;
    auto probe = [folder] { return is_dir_following_links(folder); };
    bool appeared = co_await rt::run_blocking(blocking, probe);
    if (!appeared) continue;
    arrival.reset();
    // The probe may have waited behind a scan's hashing, and the user may
    // have chosen another folder meanwhile: that start stands.
    if (still_current(*app, generation)) TLOG_INFO("watcher", "Replay folder appeared: {}", quoted(folder));
    std::optional<std::uint64_t> started = start_folder_watcher_after(app, folder, generation);
    if (!started) co_return;
    auto scan = scan_if_current(app, folder, *started);
    co_await std::move(scan);
    co_return;
  }
}

rt::Task<void> check_watched_folder(std::shared_ptr<WatcherHost> app, fs::path folder, std::uint64_t generation,
                                    FolderIdentity watched, std::optional<rt::CancellationToken> cancel) {
  auto blocking = runtime_of(*app).blocking_executor();
  for (;;) {
    auto period = next_poll_period(app, folder, generation, cancel);
    if (!co_await std::move(period)) co_return;
    auto probe = [folder] { return folder_identity(folder); };
    std::optional<FolderIdentity> now = co_await rt::run_blocking(blocking, probe);
    if (now == watched) continue;
    // The kernel watch follows the directory, not the path: after a parent
    // was renamed no event says so, and every later event names the old path.
    TLOG_WARN("watcher", "Replay folder {} no longer leads to the watched folder; restarting the watcher",
              quoted(folder));
    auto restart = restart_after_root_lost(app, generation, folder);
    co_await std::move(restart);
    co_return;
  }
}

std::vector<SaveFileEntry> find_save_files(const fs::path& folder, std::optional<std::chrono::seconds> max_age) {
  std::vector<SaveFileEntry> out;
  if (!is_dir_following_links(folder) || is_filesystem_root(folder)) return out;
  const auto now = std::chrono::system_clock::now();
  FolderWalk walk{
      .max_depth = SAVE_WALK_MAX_DEPTH,
      .max_items = SAVE_WALK_MAX_ENTRIES,
      // Save files never live among the replays; their folders are large.
      .enter = [](std::string_view name) {
        return !(unicode::is_valid_utf8(name) && unicode::ascii_lower(name) == "replays");
      },
      .file = [&](int dir_fd, const char* name, const fs::path& path) {
        if (!is_save_file(path)) return;
        struct stat sb {};
        if (::fstatat(dir_fd, name, &sb, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(sb.st_mode)) return;
        if (static_cast<std::uint64_t>(sb.st_size) < MIN_SAVE_BYTES || sb.st_mtim.tv_sec < 0) return;
        auto modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(sb.st_mtim.tv_sec) + std::chrono::nanoseconds(sb.st_mtim.tv_nsec)));
        if (max_age && now > modified && now - modified > *max_age) return;
        out.push_back(SaveFileEntry{path, static_cast<std::uint64_t>(sb.st_mtim.tv_sec),
                                    static_cast<std::uint32_t>(sb.st_mtim.tv_nsec),
                                    static_cast<std::uint64_t>(sb.st_size)});
      },
  };
  walk_folder(folder, walk);
  std::stable_sort(out.begin(), out.end(), [](const SaveFileEntry& a, const SaveFileEntry& b) {
    return std::tie(a.modified_secs, a.modified_nanos) > std::tie(b.modified_secs, b.modified_nanos);
  });
  return out;
}

rt::Task<std::vector<SaveFileEntry>> recent_saves_job(fs::path folder) {
  auto job = [folder] { return find_save_files(folder, RECENT_SAVE_MAX_AGE_SECS); };
  co_return co_await rt::run_blocking(job);
}

rt::Task<std::vector<SaveFileEntry>> all_saves_job(fs::path folder) {
  auto job = [folder] { return find_save_files(folder, std::nullopt); };
  co_return co_await rt::run_blocking(job);
}

WatcherStatus current_status(const WatcherHost& app) { return current_status(app.status); }

}  // namespace tarvex::watcher
