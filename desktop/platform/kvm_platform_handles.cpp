#include "kvm_platform_handles.h"

#include <utility>

TKvmDuplHandleTable::TKvmDuplHandleTable(TKvmDuplHandle first) : next_(first) {}

TKvmDuplObject* TKvmDuplHandleTable::Find(TKvmDuplHandle handle, int kind) {
  auto it = objects_.find(handle);
  if (it == objects_.end() || it->second->Kind != kind) {
    ++misses_;
    return nullptr;
  }
  return it->second.get();
}

TKvmDuplHandle TKvmDuplHandleTable::Add(std::unique_ptr<TKvmDuplObject> object) {
  TKvmDuplHandle h = next_++;
  objects_[h] = std::move(object);
  return h;
}

std::unique_ptr<TKvmDuplObject> TKvmDuplHandleTable::Take(TKvmDuplHandle handle) {
  auto it = objects_.find(handle);
  if (it == objects_.end()) return nullptr;
  std::unique_ptr<TKvmDuplObject> object = std::move(it->second);
  objects_.erase(it);
  return object;
}

void TKvmDuplHandleTable::ForEach(int kind, const std::function<void(TKvmDuplObject&)>& each) {
  for (auto& [handle, object] : objects_)
    if (object->Kind == kind) each(*object);
}

int32_t TKvmDuplHandleTable::CreateDevice(
    TKvmDuplHandle adapter, TKvmDuplHandle* device, TKvmDuplHandle* context,
    const std::function<std::unique_ptr<TKvmDuplObject>()>& make) {
  *device = *context = 0;
  if (!Find(adapter, KvmDuplKindAdapter)) return KvmDuplErrInvalidArg;
  std::unique_ptr<TKvmDuplObject> d = make(), c = make();
  d->Kind = KvmDuplKindDevice;
  c->Kind = KvmDuplKindContext;
  *device = Add(std::move(d));
  *context = Add(std::move(c));
  return KvmDuplOk;
}
