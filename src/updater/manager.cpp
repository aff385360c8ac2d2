/*
 * Implements the update manager: the status lives under a mutex and is emitted as JSON when it is
 * replaced, the postpone deadline is an atomic read without that lock, and the pending update sits
 * behind a one-permit semaphore that coroutines await. evaluate_install_gate turns the status, the
 * deadline, the dry-run flag, the probe's answer and the activity gate into a wait reason without
 * storing it, while postpone moves the deadline and also patches the stored reason. Each host hook
 * is checked for emptiness before use.
 */
#include "updater/manager.h"

#include <algorithm>
#include <exception>
#include <limits>

#include "logging.h"
#include "tarvex_api.h"

namespace tarvex::updater {

namespace {

// Maps each kind to the `reason` word of the JSON form; the final return is reached only for a
// value outside the enumerators.
std::string_view reason_word(InstallWaitReason::Kind k) {
  using K = InstallWaitReason::Kind;
  switch (k) {
    case K::Postponed: return "postponed";
    case K::HotsRunning: return "hots-running";
    case K::ScanActive: return "scan-active";
    case K::UploadsActive: return "uploads-active";
    case K::LiveMatchActive: return "live-match-active";
    case K::QuietPeriod: return "quiet-period";
    case K::DryRun: return "dry-run";
    case K::ReadyToInstall: return "ready-to-install";
  }
  return "ready-to-install";
}

std::string_view status_word(UpdatePhase::Kind k) {
  using K = UpdatePhase::Kind;
  switch (k) {
    case K::Idle: return "idle";
    case K::Checking: return "checking";
    case K::UpToDate: return "up-to-date";
    case K::Available: return "available";
    case K::Downloading: return "downloading";
    case K::Ready: return "ready";
    case K::Installing: return "installing";
    case K::Error: return "error";
  }
  return "idle";
}

// Clamps instead of wrapping: with a = max - 5 and b = 10 the test 10 > 5 holds and the result is
// max, so a huge postponement never lands in the past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The probe as a named function object: g++ 12 mishandles capturing lambdas
// handed into coroutines.
struct GameProbe {
  std::function<bool()> probe;
  bool operator()() const { return probe(); }
};

}  // namespace

json::Value to_json(const InstallWaitReason& reason) {
  json::Value v = json::Value::object();
  v.add("reason", std::string(reason_word(reason.kind)));
  if (reason.kind == InstallWaitReason::Kind::Postponed) v.add("until_ms", reason.until_ms);
  if (reason.kind == InstallWaitReason::Kind::QuietPeriod) v.add("remaining_secs", reason.remaining_secs);
  return v;
}

json::Value to_json(const UpdatePhase& phase) {
  using K = UpdatePhase::Kind;
  json::Value v = json::Value::object();
  v.add("status", std::string(status_word(phase.kind)));
  switch (phase.kind) {
    case K::Idle:
    case K::Checking: break;
    case K::UpToDate: v.add("current", phase.current); break;
    case K::Available:
      v.add("version", phase.version);
      v.add("url", phase.url);
      break;
    case K::Downloading:
    case K::Installing: v.add("version", phase.version); break;
    case K::Ready:
      v.add("version", phase.version);
      if (phase.waiting_on) v.add("waiting_on", to_json(*phase.waiting_on));
      break;
    case K::Error: v.add("message", phase.message); break;
  }
  return v;
}

// host_ is declared before clock_, so host_.clock already holds the moved-in value when clock_ is
// initialised.
UpdateManager::UpdateManager(Host host, CheckConfig check)
    : host_(std::move(host)), check_(std::move(check)), clock_(host_.clock ? host_.clock : rt::system_clock()) {}

void UpdateManager::emit(std::string_view event, const json::Value& payload) const {
  if (host_.emit) host_.emit(event, payload);
}

UpdatePhase UpdateManager::status() const {
  std::lock_guard lock(status_mutex_);
  return status_;
}

void UpdateManager::set_status(UpdatePhase phase) {
  // Serialised before the lock is taken and emitted after it is released, so neither the JSON work
  // nor the host's emit runs under status_mutex_.
  json::Value payload = to_json(phase);
  {
    std::lock_guard lock(status_mutex_);
    status_ = std::move(phase);
  }
  emit("update-status", payload);
}

UpdatePhase UpdateManager::evaluate_install_gate(bool game_running) const {
  UpdatePhase phase = status();
  if (!phase.is_ready()) return phase;
  const std::uint64_t until = postponed_until_ms.load();
  // The time is read before and after the dry-run hook, and a postponement counts only while both
  // readings are before the deadline: with until = 1000, now1 = 900 and now2 = 1001 it is skipped
  // and the game and activity checks decide.
  const std::uint64_t now1 = now_ms();
  const bool dry_run = host_.dry_run ? host_.dry_run() : tarvex_api::dry_run_enabled();
  const std::uint64_t now2 = now_ms();

  using K = InstallWaitReason::Kind;
  InstallWaitReason reason = InstallWaitReason::of(K::ReadyToInstall);
  // Precedence: dry run, then postponement, then the running game, then the activity gate;
  // ReadyToInstall remains when none applies.
  if (dry_run) {
    reason = InstallWaitReason::of(K::DryRun);
  } else if (now1 < until && now2 < until) {
    reason = InstallWaitReason::postponed(until);
  } else if (game_running) {
    reason = InstallWaitReason::of(K::HotsRunning);
  } else if (host_.activity_gate) {
    // An empty answer from the gate leaves the update ready to install.
    if (auto gate = host_.activity_gate(INSTALL_QUIET_PERIOD, now2)) {
      switch (gate->kind) {
        case ActivityGate::Kind::ScanActive: reason = InstallWaitReason::of(K::ScanActive); break;
        case ActivityGate::Kind::UploadsActive: reason = InstallWaitReason::of(K::UploadsActive); break;
        case ActivityGate::Kind::LiveMatchActive: reason = InstallWaitReason::of(K::LiveMatchActive); break;
        case ActivityGate::Kind::QuietPeriod: reason = InstallWaitReason::quiet_period(gate->remaining_secs); break;
      }
    }
  }
  return UpdatePhase::ready(phase.version, reason);
}

bool UpdateManager::install_due() const {
  if (!status().is_ready()) return false;
  // Only the deadline is checked, not the game or activity; a deadline of 0 makes any ready update
  // due.
  return now_ms() >= postponed_until_ms.load();
}

std::uint64_t UpdateManager::postpone(std::uint32_t hours) {
  // Example: hours = 0 gives 1 and 500 gives 168; at now = 1,000 with 24 hours the deadline is
  // 1,000 + 86,400,000 = 86,401,000.
  const std::uint64_t h = hours == 0 ? 1 : std::min(hours, MAX_POSTPONE_HOURS);
  const std::uint64_t until = saturating_add(now_ms(), h * MS_PER_HOUR);
  postponed_until_ms.exchange(until);
  emit("update-postponed", json::Value(until));

  std::optional<UpdatePhase> changed;
  {
    std::lock_guard lock(status_mutex_);
    auto wanted = InstallWaitReason::postponed(until);
    // update-postponed went out unconditionally above; update-status follows only when a ready
    // status actually gets a different wait reason.
    if (status_.is_ready() && status_.waiting_on != wanted) {
      status_.waiting_on = wanted;
      changed = status_;
    }
  }
  if (changed) emit("update-status", to_json(*changed));
  return until;
}

rt::Task<bool> UpdateManager::probe_game_running() const {
  if (!host_.game_running) co_return false;
  try {
    // An exception from the probe or the pool lands in the handlers below, which log it and report
    // the game as not running.
    auto job = rt::run_blocking(blocking_executor(), GameProbe{host_.game_running});
    co_return co_await std::move(job);
  } catch (const std::exception& e) {
    TLOG_DEBUG("updater", "Game probe failed: {}", e.what());
  } catch (...) {
    TLOG_DEBUG("updater", "Game probe failed");
  }
  co_return false;
}

rt::Task<std::optional<PendingUpdate>> UpdateManager::take_pending() {
  auto job = pending_lock_.acquire();
  auto permit = co_await std::move(job);
  // Moving out of an optional leaves it engaged with a moved-from value, so reset empties the
  // slot; the permit is held until the coroutine returns.
  std::optional<PendingUpdate> taken = std::move(pending_);
  pending_.reset();
  co_return taken;
}

rt::Task<void> UpdateManager::put_pending(PendingUpdate update) {
  auto job = pending_lock_.acquire();
  auto permit = co_await std::move(job);
  pending_ = std::move(update);
}

rt::Task<bool> UpdateManager::has_pending() const {
  auto job = pending_lock_.acquire();
  auto permit = co_await std::move(job);
  co_return pending_.has_value();
}

}  // namespace tarvex::updater
