#include "kvm_log_limiter.h"

#include <gtest/gtest.h>

namespace {

// Whether each line of a flood is shown, and what is reported as left out, tick by tick.
TEST(LogLimiter, FirstLinesOfEachPeriodShownThenTheCountOnce) {
  TKvmLogLimiter limiter(3, 10000);
  for (int i = 0; i < 3; ++i) {
    const TKvmLogLimiter::TVerdict v = limiter.Take(100 + i);
    EXPECT_TRUE(v.Show) << i;
    EXPECT_EQ(v.LeftOut, 0u) << i;
  }
  EXPECT_FALSE(limiter.FlushDue().has_value());
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(limiter.Take(200 + i).Show);
  // The period began with the first line: it ends 10 s later, not 10 s after the last.
  EXPECT_EQ(limiter.FlushDue(), std::optional<uint64_t>(10100));
  EXPECT_EQ(limiter.Flush(10099), 0u);
  // The next line after the period reports the count before it, and shows.
  const TKvmLogLimiter::TVerdict next = limiter.Take(10100);
  EXPECT_TRUE(next.Show);
  EXPECT_EQ(next.LeftOut, 1000u);
  EXPECT_EQ(limiter.Flush(50000), 0u);  // reported once
}

TEST(LogLimiter, AFlushAtThePeriodsEndReportsWhenNoLineFollows) {
  TKvmLogLimiter limiter(1, 10000);
  EXPECT_TRUE(limiter.Take(0).Show);
  EXPECT_FALSE(limiter.Take(1).Show);
  EXPECT_FALSE(limiter.Take(9999).Show);
  EXPECT_EQ(limiter.Flush(9999), 0u);
  EXPECT_EQ(limiter.Flush(10000), 2u);
  EXPECT_FALSE(limiter.FlushDue().has_value());
  const TKvmLogLimiter::TVerdict v = limiter.Take(10001);
  EXPECT_TRUE(v.Show);
  EXPECT_EQ(v.LeftOut, 0u);  // already reported by the flush
}

// However fast and long the flood, the lines printed stay at burst + 1 a period.
TEST(LogLimiter, LinesPrintedAreBoundedPerPeriodAndNoneIsLost) {
  TKvmLogLimiter limiter(5, 1000);
  uint64_t shown = 0, reported = 0, lines = 0;
  const uint64_t total = 60000;  // 20 lines a millisecond for 3 s
  for (uint64_t i = 0; i < total; ++i) {
    const TKvmLogLimiter::TVerdict v = limiter.Take(i / 20);
    lines += (v.Show ? 1 : 0) + (v.LeftOut > 0 ? 1 : 0);
    shown += v.Show ? 1 : 0;
    reported += v.LeftOut;
  }
  reported += limiter.Flush(3000);
  EXPECT_EQ(shown + reported, total);
  EXPECT_EQ(shown, 15u);
  EXPECT_LE(lines, 3u * 6);
}

// An owner that goes away takes every count still due, once, whether its period ended or not.
TEST(LogLimiter, DrainGivesTheCountStillDueOnce) {
  TKvmLogLimiter limiter(1, 1000);
  EXPECT_EQ(limiter.Drain(), 0u);
  EXPECT_TRUE(limiter.Take(0).Show);
  EXPECT_FALSE(limiter.Take(1).Show);
  EXPECT_FALSE(limiter.Take(2).Show);
  EXPECT_EQ(limiter.Drain(), 2u);
  EXPECT_EQ(limiter.Drain(), 0u);
  EXPECT_EQ(limiter.Flush(5000), 0u);
  EXPECT_FALSE(limiter.FlushDue().has_value());
  EXPECT_EQ(limiter.Take(5000).LeftOut, 0u);
}

TEST(LogLimiter, ATickThatGoesBackDoesNotOpenANewPeriod) {
  TKvmLogLimiter limiter(1, 1000);
  EXPECT_TRUE(limiter.Take(5000).Show);
  EXPECT_FALSE(limiter.Take(100).Show);
  EXPECT_EQ(limiter.Flush(100), 0u);
  EXPECT_TRUE(limiter.Take(6000).Show);
}

}  // namespace
