#include "kvm_log_limiter.h"

#include <algorithm>

TKvmLogLimiter::TKvmLogLimiter(uint32_t burst, uint64_t periodMs)
    : burst_(std::max<uint32_t>(burst, 1)), periodMs_(std::max<uint64_t>(periodMs, 1)) {}

TKvmLogLimiter::TVerdict TKvmLogLimiter::Take(uint64_t now) {
  if (started_ && now < start_) now = start_;
  TVerdict v;
  if (PeriodOver(now)) {
    v.LeftOut = leftOut_;
    leftOut_ = 0;
    started_ = true;
    start_ = now;
    shown_ = 0;
  }
  if (shown_ < burst_) {
    ++shown_;
    v.Show = true;
  } else {
    ++leftOut_;
  }
  return v;
}

uint64_t TKvmLogLimiter::Flush(uint64_t now) {
  if (leftOut_ == 0 || now < start_ || !PeriodOver(now)) return 0;
  const uint64_t n = leftOut_;
  leftOut_ = 0;
  return n;
}

std::optional<uint64_t> TKvmLogLimiter::FlushDue() const {
  if (leftOut_ == 0) return std::nullopt;
  return start_ + periodMs_;
}

uint64_t TKvmLogLimiter::Drain() {
  const uint64_t n = leftOut_;
  leftOut_ = 0;
  return n;
}
