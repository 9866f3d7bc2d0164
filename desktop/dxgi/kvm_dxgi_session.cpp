#include "kvm_dxgi_session.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kvm_platform.h"

namespace {

// Stands in when no duplication service is installed: no desktop, no objects.
class NoDuplication final : public IKvmDuplicationApi {
 public:
  bool InputDesktopName(std::string*) override { return false; }
  bool ThreadDesktopName(std::string*) override { return false; }
  void VirtualScreen(int32_t* l, int32_t* t, int32_t* w, int32_t* h) override {
    *l = *t = *w = *h = 0;
  }
  bool EnumMonitors(const std::function<bool(uint64_t)>&) override { return false; }
  bool MonitorRect(uint64_t, TKvmDuplRect*) override { return false; }
  bool CursorInfo(bool*, int32_t*, int32_t*) override { return false; }
  int32_t CreateFactory(TKvmDuplHandle* f) override { return *f = 0, KvmDuplErrFail; }
  int32_t EnumAdapters(TKvmDuplHandle, uint32_t, TKvmDuplHandle* a) override {
    return *a = 0, KvmDuplErrNotFound;
  }
  int32_t EnumOutputs(TKvmDuplHandle, uint32_t, TKvmDuplHandle* o) override {
    return *o = 0, KvmDuplErrNotFound;
  }
  int32_t GetOutputDesc(TKvmDuplHandle, TKvmDuplOutputDesc*) override { return KvmDuplErrFail; }
  int32_t QueryOutputDuplication(TKvmDuplHandle) override { return KvmDuplErrFail; }
  int32_t CreateDevice(TKvmDuplHandle, TKvmDuplHandle* d, TKvmDuplHandle* c) override {
    return *d = *c = 0, KvmDuplErrFail;
  }
  int32_t CreateTexture(TKvmDuplHandle, const TKvmDuplTextureDesc&, TKvmDuplHandle* t) override {
    return *t = 0, KvmDuplErrFail;
  }
  int32_t DuplicateOutput(TKvmDuplHandle, TKvmDuplHandle, TKvmDuplHandle* d) override {
    return *d = 0, KvmDuplErrFail;
  }
  void GetDuplicationDesc(TKvmDuplHandle, TKvmDuplDesc* d) override { *d = TKvmDuplDesc{}; }
  int32_t AcquireNextFrame(TKvmDuplHandle, uint32_t, TKvmDuplFrameInfo*,
                           TKvmDuplHandle* r) override {
    return *r = 0, KvmDuplErrDeviceRemoved;
  }
  int32_t GetFrameDirtyRects(TKvmDuplHandle, uint32_t, TKvmDuplRect*, uint32_t* n) override {
    return *n = 0, KvmDuplErrInvalidCall;
  }
  int32_t GetFrameMoveRects(TKvmDuplHandle, uint32_t, TKvmDuplMoveRect*, uint32_t* n) override {
    return *n = 0, KvmDuplErrInvalidCall;
  }
  int32_t ReleaseFrame(TKvmDuplHandle) override { return KvmDuplErrInvalidCall; }
  int32_t QueryFrameTexture(TKvmDuplHandle, TKvmDuplHandle* t) override {
    return *t = 0, KvmDuplErrNoInterface;
  }
  void GetTextureDesc(TKvmDuplHandle, TKvmDuplTextureDesc* d) override {
    *d = TKvmDuplTextureDesc{};
  }
  void CopyResource(TKvmDuplHandle, TKvmDuplHandle, TKvmDuplHandle) override {}
  void CopySubresourceRegion(TKvmDuplHandle, TKvmDuplHandle, uint32_t, uint32_t, TKvmDuplHandle,
                             const TKvmDuplBox&) override {}
  int32_t Map(TKvmDuplHandle, TKvmDuplHandle, TKvmDuplMapped* m) override {
    return *m = TKvmDuplMapped{}, KvmDuplErrFail;
  }
  void Unmap(TKvmDuplHandle, TKvmDuplHandle) override {}
  void Release(TKvmDuplHandle) override {}
};

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

IKvmDuplicationApi& DxgiApi() {
  static NoDuplication none;
  IKvmDuplicationApi* api = KvmPlatform().Duplication;
  return api ? *api : none;
}

void WriteDxgiErrorHr(char* err, int32_t errLen, const char* text, int32_t hr) {
  if (!err || errLen <= 0) return;
  std::snprintf(err, size_t(errLen), "%s (0x%08lx)", text,
                static_cast<unsigned long>(static_cast<uint32_t>(hr)));
}

void WriteDxgiError(char* err, int32_t errLen, const char* text) {
  WriteDxgiErrorHr(err, errLen, text, 0);
}

bool DxgiSwitchOn(const char* name) {
  const char* value = std::getenv(name);
  return value && value[0] == '1' && value[1] == '\0';
}

bool IsInteractiveDesktop() {
  IKvmDuplicationApi& api = DxgiApi();
  std::string input, thread;
  if (!api.InputDesktopName(&input) || !api.ThreadDesktopName(&thread)) return false;
  return EqualsIgnoringCase(input, thread) && !EqualsIgnoringCase(input, "Winlogon");
}

void DestroyDxgiSession(DxgiSession* s) {
  if (!s) return;
  // Children in order, then the duplication objects, newest first; the buffers go with the
  // record.
  for (DxgiSession* child : s->Children) DestroyDxgiSession(child);
  s->Children.clear();
  IKvmDuplicationApi& api = DxgiApi();
  api.Release(s->Staging);
  api.Release(s->Duplication);
  api.Release(s->Context);
  api.Release(s->Device);
  delete s;
}
