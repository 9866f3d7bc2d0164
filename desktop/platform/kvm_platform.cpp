#include "kvm_platform.h"

#include "kvm_base.h"

namespace {

class SystemClock final : public IKvmClock {
 public:
  uint64_t NowMs() override { return KvmTickMs(); }
};

TKvmPlatform MakeDefault() {
  TKvmPlatform p;
  p.Clock = &KvmSystemClock();
  return p;
}

}  // namespace

IKvmClock& KvmSystemClock() {
  static SystemClock clock;
  return clock;
}

TKvmPlatform& KvmPlatform() {
  static TKvmPlatform platform = MakeDefault();
  return platform;
}

TKvmPlatformScope::TKvmPlatformScope(const TKvmPlatform& platform) : saved_(KvmPlatform()) {
  KvmPlatform() = platform;
  if (!KvmPlatform().Clock) KvmPlatform().Clock = &KvmSystemClock();
}

TKvmPlatformScope::~TKvmPlatformScope() { KvmPlatform() = saved_; }
