// kvm_address_buckets: a token bucket for every remote address that asks.
//
// The server-wide connection bucket bounds how fast connections are admitted in total; taken
// alone it is shared by everyone, so one peer that connects and resets as fast as it can
// keeps every other one out. Each remote address therefore first takes from a bucket of its
// own, whose burst and rate are smaller than the server-wide ones: one address can never
// empty the server-wide bucket, nor take all it gets back, and what it leaves is there for
// the others.
//
// The table is outside input: a peer with many addresses must not grow it without bound. A
// bucket that has refilled to full is the same as no bucket, so such entries are dropped
// when the table is at its bound; a new address that still finds no room is refused, as an
// address whose bucket is empty would be (the server-wide bucket is empty then anyway: that
// many addresses took from it within the time one bucket takes to refill).
//
// Pure: time is the caller's millisecond tick. Not synchronized: the caller serializes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "kvm_protocol.h"

class TKvmAddressBuckets {
 public:
  // Buckets of `burst` tokens refilled at `rate` a second; at most `maxEntries` addresses.
  TKvmAddressBuckets(uint32_t burst, uint32_t rate, size_t maxEntries);

  // Takes one token from the bucket of `address` at `now` (a new address starts full).
  // False when that bucket is empty, or when the table is full of buckets still refilling.
  bool Take(const std::string& address, uint64_t now);

  // Addresses with a bucket that is not known to be full.
  size_t Count() const { return buckets_.size(); }

 private:
  // Drops every bucket that has refilled to full by `now`.
  void DropFull(uint64_t now);

  const uint32_t burst_;
  const uint32_t rate_;
  const size_t maxEntries_;
  std::unordered_map<std::string, TKvmTokenBucket> buckets_;
};
