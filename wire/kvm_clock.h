// kvm_clock: the monotonic millisecond clock that time-dependent units are given.
//
// Throttles, pacing, time-outs and idle rules read the time through an IKvmClock they are
// handed (the server, its workers, the metrics) or through the platform layer's (the desktop
// back-end, kvm_platform.h), so that tests drive them with a clock of their own.
#pragma once

#include <cstdint>

// The monotonic millisecond tick, injected so that throttles and pacing can be tested.
class IKvmClock {
 public:
  virtual ~IKvmClock() = default;
  // Milliseconds since an arbitrary start; never decreases. Any thread.
  virtual uint64_t NowMs() = 0;
};

// The real monotonic clock (kvm_base's KvmTickMs). Any thread; lives as long as the process.
IKvmClock& KvmSystemClock();
