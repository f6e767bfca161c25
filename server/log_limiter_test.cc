#include "server/log_limiter.h"

#include <gtest/gtest.h>

namespace lanzhou::server {
namespace {

using std::chrono::milliseconds;

// Every line is either written or counted, and every count is reported exactly once: with
// the next written line of its kind, or by TakeDropped.
TEST(LogLimiterTest, LinesOverTheLimitAreCountedAndReportedOnce) {
  LogLimiter limiter(3, 2);  // a line back every 500 ms
  const auto t0 = LogLimiter::Clock::now();
  std::uint64_t dropped = 99;
  int written = 0;
  for (int i = 0; i < 10; ++i) written += limiter.Admit("wrong integer", t0, &dropped);
  EXPECT_EQ(written, 3);
  EXPECT_EQ(dropped, 0u);
  EXPECT_TRUE(limiter.Admit("unknown session", t0, &dropped)) << "kinds are separate";

  EXPECT_FALSE(limiter.Admit("wrong integer", t0 + milliseconds(400), &dropped));
  ASSERT_TRUE(limiter.Admit("wrong integer", t0 + milliseconds(600), &dropped));
  EXPECT_EQ(dropped, 8u) << "the next written line carries the count";
  EXPECT_FALSE(limiter.Admit("wrong integer", t0 + milliseconds(700), &dropped));
  const auto pending = limiter.TakeDropped();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].first, "wrong integer");
  EXPECT_EQ(pending[0].second, 1u);
  EXPECT_TRUE(limiter.TakeDropped().empty());
  ASSERT_TRUE(limiter.Admit("wrong integer", t0 + milliseconds(2000), &dropped));
  EXPECT_EQ(dropped, 0u) << "a reported count is not carried again";
  EXPECT_EQ(LogLimiter::DroppedText(8), "(8 similar lines dropped)");
}

}  // namespace
}  // namespace lanzhou::server
