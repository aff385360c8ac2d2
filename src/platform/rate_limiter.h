#pragma once
// A token-bucket rate limiter: up to `burst` permits at once, one permit
// restored every `period`. Thread-safe. It never sleeps itself: a caller
// that gets a wait back sleeps on its own (injectable) clock and asks again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>

namespace tarvex::platform {

class RateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using NowFn = std::function<Clock::time_point()>;

  RateLimiter(std::uint32_t burst, Clock::duration period, NowFn now = [] { return Clock::now(); });

  // Takes one permit when one is there and returns zero; otherwise takes
  // nothing and returns how long until the next permit.
  Clock::duration try_acquire();
  std::uint32_t available();

 private:
  void refill(Clock::time_point now);

  std::mutex mutex_;
  const std::uint32_t burst_;
  const Clock::duration period_;
  NowFn now_;
  std::uint32_t permits_;
  Clock::time_point last_;
};

// The upload limiter of the start-up step: 50 a minute with a burst of 50.
inline constexpr std::uint32_t DEFAULT_UPLOAD_RATE_PER_MINUTE = 50;
inline constexpr std::chrono::milliseconds UPLOAD_PERMIT_PERIOD{1200};

}  // namespace tarvex::platform
