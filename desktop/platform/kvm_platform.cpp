#include "kvm_platform.h"

namespace {

TKvmPlatform MakeDefault() {
  TKvmPlatform p;
  p.Clock = &KvmSystemClock();
  return p;
}

}  // namespace

TKvmPlatform& KvmPlatform() {
  static TKvmPlatform platform = MakeDefault();
  return platform;
}

TKvmPlatformScope::TKvmPlatformScope(const TKvmPlatform& platform) : saved_(KvmPlatform()) {
  KvmPlatform() = platform;
  if (!KvmPlatform().Clock) KvmPlatform().Clock = &KvmSystemClock();
}

TKvmPlatformScope::~TKvmPlatformScope() { KvmPlatform() = saved_; }
