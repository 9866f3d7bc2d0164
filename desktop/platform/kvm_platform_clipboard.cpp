#include "kvm_platform_clipboard.h"

TKvmMemHandle TKvmClipBlockStore::Alloc(uint64_t bytes, bool system, uint8_t fill) {
  if (bytes > KvmClipBlockStoreMax) return 0;
  TKvmMemHandle handle = next_++;
  Block& b = blocks_[handle];
  b.Bytes.assign(size_t(bytes), fill);
  b.System = system;
  return handle;
}

TKvmMemHandle TKvmClipBlockStore::AllocCopy(const std::string& bytes, bool system) {
  TKvmMemHandle handle = Alloc(0, system);
  if (handle) blocks_[handle].Bytes.assign(bytes.begin(), bytes.end());
  return handle;
}

uint64_t TKvmClipBlockStore::Size(TKvmMemHandle block) const {
  auto it = blocks_.find(block);
  return it == blocks_.end() ? 0 : it->second.Bytes.size();
}

const std::vector<uint8_t>* TKvmClipBlockStore::Bytes(TKvmMemHandle block) const {
  auto it = blocks_.find(block);
  return it == blocks_.end() ? nullptr : &it->second.Bytes;
}

void* TKvmClipBlockStore::Lock(TKvmMemHandle block) {
  auto it = blocks_.find(block);
  if (it == blocks_.end() || it->second.Bytes.empty()) return nullptr;
  ++it->second.Locks;
  return it->second.Bytes.data();
}

bool TKvmClipBlockStore::Unlock(TKvmMemHandle block) {
  auto it = blocks_.find(block);
  if (it == blocks_.end() || it->second.Locks == 0) return false;
  --it->second.Locks;
  return true;
}

bool TKvmClipBlockStore::FreeOwned(TKvmMemHandle block) {
  auto it = blocks_.find(block);
  if (it == blocks_.end() || it->second.System) return false;
  blocks_.erase(it);
  return true;
}

bool TKvmClipBlockStore::GiveToSystem(TKvmMemHandle block) {
  auto it = blocks_.find(block);
  if (it == blocks_.end() || it->second.System) return false;
  it->second.System = true;
  return true;
}

void TKvmClipBlockStore::FreeSystem(TKvmMemHandle block) {
  auto it = blocks_.find(block);
  if (it != blocks_.end() && it->second.System) blocks_.erase(it);
}

bool TKvmClipBlockStore::IsSystem(TKvmMemHandle block) const {
  auto it = blocks_.find(block);
  return it != blocks_.end() && it->second.System;
}

size_t TKvmClipBlockStore::CallerBlocks() const {
  size_t n = 0;
  for (const auto& [handle, b] : blocks_) n += b.System ? 0 : 1;
  return n;
}

size_t TKvmClipBlockStore::Locks() const {
  size_t n = 0;
  for (const auto& [handle, b] : blocks_) n += size_t(b.Locks);
  return n;
}
