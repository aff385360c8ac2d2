#pragma once
// The folder watcher: watches the effective replay folder and everything
// below it, turns each new `.StormReplay` into one new-replay task (wait
// until the game has finished writing it, tell the front end, queue it as a
// priority upload and wait for the outcome), hands new `.StormSave` files of
// a live match to the lobby enrichment, waits for a missing replay folder to
// appear, and lists the save files the live lobby poller reads.
//
// The notifier calls in on its own thread; that thread makes only short
// synchronous calls and spawns tasks. Waits run on the host's clock, file
// metadata reads on the blocking pool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "watcher/save_files.h"
#include "json/json.h"
#include "ledger/ledger.h"
#include "platform/notifier.h"
#include "platform/runtime.h"
#include "records.h"
#include "settings.h"
#include "state.h"
#include "watcher/status.h"

namespace tarvex::watcher {

inline constexpr std::chrono::seconds DEBOUNCE_TIMEOUT_SECS{2};
inline constexpr int STABILITY_MAX_CHECKS = 30;
inline constexpr std::chrono::seconds STABILITY_CHECK_INTERVAL_SECS{1};
inline constexpr int STABLE_REPEATS = 2;  // three equal sizes in a row
inline constexpr std::chrono::seconds UNREADABLE_RETRY_DELAY_SECS{60};
inline constexpr std::chrono::seconds RELEASE_DELAY_SECS{3};
inline constexpr std::chrono::seconds FOLDER_POLL_SECS{60};
inline constexpr int SAVE_WALK_MAX_DEPTH = 6;
inline constexpr std::size_t SAVE_WALK_MAX_ENTRIES = 50'000;


using NotifierFactory = std::function<std::expected<std::unique_ptr<platform::DebouncedNotifier>,
                                                    platform::NotifierError>(platform::NotifierCallback)>;

// The application as the watcher sees it. Members left empty stand for
// parts of the program that are absent: the step that needs them is left out.
struct WatcherHost {
  StatusSources status;  // `status.state` is the shared AppState
  std::shared_ptr<SettingsService> settings;
  std::shared_ptr<ledger::Ledger> ledger;
  // Emits a front-end event; failures are dropped.
  std::function<void(std::string_view name, const json::Value& payload)> emit;

  // Refreshes the owner-toon filter for the replay folder and tells whether
  // the replay may be uploaded under it. Empty: every replay may.
  std::function<bool(const std::filesystem::path& folder, const std::filesystem::path& replay)> owner_filter_allows;
  // Queues a priority upload job for the path and waits for its outcome;
  // none when the reply channel closed.
  std::function<rt::Task<std::optional<UploadResult>>(std::filesystem::path)> queue_priority_job;
  // A folder scan started the way the scan command starts one, run to its end.
  std::function<rt::Task<void>(std::string folder)> start_scan;
  // Starts, keeps or stops the live lobby poller for the current settings.
  std::function<void()> restart_lobby_poller;
  // The lobby enrichment of one save file.
  std::function<rt::Task<void>(std::filesystem::path)> enrich_from_save;

  // How notifiers are made; the inotify notifier with `debounce_window`
  // when empty.
  NotifierFactory make_notifier;
  std::chrono::milliseconds debounce_window = DEBOUNCE_TIMEOUT_SECS;
  // Starts a task; rt::spawn on the runtime's task pool when empty. May
  // throw or drop the task: the path guards inside are released either way.
  std::function<void(rt::Task<void>, std::string name)> spawn;
  rt::Runtime* runtime = nullptr;            // rt::runtime() when null
  std::shared_ptr<rt::Clock> clock;          // rt::system_clock() when null

  const std::shared_ptr<AppState>& state() const { return status.state; }
  WatcherSlot& slot() const { return *status.state->watcher; }
};

// Holds a replay path in `live_replays_in_flight` for as long as it lives.
class LiveReplayGuard {
 public:
  LiveReplayGuard(std::shared_ptr<AppState> state, std::filesystem::path path)
      : state_(std::move(state)), path_(std::move(path)) {}
  LiveReplayGuard(LiveReplayGuard&& o) noexcept : state_(std::move(o.state_)), path_(std::move(o.path_)) {}
  LiveReplayGuard& operator=(LiveReplayGuard&&) = delete;
  ~LiveReplayGuard() {
    if (state_) state_->release_live_replay(path_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::shared_ptr<AppState> state_;
  std::filesystem::path path_;
};

// Holds a save path in `save_files_in_flight` for as long as it lives.
class SaveFileGuard {
 public:
  SaveFileGuard(std::shared_ptr<AppState> state, std::filesystem::path path)
      : state_(std::move(state)), path_(std::move(path)) {}
  SaveFileGuard(SaveFileGuard&& o) noexcept : state_(std::move(o.state_)), path_(std::move(o.path_)) {}
  SaveFileGuard& operator=(SaveFileGuard&&) = delete;
  ~SaveFileGuard() {
    if (state_) state_->release_save_file(path_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::shared_ptr<AppState> state_;
  std::filesystem::path path_;
};

// (Re)starts the watcher on the folder (the effective replay folder, or the
// folder that appeared) and emits `watcher-status-changed`. Synchronous.
void start_folder_watcher(const std::shared_ptr<WatcherHost>& app, std::optional<std::filesystem::path> folder);

// The same start on behalf of something begun under start `generation` (a
// poller, a restart): it takes effect only while no other start has come
// since, so a folder the user chose meanwhile is never replaced. The
// generation it took, or none (nothing changed, nothing announced).
std::optional<std::uint64_t> start_folder_watcher_after(const std::shared_ptr<WatcherHost>& app,
                                                        std::filesystem::path folder, std::uint64_t generation);

// The notifier's callback, on the notifier's thread. `generation` and
// `root` are those of the start that made the notifier.
void handle_debounced_events(const std::shared_ptr<WatcherHost>& app, platform::NotifierBatch batch,
                             std::uint64_t generation, const std::filesystem::path& root);

// The new-replay task: holds the guard from its start to its end.
rt::Task<void> process_new_replay(std::shared_ptr<WatcherHost> app, LiveReplayGuard guard);

// The folder-appearance poller of start `generation`: takes the folder up
// as soon as a watch on its nearest existing parent sees it arrive, or at
// the latest at the poll once a period; ends at its next wake-up once a
// later start has begun, at once when `cancel` is cancelled.
rt::Task<void> wait_for_folder(std::shared_ptr<WatcherHost> app, std::filesystem::path folder,
                               std::uint64_t generation, std::optional<rt::CancellationToken> cancel = std::nullopt);

// The device and inode a path leads to (links followed); none when it
// cannot be examined.
struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};
std::optional<FolderIdentity> folder_identity(const std::filesystem::path& path);

// The poller of a start that watches `folder`: once a period it checks that
// the folder's path still leads to the watched directory and, while no
// folder is configured, that discovery still names it; otherwise the
// watcher is started again.
rt::Task<void> check_watched_folder(std::shared_ptr<WatcherHost> app, std::filesystem::path folder,
                                    std::uint64_t generation, FolderIdentity watched,
                                    std::optional<rt::CancellationToken> cancel = std::nullopt);

// The `.StormSave` files below the folder, newest first. Blocking.
std::vector<SaveFileEntry> find_save_files(const std::filesystem::path& folder,
                                           std::optional<std::chrono::seconds> max_age);
rt::Task<std::vector<SaveFileEntry>> recent_saves_job(std::filesystem::path folder);
rt::Task<std::vector<SaveFileEntry>> all_saves_job(std::filesystem::path folder);

WatcherStatus current_status(const WatcherHost& app);

}  // namespace tarvex::watcher
