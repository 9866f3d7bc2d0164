#include "kvm_handshake_table.h"

#include <algorithm>

namespace {

// The share of the descriptor limit that connections in their handshake may hold.
constexpr uint64_t kDescriptorShare = 4;

}  // namespace

size_t KvmHandshakeBound(uint64_t descriptorLimit, size_t configured) {
  const size_t bound = std::max<size_t>(configured, 1);
  if (descriptorLimit == 0) return bound;
  return static_cast<size_t>(
      std::clamp<uint64_t>(descriptorLimit / kDescriptorShare, 1, static_cast<uint64_t>(bound)));
}

void TKvmHandshakeTable::SetLimits(size_t total, size_t perAddress) {
  total_ = std::max<size_t>(total, 1);
  perAddress_ = std::clamp<size_t>(perAddress, 1, total_);
}

std::vector<TKvmHandshakeTable::TDrop> TKvmHandshakeTable::Begin(uint64_t id,
                                                                 const std::string& address) {
  std::vector<TDrop> dropped;
  if (address_.count(id) != 0) return dropped;
  while (CountOf(address) >= perAddress_) dropped.push_back(TakeOldest(address));
  while (Count() >= total_) dropped.push_back(TakeOldest(Largest()));
  address_.emplace(id, address);
  byAddress_[address].insert(id);
  return dropped;
}

bool TKvmHandshakeTable::End(uint64_t id) {
  const auto it = address_.find(id);
  if (it == address_.end()) return false;
  const auto group = byAddress_.find(it->second);
  group->second.erase(id);
  if (group->second.empty()) byAddress_.erase(group);
  address_.erase(it);
  return true;
}

size_t TKvmHandshakeTable::CountOf(const std::string& address) const {
  const auto it = byAddress_.find(address);
  return it == byAddress_.end() ? 0 : it->second.size();
}

TKvmHandshakeTable::TDrop TKvmHandshakeTable::TakeOldest(const std::string& address) {
  TDrop drop{*byAddress_.at(address).begin(), address};  // copied: End may erase `address`
  End(drop.Id);
  return drop;
}

const std::string& TKvmHandshakeTable::Largest() const {
  auto best = byAddress_.begin();
  for (auto it = byAddress_.begin(); it != byAddress_.end(); ++it) {
    const size_t n = it->second.size(), bestN = best->second.size();
    if (n > bestN || (n == bestN && *it->second.begin() < *best->second.begin())) best = it;
  }
  return best->first;
}
