/*
 * Implements a token bucket in which refill turns the whole periods elapsed since last_ into
 * permits, capped at burst. Both public calls take the mutex and refill against the injected clock
 * before they look at permits_.
 */
#include "platform/rate_limiter.h"

namespace tarvex::platform {

RateLimiter::RateLimiter(std::uint32_t burst, Clock::duration period, NowFn now)
    : burst_(burst), period_(period), now_(std::move(now)), permits_(burst), last_(now_()) {}

void RateLimiter::refill(Clock::time_point now) {
  if (now <= last_) return;
  // A full bucket gains nothing from waiting, so last_ simply follows the clock.
  if (permits_ >= burst_) {
    last_ = now;
    return;
  }
  // For example, with a period of 1200 ms and 3000 ms elapsed, steps is 2. With room for 5,
  // permits grow by 2 and last_ moves 2400 ms, leaving 600 ms served.
  auto steps = (now - last_) / period_;
  if (steps <= 0) return;
  auto room = static_cast<decltype(steps)>(burst_ - permits_);
  if (steps >= room) {
    permits_ = burst_;
    last_ = now;
  } else {
    permits_ += static_cast<std::uint32_t>(steps);
    // Keep the part of a period already served towards the next permit.
    last_ += steps * period_;
  }
}

RateLimiter::Clock::duration RateLimiter::try_acquire() {
  std::lock_guard lock(mutex_);
  auto now = now_();
  refill(now);
  if (permits_ > 0) {
    if (permits_ == burst_) last_ = now;  // a full bucket starts its period now
    --permits_;
    return Clock::duration::zero();
  }
  // Empty bucket: the wait is the rest of the current period. For example, last_ 500 ms ago with a
  // 1200 ms period gives 700 ms.
  return last_ + period_ - now;
}

std::uint32_t RateLimiter::available() {
  std::lock_guard lock(mutex_);
  refill(now_());
  return permits_;
}

}  // namespace tarvex::platform
