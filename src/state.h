#pragma once
// The one shared state of the running program. The start-up step builds it
// from the upload pipeline and its queue, gives it the install-token store
// and registers it with the shell; commands, background tasks, the watcher
// and the lobby poller then reach it through the application handle.
//
// Every field has its own lock, held only to copy, swap or set that field;
// no operation holds two of them. (C++ mutexes are not poisoned by a holder
// that failed, so every lock is simply used.)

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "auth.h"
#include "platform/runtime.h"
#include "records.h"

namespace tarvex {

// Owned by neighbouring modules; AppState only holds them.
struct WatcherSlot;     // the folder watcher's slot (watcher)
class UploadPipeline;   // the upload pipeline's shared core (pipeline)
class UploadQueue;      // the job senders and pending count (pipeline)

inline constexpr std::uint64_t LIVE_MATCH_WINDOW_MS = 2'100'000;  // 35 minutes

// The time of the last user-visible activity in Unix milliseconds. Copies
// share one atomic: the pipeline stamps it before each upload, the scan
// guards and the lobby poller stamp it too, the install gate reads it.
class ActivityClock {
 public:
  ActivityClock() : ms_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}
  void stamp(std::uint64_t unix_ms) const { ms_->store(unix_ms); }
  std::uint64_t get() const { return ms_->load(); }
  friend bool operator==(const ActivityClock& a, const ActivityClock& b) { return a.ms_ == b.ms_; }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> ms_;
};

// The shared flags of one scan or upload batch.
struct BatchFlags {
  std::atomic<bool> quota_hit{false};  // set when the daily quota stopped the batch
};

// The cancellation of the current scan or upload batch.
struct ScanCancel {
  rt::CancellationToken token;
  std::shared_ptr<BatchFlags> flags;
};

// The last lobby-scout lookup's input, sent again by `retry_active_lobby`.
struct ScoutLookupInput {
  std::string lobby_hash;
  std::vector<LobbyPlayer> players;
  std::uint8_t region = 0;
  friend bool operator==(const ScoutLookupInput&, const ScoutLookupInput&) = default;
};

// The identity of a `.StormSave` file as the watcher last handled it.
struct SaveFileIdentity {
  std::uint64_t modified_secs = 0;
  std::uint32_t modified_nanos = 0;
  std::uint64_t size = 0;
  friend bool operator==(const SaveFileIdentity&, const SaveFileIdentity&) = default;
};

// The live lobby poller that runs: the token that stops it and the lobby-file
// folder it watches. Kept as one value so a restart sees and replaces both at once.
struct LobbyPollerRun {
  rt::CancellationToken token;
  std::filesystem::path folder;
};

// Why the update installer must wait; none from activity_gate means idle.
struct ActivityGate {
  enum class Kind { ScanActive, UploadsActive, LiveMatchActive, QuietPeriod };
  Kind kind;
  std::uint64_t remaining_secs = 0;  // QuietPeriod only, at least 1
  friend bool operator==(const ActivityGate&, const ActivityGate&) = default;
};

// A value behind its own mutex, reachable only through short operations.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : value_(std::move(v)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T v) {
    std::lock_guard lock(mutex_);
    value_ = std::move(v);
  }
  T exchange(T v) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(v));
  }
  // Runs `f` on the value under the lock; keep it short and never wait in it.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

class AppState {
 public:
  // What the start-up step hands over. The two probes are the pipeline's
  // answers the install gate needs: the queue's pending-job count and
  // whether the pipeline holds no in-flight keys.
  struct Parts {
    std::shared_ptr<WatcherSlot> watcher;  // the watcher's slot in its initial state
    std::shared_ptr<UploadPipeline> pipeline;
    std::shared_ptr<UploadQueue> upload_queue;
    ActivityClock activity;  // the pipeline's clock: a second handle on it
    std::function<std::uint64_t()> pending_jobs;
    std::function<bool()> pipeline_idle;
    std::shared_ptr<rt::Clock> clock;  // wall clock for "now"; the system clock when none
  };

