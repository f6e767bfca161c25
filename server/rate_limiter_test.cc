/*
 * Each test passes explicit time points, so refills are exact numbers and no test waits on the
 * real clock.
 */
#include "server/rate_limiter.h"

#include <gtest/gtest.h>

namespace lanzhou::server {
namespace {

using std::chrono::seconds;

TEST(RateLimiterTest, ABurstOfFailuresLimitsUntilTheBucketRefills) {
  // Three failures at t0 empty the bucket. At 6 per minute a token takes 10 s, so at 9 s the
  // bucket holds 0.9 and the key is limited, and at 11 s it holds 1.1 and the key is allowed.
  RateLimiter limiter(3, 6);  // one token back every 10 s
  const auto t0 = RateLimiter::Clock::now();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(limiter.Allowed("1.2.3.4", t0));
    limiter.Failed("1.2.3.4", t0);
  }
  EXPECT_FALSE(limiter.Allowed("1.2.3.4", t0));
  EXPECT_TRUE(limiter.Allowed("5.6.7.8", t0)) << "keys are separate";
  EXPECT_FALSE(limiter.Allowed("1.2.3.4", t0 + seconds(9)));
  EXPECT_TRUE(limiter.Allowed("1.2.3.4", t0 + seconds(11)));
}

TEST(RateLimiterTest, OnePressPerCooldownIsNeverLimitedByTheDefaults) {
  RateLimiter per_identity(10, 6);
  auto t = RateLimiter::Clock::now();
  // 120 s at 6 per minute regains 12 tokens, more than the one spent, so every press finds the
  // bucket back at its cap of 10.
  for (int press = 0; press < 100; ++press, t += seconds(120)) {
    ASSERT_TRUE(per_identity.Allowed("id", t)) << press;
    per_identity.Failed("id", t);
  }
}

TEST(RateLimiterTest, PruneForgetsFullBucketsAndZeroBurstTurnsTheLimitOff) {
  RateLimiter limiter(2, 60);
  const auto t0 = RateLimiter::Clock::now();
  limiter.Failed("a", t0);
  limiter.Failed("a", t0);
  limiter.Prune(t0 + seconds(5));
  EXPECT_TRUE(limiter.Allowed("a", t0 + seconds(5)));
  RateLimiter off(0, 0);
  for (int i = 0; i < 10; ++i) off.Failed("x", t0);
  EXPECT_TRUE(off.Allowed("x", t0));
}

}  // namespace
}  // namespace lanzhou::server
