/*
 * Builds the shared application state from the start-up step's parts and runs its multi-step
 * operations: swapping scan cancellation, computing the install gate, storing the account limit
 * and ending a live lobby. Each operation touches its fields one at a time through their own locks
 * or atomics. ScanActivityGuard pairs the active-scan counter with activity stamps for the
 * lifetime of one batch.
 */
#include "state.h"

namespace tarvex {

std::shared_ptr<AppState> AppState::create(Parts parts) { return std::make_shared<AppState>(std::move(parts)); }

AppState::AppState(Parts parts)
    : watcher(std::move(parts.watcher)),
      pipeline(std::move(parts.pipeline)),
      upload_queue(std::move(parts.upload_queue)),
      activity(std::move(parts.activity)),
      pending_jobs_(std::move(parts.pending_jobs)),
      pipeline_idle_(std::move(parts.pipeline_idle)),
      clock_(parts.clock ? std::move(parts.clock) : rt::system_clock()) {
  // Stamping at creation makes the quiet period count from start-up rather than from zero.
  activity.stamp(now_ms());
}

ScanCancel AppState::begin_scan() {
  ScanCancel fresh{rt::CancellationToken(), std::make_shared<BatchFlags>()};
  auto previous = scan_cancel.exchange(fresh);
  // Cancelled outside the lock: cancel callbacks may run arbitrary code.
  if (previous) previous->token.cancel();
  return fresh;
}

bool AppState::cancel_scan() {
  auto taken = scan_cancel.exchange(std::nullopt);
  // An already cancelled batch is still cleared but returns false.
  if (!taken || taken->token.is_cancelled()) return false;
  taken->token.cancel();
  return true;
}

std::optional<ActivityGate> AppState::activity_gate(std::chrono::nanoseconds quiet_period,
                                                    std::uint64_t now_ms) const {
  using Kind = ActivityGate::Kind;
  if (active_scans.load() != 0) return ActivityGate{Kind::ScanActive};
  if (pending_jobs_ && pending_jobs_() != 0) return ActivityGate{Kind::UploadsActive};
  if (pipeline_idle_ && !pipeline_idle_()) return ActivityGate{Kind::UploadsActive};
  if (!live_replays_in_flight.with([](const auto& s) { return s.empty(); })) return ActivityGate{Kind::UploadsActive};

  std::uint64_t lobby = last_lobby_activity_ms.load();
  if (lobby != 0) {
    // A clock that went backwards gives zero elapsed time, which counts as a live match.
    std::uint64_t elapsed = now_ms > lobby ? now_ms - lobby : 0;
    if (elapsed < LIVE_MATCH_WINDOW_MS) return ActivityGate{Kind::LiveMatchActive};
  }

  auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(quiet_period).count();
  // A negative quiet period becomes zero, so any time since the last activity passes.
  std::uint64_t quiet_ms = quiet < 0 ? 0 : static_cast<std::uint64_t>(quiet);
  std::uint64_t last = activity.get();
  std::uint64_t since = now_ms > last ? now_ms - last : 0;
  // Example: with a 60 s quiet period, 59,001 ms since activity leaves 999 ms, reported as 1 s;
  // 58,000 ms leaves 2,000 ms, reported as 2 s.
  if (since >= quiet_ms) return std::nullopt;
  std::uint64_t remaining = quiet_ms - since;
  // A started second counts as a whole one.
  return ActivityGate{Kind::QuietPeriod, remaining / 1000 + (remaining % 1000 != 0 ? 1 : 0)};
}

bool AppState::set_toon_limit(std::optional<OwnerToonLimit> limit) {
  return toon_limit_.with([&](std::optional<OwnerToonLimit>& stored) {
    if (stored == limit) return false;
    stored = std::move(limit);
    return true;
  });
}

void AppState::touch_lobby_activity() {
  std::uint64_t now = now_ms();
  last_lobby_activity_ms.store(now);
  activity.stamp(now);
}

std::optional<ActiveLobby> AppState::end_live_lobby(bool touch_activity) {
  // The exchange clears the time, so only the first of racing callers sees a nonzero value and
  // stamps.
  std::uint64_t previous = last_lobby_activity_ms.exchange(0);
  if (touch_activity && previous != 0) activity.stamp(now_ms());
  return active_lobby.with([](std::optional<ActiveLobby>& lobby) -> std::optional<ActiveLobby> {
    if (!lobby || lobby->source != "live") return std::nullopt;
    lobby->source = "replay";
    return *lobby;
  });
}

void AppState::release_live_replay(const std::filesystem::path& path) {
  live_replays_in_flight.with([&](auto& s) { s.erase(path); });
}

void AppState::release_save_file(const std::filesystem::path& path) {
  save_files_in_flight.with([&](auto& s) { s.erase(path); });
}

ScanActivityGuard::ScanActivityGuard(std::shared_ptr<AppState> state) : state_(std::move(state)) {
  state_->active_scans.fetch_add(1);
  state_->activity.stamp(state_->now_ms());
}

ScanActivityGuard::~ScanActivityGuard() {
  // A moved-from guard has no state, so only the guard that still holds it subtracts, keeping the
  // counter balanced.
  if (!state_) return;
  state_->active_scans.fetch_sub(1);
  state_->activity.stamp(state_->now_ms());
}

}  // namespace tarvex
