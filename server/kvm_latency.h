// kvm_latency: a histogram of millisecond latencies that any thread may feed without a lock.
//
// The server keeps one for the time from a frame's capture tick to the moment the 'B'
// message of a batch carrying that frame is queued to a connection
// (TKvmServer::QueueLatency), so that a benchmark or a diagnostic can read the median and
// the tail of that latency without a log line per batch and without touching the metrics
// file. A fixed histogram rather than a ring of samples: adding is one relaxed increment,
// nothing is ever dropped, and the percentiles cover the whole run however long it is.
//
// Samples are whole milliseconds, differences of the server's millisecond ticks, so each
// is within one millisecond of the true interval. Buckets 0 to KvmLatencyBuckets - 2 hold
// one millisecond each; the last one holds every sample from KvmLatencyBuckets - 1 ms up.
//
// Threading: Add, Snapshot and Reset may be called from any thread at any time. A snapshot
// taken while samples are added reads each bucket once: it may miss the newest samples but
// never counts one twice.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

// Buckets of the histogram, the overflow bucket included.
inline constexpr int32_t KvmLatencyBuckets = 256;

// The counts at one moment.
struct TKvmLatencySnapshot {
  std::array<uint64_t, KvmLatencyBuckets> Counts{};  // samples per millisecond bucket

  // Number of samples.
  uint64_t Total() const;
  // The nearest-rank percentile: the smallest bucket value v such that at least a share
  // `q` of the samples are at most v. `q` is clamped to [0, 1] (0 gives the smallest
  // sample). 0 when there is no sample; KvmLatencyBuckets - 1 when the rank falls in the
  // overflow bucket (the value is then a lower bound).
  uint32_t Percentile(double q) const;
};

class TKvmLatencyHistogram {
 public:
  // Counts one sample of `ms` milliseconds (clamped to the overflow bucket).
  void Add(uint64_t ms);
  // Counts the interval from tick `from` to tick `to`; 0 when `to` is before `from`.
  void AddInterval(uint64_t from, uint64_t to) { Add(to > from ? to - from : 0); }
  // A copy of the counts.
  TKvmLatencySnapshot Snapshot() const;
  // Drops every sample.
  void Reset();

 private:
  std::array<std::atomic<uint64_t>, KvmLatencyBuckets> counts_{};
};