  // Sets the activity clock to now; every other field starts empty, zero or none.
  static std::shared_ptr<AppState> create(Parts parts);
  explicit AppState(Parts parts);

  // --- fields, in the order the rest of the program knows them ---
  const std::shared_ptr<WatcherSlot> watcher;
  const std::shared_ptr<UploadPipeline> pipeline;
  const std::shared_ptr<UploadQueue> upload_queue;
  Guarded<std::optional<ScanCancel>> scan_cancel;
  const ActivityClock activity;
  Guarded<std::set<std::filesystem::path>> live_replays_in_flight;
  Guarded<std::optional<ActiveLobby>> active_lobby;
  Guarded<std::optional<ScoutLookupInput>> last_scout_request;
  Guarded<std::optional<std::string>> last_live_lobby_key;
  // Set once by the start-up step before the state is shared; read-only after.
  std::shared_ptr<AuthState> install_state;
  // The running live lobby poller: its token and the folder it watches,
  // decided and swapped together.
  Guarded<std::optional<LobbyPollerRun>> lobby_poller;
  Guarded<std::map<std::filesystem::path, SaveFileIdentity>> save_files_seen;
  Guarded<std::set<std::filesystem::path>> save_files_in_flight;
  std::atomic<std::uint64_t> active_scans{0};
  std::atomic<std::uint64_t> last_lobby_activity_ms{0};

  // --- operations ---

  // Starts a batch: a fresh token and flags replace (and cancel) the stored pair.
  ScanCancel begin_scan();
  // Cancels the stored batch; true when there was one not yet cancelled.
  bool cancel_scan();
  // What keeps the update installer waiting, tested in this order: a scan,
  // pending or running uploads, new replays in flight, a live match in the
  // last 35 minutes, then the quiet period since the last activity. A
  // snapshot: the counters are read one after another.
  std::optional<ActivityGate> activity_gate(std::chrono::nanoseconds quiet_period, std::uint64_t now_ms) const;

  std::optional<AccountStatus> account_status() const { return account_status_.get(); }
  void set_account_status(std::optional<AccountStatus> status) { account_status_.set(std::move(status)); }
  std::optional<OwnerToonLimit> toon_limit() const { return toon_limit_.get(); }
  // Stores the limit record; true when it differed from the stored one.
  bool set_toon_limit(std::optional<OwnerToonLimit> limit);

  // A live lobby was seen: stamps the lobby time and the activity clock.
  void touch_lobby_activity();
  // The live match is over: clears the lobby time (stamping the activity
  // clock when asked and a lobby was live) and turns a "live" lobby into a
  // "replay" one, returning the changed copy.
  std::optional<ActiveLobby> end_live_lobby(bool touch_activity);

  void release_live_replay(const std::filesystem::path& path);
  void release_save_file(const std::filesystem::path& path);

  // Wall clock in Unix milliseconds (0 before the epoch), from the state's clock.
  std::uint64_t now_ms() const { return clock_->unix_ms(); }

 private:
  std::function<std::uint64_t()> pending_jobs_;
  std::function<bool()> pipeline_idle_;
  std::shared_ptr<rt::Clock> clock_;
  Guarded<std::optional<AccountStatus>> account_status_;
  Guarded<std::optional<OwnerToonLimit>> toon_limit_;
};

// Counts one running scan or upload batch for as long as it lives: adds 1 to
// `active_scans` and stamps the activity clock when made, subtracts 1 and
// stamps it again when destroyed, however its holder ends.
class ScanActivityGuard {
 public:
  explicit ScanActivityGuard(std::shared_ptr<AppState> state);
  ScanActivityGuard(ScanActivityGuard&& o) noexcept : state_(std::move(o.state_)) {}
  ScanActivityGuard& operator=(ScanActivityGuard&&) = delete;
  ScanActivityGuard(const ScanActivityGuard&) = delete;
  ~ScanActivityGuard();

 private:
  std::shared_ptr<AppState> state_;
};

}  // namespace tarvex
