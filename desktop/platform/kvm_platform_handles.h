// kvm_platform_handles: the handle table of an emulated duplication service.
//
// Where there is no DXGI (the simulated desktop, X11), a duplication service hands out
// numbered handles to objects of its own, each tagged with what it stands for (a factory, an
// adapter, a device, a texture, ...). The table owns those objects: a handle is valid from
// Add until Take, and a handle of the wrong kind is as unknown as one never issued.
//
//   TKvmDuplHandles<Object> handles(1);
//   TKvmDuplHandle h = handles.Add(std::make_unique<Object>());  // a factory
//   Object* f = handles.Find(h, KvmDuplKindFactory);
//
// Thread rules: none inside; the service guards its table with its own lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <type_traits>

#include "kvm_platform_duplication.h"

enum EKvmDuplKind : int {
  KvmDuplKindFactory,
  KvmDuplKindAdapter,
  KvmDuplKindOutput,
  KvmDuplKindDevice,
  KvmDuplKindContext,
  KvmDuplKindDuplication,
  KvmDuplKindResource,
  KvmDuplKindTexture,
};

// The part every object of an emulated service shares. A service's objects derive from it.
struct TKvmDuplObject {
  virtual ~TKvmDuplObject() = default;
  int Kind = KvmDuplKindFactory;
};

// The table itself, on the shared base; TKvmDuplHandles below gives it the service's type.
class TKvmDuplHandleTable {
 public:
  // Handles are numbered from `first` on, never reused.
  explicit TKvmDuplHandleTable(TKvmDuplHandle first);

  // The object of `handle` if it is of `kind`, else nullptr (counted in Misses()).
  TKvmDuplObject* Find(TKvmDuplHandle handle, int kind);
  TKvmDuplHandle Add(std::unique_ptr<TKvmDuplObject> object);
  // Removes `handle` and gives its object to the caller (nullptr if unknown), so that the
  // caller chooses where it is destroyed.
  std::unique_ptr<TKvmDuplObject> Take(TKvmDuplHandle handle);
  // Calls `each` for every object of `kind`, in handle order.
  void ForEach(int kind, const std::function<void(TKvmDuplObject&)>& each);
  // A device and its immediate context on `adapter`, made by `make` (a new object of the
  // service's type). Answers KvmDuplErrInvalidArg, with both handles 0, for an unknown adapter.
  int32_t CreateDevice(TKvmDuplHandle adapter, TKvmDuplHandle* device, TKvmDuplHandle* context,
                       const std::function<std::unique_ptr<TKvmDuplObject>()>& make);

  size_t Size() const { return objects_.size(); }
  uint64_t Misses() const { return misses_; }

 private:
  std::map<TKvmDuplHandle, std::unique_ptr<TKvmDuplObject>> objects_;
  TKvmDuplHandle next_;
  uint64_t misses_ = 0;
};

template <class TObject>
class TKvmDuplHandles {
 public:
  explicit TKvmDuplHandles(TKvmDuplHandle first) : table_(first) {}

  TObject* Find(TKvmDuplHandle handle, int kind) {
    static_assert(std::is_base_of_v<TKvmDuplObject, TObject>);
    return static_cast<TObject*>(table_.Find(handle, kind));
  }
  TKvmDuplHandle Add(std::unique_ptr<TObject> object) { return table_.Add(std::move(object)); }
  std::unique_ptr<TObject> Take(TKvmDuplHandle handle) {
    return std::unique_ptr<TObject>(static_cast<TObject*>(table_.Take(handle).release()));
  }
  template <class F>
  void ForEach(int kind, F&& each) {
    table_.ForEach(kind, [&each](TKvmDuplObject& o) { each(static_cast<TObject&>(o)); });
  }
  int32_t CreateDevice(TKvmDuplHandle adapter, TKvmDuplHandle* device, TKvmDuplHandle* context) {
    return table_.CreateDevice(adapter, device, context, [] { return std::make_unique<TObject>(); });
  }
  size_t Size() const { return table_.Size(); }
  uint64_t Misses() const { return table_.Misses(); }

 private:
  TKvmDuplHandleTable table_;
};
