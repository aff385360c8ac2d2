/*
 * Tests RateLimiter as a token bucket with a burst capacity and a refill period. Time is driven by
 * hand through the injected clock. try_acquire returns zero when it takes a permit, and otherwise
 * the wait until the next one.
 */
#include "platform/rate_limiter.h"

#include <gtest/gtest.h>

using tarvex::platform::RateLimiter;
using namespace std::chrono_literals;

namespace {

// The lambda captures this, so a ManualTime must outlive the limiter that uses it.
struct ManualTime {
  RateLimiter::Clock::time_point t{};
  RateLimiter::NowFn fn() {
    return [this] { return t; };
  }
};

}  // namespace

TEST(RateLimiter, BurstThenOnePermitPerPeriod) {
  ManualTime time;
  RateLimiter limiter(3, 1200ms, time.fn());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(limiter.try_acquire(), 0ms) << i;
  // With the burst spent, the wait is one full period.
  EXPECT_EQ(limiter.try_acquire(), 1200ms);
  time.t += 1000ms;
  // 1000ms of the 1200ms period have passed, so 200ms remain.
  EXPECT_EQ(limiter.try_acquire(), 200ms);
  time.t += 200ms;
  EXPECT_EQ(limiter.try_acquire(), 0ms);
  EXPECT_EQ(limiter.try_acquire(), 1200ms);
}

TEST(RateLimiter, PartialPeriodsCountAndTheBucketNeverOverfills) {
  ManualTime time;
  RateLimiter limiter(2, 1200ms, time.fn());
  limiter.try_acquire();
  limiter.try_acquire();
  time.t += 1800ms;  // one permit and half of the next
  EXPECT_EQ(limiter.available(), 1u);
  EXPECT_EQ(limiter.try_acquire(), 0ms);
  // The leftover 600ms toward the next permit is kept, so only the other 600ms are awaited.
  EXPECT_EQ(limiter.try_acquire(), 600ms);
  time.t += 1h;
  // An hour would refill many permits, but the count stops at the capacity of 2.
  EXPECT_EQ(limiter.available(), 2u);
}
