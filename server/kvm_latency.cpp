#include "kvm_latency.h"

#include <algorithm>
#include <cmath>

uint64_t TKvmLatencySnapshot::Total() const {
  uint64_t total = 0;
  for (const uint64_t n : Counts) total += n;
  return total;
}

uint32_t TKvmLatencySnapshot::Percentile(double q) const {
  const uint64_t total = Total();
  if (total == 0) return 0;
  q = std::clamp(q, 0.0, 1.0);  // a NaN stays NaN here and ranks as the first sample
  // Rank of the sample wanted, 1-based: ceil(q x total), at least 1.
  const double exact = std::ceil(q * static_cast<double>(total));
  const uint64_t rank =
      exact >= 1.0 ? std::min<uint64_t>(static_cast<uint64_t>(exact), total) : 1;
  uint64_t seen = 0;
  for (int32_t b = 0; b < KvmLatencyBuckets; ++b) {
    seen += Counts[b];
    if (seen >= rank) return static_cast<uint32_t>(b);
  }
  return KvmLatencyBuckets - 1;
}

void TKvmLatencyHistogram::Add(uint64_t ms) {
  const uint64_t bucket = std::min<uint64_t>(ms, KvmLatencyBuckets - 1);
  counts_[bucket].fetch_add(1, std::memory_order_relaxed);
}

TKvmLatencySnapshot TKvmLatencyHistogram::Snapshot() const {
  TKvmLatencySnapshot s;
  for (int32_t b = 0; b < KvmLatencyBuckets; ++b) {
    s.Counts[b] = counts_[b].load(std::memory_order_relaxed);
  }
  return s;
}

void TKvmLatencyHistogram::Reset() {
  for (auto& n : counts_) n.store(0, std::memory_order_relaxed);
}
