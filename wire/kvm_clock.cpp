#include "kvm_clock.h"

#include "kvm_base.h"

namespace {

class SystemClock final : public IKvmClock {
 public:
  uint64_t NowMs() override { return KvmTickMs(); }
};

}  // namespace

IKvmClock& KvmSystemClock() {
  static SystemClock clock;
  return clock;
}
