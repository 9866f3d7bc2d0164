#include "kvm_address_buckets.h"

TKvmAddressBuckets::TKvmAddressBuckets(uint32_t burst, uint32_t rate, size_t maxEntries)
    : burst_(burst), rate_(rate), maxEntries_(maxEntries) {}

bool TKvmAddressBuckets::Take(const std::string& address, uint64_t now) {
  auto it = buckets_.find(address);
  if (it == buckets_.end()) {
    if (buckets_.size() >= maxEntries_) DropFull(now);
    if (buckets_.size() >= maxEntries_) return false;
    it = buckets_.emplace(address, TKvmTokenBucket{}).first;
    BucketInit(it->second, burst_, rate_, now);
  }
  return BucketTake(it->second, 1, now);
}

void TKvmAddressBuckets::DropFull(uint64_t now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    TKvmTokenBucket refilled = it->second;
    BucketTake(refilled, 0, now);
    if (refilled.Tokens >= refilled.Capacity)
      it = buckets_.erase(it);
    else
      ++it;
  }
}
