#pragma once
// The updater's shared state: the update status the front end shows, the
// time until which an automatic install is postponed, the slot of an update
// that is ready to install, and the flag of a running update check. One
// instance is registered with the shell before the start-up step; commands
// and tasks reach it through the registry.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "platform/http.h"
#include "platform/runtime.h"
#include "state.h"

namespace tarvex::updater {

// Why a ready update is not installed now.
struct InstallWaitReason {
  enum class Kind { Postponed, HotsRunning, ScanActive, UploadsActive, LiveMatchActive, QuietPeriod, DryRun, ReadyToInstall };
  Kind kind = Kind::ReadyToInstall;
  std::uint64_t until_ms = 0;        // Postponed only
  std::uint64_t remaining_secs = 0;  // QuietPeriod only

  static InstallWaitReason postponed(std::uint64_t until) { return {Kind::Postponed, until, 0}; }
  static InstallWaitReason quiet_period(std::uint64_t secs) { return {Kind::QuietPeriod, 0, secs}; }
  static InstallWaitReason of(Kind k) { return {k, 0, 0}; }
  friend bool operator==(const InstallWaitReason&, const InstallWaitReason&) = default;
};
json::Value to_json(const InstallWaitReason& reason);

// The update status.
struct UpdatePhase {
  enum class Kind { Idle, Checking, UpToDate, Available, Downloading, Ready, Installing, Error };
  Kind kind = Kind::Idle;
  std::string current;  // UpToDate
  std::string version;  // Available, Downloading, Ready, Installing
  std::string url;      // Available
  std::optional<InstallWaitReason> waiting_on;  // Ready
  std::string message;  // Error

  static UpdatePhase idle() { return {}; }
  static UpdatePhase checking() { return of(Kind::Checking); }
  static UpdatePhase up_to_date(std::string current) {
    UpdatePhase p = of(Kind::UpToDate);
    p.current = std::move(current);
    return p;
  }
  static UpdatePhase available(std::string version, std::string url) {
    UpdatePhase p = with_version(Kind::Available, std::move(version));
    p.url = std::move(url);
    return p;
  }
  static UpdatePhase downloading(std::string version) { return with_version(Kind::Downloading, std::move(version)); }
  static UpdatePhase ready(std::string version, std::optional<InstallWaitReason> waiting_on = std::nullopt) {
    UpdatePhase p = with_version(Kind::Ready, std::move(version));
    p.waiting_on = waiting_on;
    return p;
  }
  static UpdatePhase installing(std::string version) { return with_version(Kind::Installing, std::move(version)); }
  static UpdatePhase error(std::string message) {
    UpdatePhase p = of(Kind::Error);
    p.message = std::move(message);
    return p;
  }

  bool is_ready() const { return kind == Kind::Ready; }
  friend bool operator==(const UpdatePhase&, const UpdatePhase&) = default;

 private:
  static UpdatePhase of(Kind k) {
    UpdatePhase p;
    p.kind = k;
    return p;
  }
  static UpdatePhase with_version(Kind k, std::string version) {
    UpdatePhase p = of(k);
    p.version = std::move(version);
    return p;
  }
};
// `status` first, then the variant's fields; a ready status without a wait
// reason leaves `waiting_on` out.
json::Value to_json(const UpdatePhase& phase);

// A downloaded update: the self-updater's descriptor (its version and the
// minisign signature of the package) and the package itself.
struct PendingUpdate {
  std::string version;
  std::string signature;  // text of the package's .minisig file
  std::vector<std::uint8_t> package;
  friend bool operator==(const PendingUpdate&, const PendingUpdate&) = default;
};

inline constexpr std::uint64_t MS_PER_HOUR = 3'600'000;
inline constexpr std::uint32_t MAX_POSTPONE_HOURS = 168;
inline constexpr std::uint32_t DEFAULT_POSTPONE_HOURS = 24;
inline constexpr std::chrono::seconds INSTALL_QUIET_PERIOD{300};

// Where the update check looks and what it compares with.
struct CheckConfig {
  std::vector<std::string> endpoints;  // tried in this order
  std::string download_page;           // the `url` of an available status
  std::string running_version;
  std::chrono::milliseconds timeout{15'000};  // whole request, per endpoint
  // The shared client of the service client when none.
  std::shared_ptr<const http::Client> http;
};

class UpdateManager {
 public:
  // What the manager needs of the rest of the program. Every member may be
  // left empty: emits are then dropped, the clock is the system's, dry-run
  // mode is read from the environment, the program counts as idle and the
  // game as not running.
  struct Host {
    std::function<void(std::string_view, const json::Value&)> emit;
    std::shared_ptr<rt::Clock> clock;
    std::function<bool()> dry_run;
    // The application's activity gate, for a quiet period and now in Unix ms.
    std::function<std::optional<ActivityGate>(std::chrono::nanoseconds, std::uint64_t)> activity_gate;
    // Whether the game runs: a walk over the process list, so it is run on
    // the blocking pool.
    std::function<bool()> game_running;
    std::optional<rt::PoolExecutor> blocking;  // the runtime's blocking pool when none
  };

  UpdateManager(Host host, CheckConfig check);

  UpdatePhase status() const;
  // Replaces the status and emits `update-status`, also for an equal phase.
  void set_status(UpdatePhase phase);
  // The status with a freshly chosen wait reason when it is ready; any other
  // status unchanged. Neither stores nor emits.
  UpdatePhase evaluate_install_gate(bool game_running) const;
  // Ready and no longer postponed.
  bool install_due() const;
  // Postpones automatic installs by `hours` (0 counts as 1, at most 168) and
  // returns the new postponed-until time in Unix ms.
  std::uint64_t postpone(std::uint32_t hours);

  // Runs the game probe on the blocking pool; a probe that fails counts as
  // the game not running.
  rt::Task<bool> probe_game_running() const;

  // The pending-update slot, behind an asynchronous lock held only to look,
  // take or put.
  rt::Task<std::optional<PendingUpdate>> take_pending();
  // Puts an update into the slot, dropping whatever was there.
  rt::Task<void> put_pending(PendingUpdate update);
  rt::Task<bool> has_pending() const;

  std::uint64_t now_ms() const { return clock_->unix_ms(); }
  const CheckConfig& check_config() const { return check_; }
  const std::shared_ptr<rt::Clock>& clock() const { return clock_; }
  rt::PoolExecutor blocking_executor() const {
    return host_.blocking ? *host_.blocking : rt::runtime().blocking_executor();
  }
  void emit(std::string_view event, const json::Value& payload) const;

  // 0: not postponed. Written by postpone() and cleared by an install.
  std::atomic<std::uint64_t> postponed_until_ms{0};
  // Set for the duration of one update check.
  std::atomic<bool> check_in_progress{false};

 private:
  Host host_;
  CheckConfig check_;
  std::shared_ptr<rt::Clock> clock_;
  mutable std::mutex status_mutex_;
  UpdatePhase status_;
  rt::Semaphore pending_lock_{1};
  std::optional<PendingUpdate> pending_;
};

}  // namespace tarvex::updater
