#include "kvm_latency.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace {

TKvmLatencySnapshot Of(std::initializer_list<uint64_t> samples) {
  TKvmLatencyHistogram h;
  for (const uint64_t ms : samples) h.Add(ms);
  return h.Snapshot();
}

TEST(LatencyHistogram, NearestRankPercentiles) {
  // 100 samples: 1 ms x 50, 2 ms x 48, 9 ms, 40 ms.
  TKvmLatencyHistogram h;
  for (int i = 0; i < 50; ++i) h.Add(1);
  for (int i = 0; i < 48; ++i) h.Add(2);
  h.Add(9);
  h.Add(40);
  const TKvmLatencySnapshot s = h.Snapshot();
  ASSERT_EQ(s.Total(), 100u);
  const struct {
    double q;
    uint32_t ms;
  } cases[] = {{0.0, 1}, {0.5, 1}, {0.51, 2}, {0.98, 2}, {0.99, 9}, {0.995, 40}, {1.0, 40},
               {-3.0, 1}, {7.0, 40}, {std::nan(""), 1}};
  for (const auto& c : cases) EXPECT_EQ(s.Percentile(c.q), c.ms) << "q=" << c.q;
}

TEST(LatencyHistogram, EmptySingleAndOverflow) {
  EXPECT_EQ(Of({}).Percentile(0.5), 0u);
  EXPECT_EQ(Of({}).Total(), 0u);
  EXPECT_EQ(Of({17}).Percentile(0.01), 17u);
  EXPECT_EQ(Of({17}).Percentile(0.99), 17u);
  // Everything from the last bucket's value up lands in it and reads as a lower bound.
  const TKvmLatencySnapshot s = Of({KvmLatencyBuckets - 2, KvmLatencyBuckets - 1, 100000,
                                    ~uint64_t(0)});
  EXPECT_EQ(s.Counts[KvmLatencyBuckets - 2], 1u);
  EXPECT_EQ(s.Counts[KvmLatencyBuckets - 1], 3u);
  EXPECT_EQ(s.Percentile(0.25), uint32_t(KvmLatencyBuckets - 2));
  EXPECT_EQ(s.Percentile(1.0), uint32_t(KvmLatencyBuckets - 1));
}

TEST(LatencyHistogram, IntervalsAndReset) {
  TKvmLatencyHistogram h;
  h.AddInterval(1000, 1016);
  h.AddInterval(1000, 999);  // a tick before the capture counts as 0, not as a huge wrap
  TKvmLatencySnapshot s = h.Snapshot();
  EXPECT_EQ(s.Counts[16], 1u);
  EXPECT_EQ(s.Counts[0], 1u);
  EXPECT_EQ(s.Total(), 2u);
  h.Reset();
  EXPECT_EQ(h.Snapshot().Total(), 0u);
  h.Add(3);
  EXPECT_EQ(h.Snapshot().Percentile(0.5), 3u);
}

TEST(LatencyHistogram, ConcurrentAddsAreAllCounted) {
  TKvmLatencyHistogram h;
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&h, t] {
      for (int i = 0; i < kEach; ++i) h.Add(uint64_t(t * 10 + i % 3));
    });
  }
  // A reader meanwhile sees a count that only grows.
  uint64_t last = 0;
  for (int i = 0; i < 100; ++i) {
    const uint64_t now = h.Snapshot().Total();
    EXPECT_GE(now, last);
    last = now;
  }
  for (auto& t : threads) t.join();
  const TKvmLatencySnapshot s = h.Snapshot();
  EXPECT_EQ(s.Total(), uint64_t(kThreads) * kEach);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(s.Counts[t * 10] + s.Counts[t * 10 + 1] + s.Counts[t * 10 + 2], uint64_t(kEach));
  }
}

}  // namespace
