// kvm_handshake_table: which connection still in its handshake gives way to a new one.
//
// A connection holds a descriptor from accept until its upgrade is answered; a TLS viewer
// needs a round trip or two before its upgrade request even arrives. The transport bounds
// these connections, and at the bound one of them must go. Dropping the oldest, whoever it
// belongs to, lets one peer that opens empty connections fast enough push every honest one
// out before it completes. So the connections are counted per remote address and the bound
// is shared between addresses:
// - one address holds at most `perAddress` of them: its next one drops its own oldest;
// - at the total bound, the address that holds the most (the oldest such connection among
//   equals) gives up its oldest.
// A peer flooding from one address then only ever displaces its own connections, while
// anyone else's stay until they finish.
//
// Pure bookkeeping: connection ids grow with age (the transport never reuses one), and an
// address is an opaque text. Not synchronized: the caller serializes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// The bound in all for a process that may hold `descriptorLimit` descriptors (0: no limit
// known): a quarter of them, so that slow connections can never take the descriptors that
// viewers, the desktop and the listener need; at most `configured`, at least 1. 64
// descriptors give 16, 1024 give the configured bound (64).
size_t KvmHandshakeBound(uint64_t descriptorLimit, size_t configured);

class TKvmHandshakeTable {
 public:
  // The bounds (each at least 1; perAddress at most total). May change between calls: the
  // next Begin brings the table down to them.
  void SetLimits(size_t total, size_t perAddress);
  size_t Limit() const { return total_; }
  size_t PerAddressLimit() const { return perAddress_; }

  // A connection taken out to make room, which the caller drops.
  struct TDrop {
    uint64_t Id = 0;
    std::string Address;
  };
  // Records connection `id` (newer than any recorded) from `address`, after taking out the
  // connections that must give way to it, oldest first. An id already recorded changes
  // nothing and drops nothing.
  std::vector<TDrop> Begin(uint64_t id, const std::string& address);
  // The handshake of `id` is over; false when it was not recorded (ended, or dropped).
  bool End(uint64_t id);

  size_t Count() const { return address_.size(); }
  size_t CountOf(const std::string& address) const;

 private:
  // Takes out the oldest connection of `address` (which holds at least one).
  TDrop TakeOldest(const std::string& address);
  // The address holding the most connections; among equals, the one with the oldest.
  const std::string& Largest() const;

  size_t total_ = 64;
  size_t perAddress_ = 64;
  std::map<uint64_t, std::string> address_;             // id -> address, oldest first
  std::map<std::string, std::set<uint64_t>> byAddress_;  // address -> its ids, oldest first
};
