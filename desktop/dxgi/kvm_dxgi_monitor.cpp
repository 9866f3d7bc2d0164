#include "kvm_dxgi_monitor.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "kvm_dxgi_convert.h"
#include "kvm_dxgi_desktop.h"
#include "kvm_platform.h"

namespace {

struct SessionDeleter {
  void operator()(DxgiSession* s) const { DestroyDxgiSession(s); }
};
using SessionPtr = std::unique_ptr<DxgiSession, SessionDeleter>;

// A factory, adapter or output, released when it goes out of scope.
struct HandleGuard {
  IKvmDuplicationApi& api;
  TKvmDuplHandle h = 0;
  ~HandleGuard() { api.Release(h); }
};

// The frame acquired by one capture and what was taken from it; given back on every path.
struct FrameHold {
  IKvmDuplicationApi& api;
  DxgiSession& s;
  TKvmDuplHandle resource = 0;  // the desktop image
  TKvmDuplHandle texture = 0;   // its texture
  bool held = false;            // the frame is acquired
  bool mapped = false;          // the staging texture is mapped

  void Release() {
    if (mapped) api.Unmap(s.Context, s.Staging);
    mapped = false;
    api.Release(texture);
    api.Release(resource);
    texture = resource = 0;
    if (held) api.ReleaseFrame(s.Duplication);
    held = false;
  }
  ~FrameHold() { Release(); }
};

// Reads the frame's move and dirty rectangles into ChangedRects (move destinations first).
// False, leaving ChangedRects empty, when they cannot be used for a partial copy: a failed
// or oversized read, a size that is not a whole number of entries, no rectangle at all, or
// one that is empty or reaches outside the W x H image.
bool CollectChangedRects(IKvmDuplicationApi& api, DxgiSession& s, uint32_t metadata) {
  const int64_t w = s.DuplDesc.Width, h = s.DuplDesc.Height;
  s.DirtyRects.resize(metadata / sizeof(TKvmDuplRect) + 1);
  s.MoveRects.resize(metadata / sizeof(TKvmDuplMoveRect) + 1);
  const uint32_t dirtyBytes = uint32_t(s.DirtyRects.size() * sizeof(TKvmDuplRect));
  const uint32_t moveBytes = uint32_t(s.MoveRects.size() * sizeof(TKvmDuplMoveRect));
  uint32_t need = 0;
  int32_t hr = api.GetFrameDirtyRects(s.Duplication, dirtyBytes, s.DirtyRects.data(), &need);
  if (KvmDuplFailed(hr) || need > dirtyBytes || need % sizeof(TKvmDuplRect) != 0) return false;
  s.DirtyRects.resize(need / sizeof(TKvmDuplRect));
  hr = api.GetFrameMoveRects(s.Duplication, moveBytes, s.MoveRects.data(), &need);
  if (KvmDuplFailed(hr) || need > moveBytes || need % sizeof(TKvmDuplMoveRect) != 0) return false;
  s.MoveRects.resize(need / sizeof(TKvmDuplMoveRect));
  if (s.DirtyRects.empty() && s.MoveRects.empty()) return false;
  for (const auto& r : s.DirtyRects)
    if (!DxgiRectInside(r, w, h)) return false;
  for (const auto& m : s.MoveRects)
    if (!DxgiRectInside(m.Destination, w, h)) return false;
  // The acquired image already holds the moved content: only the destinations are copied.
  for (const auto& m : s.MoveRects) s.ChangedRects.push_back(m.Destination);
  s.ChangedRects.insert(s.ChangedRects.end(), s.DirtyRects.begin(), s.DirtyRects.end());
  return true;
}

// Copies the acquired image into Staging (only the changed rectangles when they are known
// and the cache holds the previous image) and from there into BgraCache.
// Returns 1, or -1 (with a text for a failed map).
int32_t CopyNewImage(IKvmDuplicationApi& api, DxgiSession& s, FrameHold& hold, uint32_t metadata,
                     char* err, int32_t errLen) {
  // The texture behind the desktop resource.
  if (KvmDuplFailed(api.QueryFrameTexture(hold.resource, &hold.texture)) || !hold.texture)
    return -1;
  TKvmDuplTextureDesc desc;
  api.GetTextureDesc(hold.texture, &desc);
  if (!DxgiSizeOk(desc.Width, desc.Height) || desc.Format != KvmDuplFormatBgra8) return -1;

  // A desktop of another size: a staging texture to match, and nothing cached is valid.
  if (desc.Width != s.DuplDesc.Width || desc.Height != s.DuplDesc.Height) {
    TKvmDuplTextureDesc staging = desc;
    staging.Usage = KvmDuplUsageStaging;
    staging.BindFlags = 0;
    staging.CpuAccessFlags = KvmDuplCpuAccessRead;
    staging.MiscFlags = 0;
    TKvmDuplHandle fresh = 0;
    if (KvmDuplFailed(api.CreateTexture(s.Device, staging, &fresh)) || !fresh) return -1;
    api.Release(s.Staging);
    s.Staging = fresh;
    s.BgraValid = s.RgbValid = false;
    s.DuplDesc.Width = desc.Width;
    s.DuplDesc.Height = desc.Height;
  }
  const uint32_t w = s.DuplDesc.Width, h = s.DuplDesc.Height;

  // GPU to staging: the changed rectangles, or the whole image.
  s.ChangedRects.clear();
  bool byRects = s.BgraValid && metadata >= 1 && metadata <= KvmDxgiMaxMetadata &&
                 CollectChangedRects(api, s, metadata);
  if (byRects) {
    for (const auto& r : s.ChangedRects) {
      TKvmDuplBox box{uint32_t(r.Left), uint32_t(r.Top), 0, uint32_t(r.Right),
                      uint32_t(r.Bottom), 1};
      api.CopySubresourceRegion(s.Context, s.Staging, uint32_t(r.Left), uint32_t(r.Top),
                                hold.texture, box);
    }
  } else {
    s.ChangedRects.clear();
    api.CopyResource(s.Context, s.Staging, hold.texture);
    s.ChangedRects.push_back({0, 0, int32_t(w), int32_t(h)});
  }

  // Staging to the cache, the same rectangles.
  TKvmDuplMapped mapped;
  int32_t hr = api.Map(s.Context, s.Staging, &mapped);
  if (KvmDuplFailed(hr)) {
    s.BgraValid = s.RgbValid = false;
    WriteDxgiErrorHr(err, errLen, "Map staging texture", hr);
    return -1;
  }
  hold.mapped = true;
  if (!mapped.Data || uint64_t(mapped.RowPitch) < uint64_t(w) * 4) {
    s.BgraValid = s.RgbValid = false;
    return -1;  // the hold unmaps
  }
  s.BgraCache.resize(size_t(w) * h * 4);
  for (const auto& r : s.ChangedRects) {
    const size_t bytes = size_t(r.Right - r.Left) * 4;
    for (int64_t y = r.Top; y < r.Bottom; ++y)
      std::memcpy(&s.BgraCache[(size_t(y) * w + size_t(r.Left)) * 4],
                  mapped.Data + size_t(y) * mapped.RowPitch + size_t(r.Left) * 4, bytes);
  }
  s.BgraValid = true;
  api.Unmap(s.Context, s.Staging);
  hold.mapped = false;
  return 1;
}

// Converts the cache at dstW x dstH, recomputing what has to be: nothing, the changed
// rectangles, or everything; straight into the target when it allows, else into RgbOutput.
// Returns false when a buffer or a rectangle is wrong.
bool ConvertOutput(DxgiSession& s, bool newPixels, int32_t dstW, int32_t dstH,
                   const TKvmDxgiTarget* target) {
  const int32_t code = DxgiRotationCode(s.DuplDesc.Rotation);
  const int64_t w = s.DuplDesc.Width, h = s.DuplDesc.Height;
  const bool full = !s.RgbValid || dstW != s.LastWidth || dstH != s.LastHeight ||
                    code != s.LastRotation;
  const bool direct = target && target->Base && code == 0 && w == dstW && h == dstH;
  if ((full || newPixels || (direct && !target->Kept && !target->Report)) &&
      (!DxgiSizeOk(w, h) || s.BgraCache.size() < uint64_t(w) * uint64_t(h) * 4))
    return false;
  if (direct) {
    // What changed is known against the previous capture at this size; the target holds
    // that capture's image only when kept.
    if (!full && newPixels) {
      for (const TKvmDuplRect& r : s.ChangedRects)
        if (!DxgiRectInside(r, w, h)) return false;
      s.ChangedUsable = true;
    }
    const bool partial = !full && target->Kept;
    const bool byRects = partial && newPixels &&
                         (!target->MergePolicy || DxgiMergeByRects(s, w, h));
    if (byRects) {
      DxgiConvertRectsInto(s.BgraCache.data(), int32_t(w), int32_t(h), s.ChangedRects.data(),
                           s.ChangedRects.size(), target->Base, target->Stride);
    } else if (full || newPixels || !(target->Kept || target->Report)) {
      DxgiConvertStraightInto(s.BgraCache.data(), int32_t(w), int32_t(h), target->Base,
                              target->Stride);
    }
    std::vector<uint8_t>().swap(s.RgbOutput);  // not needed while converting straight
  } else {
    // RgbOutput is empty after straight conversions: it is made again whole.
    const bool redo = full || s.Direct;
    s.RgbOutput.resize(size_t(dstW) * size_t(dstH) * 3);
    if (!redo && newPixels && code == 0 && w == dstW && h == dstH) {
      if (!DxgiConvertRects(s.BgraCache.data(), int32_t(w), int32_t(h), s.ChangedRects.data(),
                            s.ChangedRects.size(), s.RgbOutput.data()))
        return false;
      s.ChangedUsable = true;
    } else if (redo || newPixels) {
      DxgiConvertImage(s.BgraCache.data(), int32_t(w), int32_t(h), code, s.FastScale,
                       s.RgbOutput.data(), dstW, dstH);
    }
  }
  s.Direct = direct;
  s.Changed = full || newPixels;
  s.LastWidth = dstW;
  s.LastHeight = dstH;
  s.LastRotation = code;
  return true;
}

// The capture itself; exceptions go to the caller, which gives everything back.
int32_t CaptureFrame(IKvmDuplicationApi& api, DxgiSession& s, FrameHold& hold, int32_t dstW,
                     int32_t dstH, const TKvmDxgiTarget* target, char* err, int32_t errLen) {
  bool newPixels = false;
  TKvmDuplFrameInfo info;
  // Waits only when the caller allowed it, and only for a session that has an image to
  // answer with meanwhile.
  const uint32_t wait = s.BgraValid ? s.WaitMs : 0;
  IKvmClock* clock = wait ? KvmPlatform().Clock : nullptr;
  const uint64_t before = clock ? clock->NowMs() : 0;
  int32_t hr = api.AcquireNextFrame(s.Duplication, wait, &info, &hold.resource);
  if (clock) s.WaitedMs = uint32_t(std::min<uint64_t>(clock->NowMs() - before, wait));
  if (hr == KvmDuplErrDeviceRemoved || hr == KvmDuplErrAccessLost || hr == KvmDuplErrAccessDenied)
    return -2;
  if (hr == KvmDuplErrWaitTimeout) {
    if (!s.BgraValid) return 0;
  } else if (KvmDuplFailed(hr)) {
    WriteDxgiErrorHr(err, errLen, "AcquireNextFrame", hr);
    return -1;
  } else {
    hold.held = true;
    if (info.LastMouseUpdateTime != 0) s.PointerVisible = info.PointerVisible;
    // A frame that only moved the pointer brings no new image: its desktop resource need not
    // hold one, so a session without an image yet goes on waiting for a presented frame.
    if (info.LastPresentTime == 0 && !s.BgraValid) return 0;
    if (info.LastPresentTime != 0) {
      if (CopyNewImage(api, s, hold, info.TotalMetadataBufferSize, err, errLen) != 1) return -1;
      newPixels = true;
    }
  }
  // The pixels are in the cache: the duplication can have its frame back before converting.
  hold.Release();

  if (!ConvertOutput(s, newPixels, dstW, dstH, target)) {
    s.RgbValid = false;
    return -1;
  }
  s.RgbValid = true;
  return 1;
}

// Creates the factory and searches the first attached output showing the monitor, adapter
// by adapter; a failure on an output moves the search to the next adapter. On success the
// session holds the device, its context and the duplication. Returns 0 or -1 (with a text).
int32_t FindOutput(IKvmDuplicationApi& api, DxgiSession& s, uint64_t monitor, char* err,
                   int32_t errLen) {
  HandleGuard factory{api};
  int32_t hr = api.CreateFactory(&factory.h);
  if (KvmDuplFailed(hr) || !factory.h) {
    WriteDxgiErrorHr(err, errLen, "CreateDXGIFactory1", hr);
    return -1;
  }
  if (monitor == 0) {
    WriteDxgiError(err, errLen, "A physical HMONITOR is required");
    return -1;
  }
  int32_t lastHr = 0;
  for (uint32_t a = 0;; ++a) {
    HandleGuard adapter{api};
    if (KvmDuplFailed(api.EnumAdapters(factory.h, a, &adapter.h)) || !adapter.h) break;
    for (uint32_t o = 0;; ++o) {
      HandleGuard output{api};
      if (KvmDuplFailed(api.EnumOutputs(adapter.h, o, &output.h)) || !output.h) break;
      TKvmDuplOutputDesc desc;
      if (KvmDuplFailed(api.GetOutputDesc(output.h, &desc)) || !desc.AttachedToDesktop ||
          desc.Monitor != monitor)
        continue;
      hr = api.QueryOutputDuplication(output.h);
      if (!KvmDuplFailed(hr)) {
        api.Release(s.Context);  // left by an earlier attempt
        api.Release(s.Device);
        s.Context = s.Device = 0;
        hr = api.CreateDevice(adapter.h, &s.Device, &s.Context);
      }
      if (!KvmDuplFailed(hr)) hr = api.DuplicateOutput(output.h, s.Device, &s.Duplication);
      if (!KvmDuplFailed(hr)) {
        s.OutputDesc = desc;
        api.GetDuplicationDesc(s.Duplication, &s.DuplDesc);
        return 0;
      }
      lastHr = hr;
      break;
    }
  }
  WriteDxgiErrorHr(err, errLen, "Desktop duplication unavailable for selected monitor", lastHr);
  return -1;
}

}  // namespace

void CopyMonitorOutput(const DxgiSession& s, uint8_t* out, int32_t dstW, int32_t dstH, bool kept) {
  if (s.Direct || s.RgbOutput.size() < size_t(dstW) * size_t(dstH) * 3) return;
  const size_t rowBytes = size_t(dstW) * 3;
  bool byRects = kept && s.ChangedUsable && s.LastWidth == dstW && s.LastHeight == dstH;
  for (const TKvmDuplRect& r : s.ChangedRects) byRects = byRects && DxgiRectInside(r, dstW, dstH);
  if (kept && !s.Changed) return;
  if (!byRects) {
    std::memcpy(out, s.RgbOutput.data(), rowBytes * size_t(dstH));
    return;
  }
  for (const TKvmDuplRect& r : s.ChangedRects)
    for (int64_t y = r.Top; y < r.Bottom; ++y) {
      const size_t at = size_t(y) * rowBytes + size_t(r.Left) * 3;
      std::memcpy(out + at, s.RgbOutput.data() + at, size_t(r.Right - r.Left) * 3);
    }
}

int32_t OpenMonitorSession(uint64_t monitor, DxgiSession** out, char* err, int32_t errLen) {
  if (!out) return -1;
  *out = nullptr;
  if (!IsInteractiveDesktop()) {
    WriteDxgiError(err, errLen, "Interactive desktop unavailable");
    return -2;
  }
  SessionPtr s(new (std::nothrow) DxgiSession());
  if (!s) return -1;
  s->PointerVisible = true;
  s->FastScale = DxgiSwitchOn("VIMBRIX_DXGI_FAST_SCALE");
  s->ForceSeparateCursor = DxgiSwitchOn("VIMBRIX_DXGI_FORCE_SEPARATE_CURSOR");

  IKvmDuplicationApi& api = DxgiApi();
  if (FindOutput(api, *s, monitor, err, errLen) != 0) return -1;

  // Only the size is checked here: the mode's format is the display's (a 16-bit float one on
  // HDR and wide-colour displays), while the images this duplication delivers are always
  // BGRA; each acquired image's own format is checked when it is copied.
  if (!DxgiSizeOk(s->DuplDesc.Width, s->DuplDesc.Height)) {
    WriteDxgiError(err, errLen, "Unsupported DXGI desktop dimensions/format");
    return -1;
  }
  TKvmDuplTextureDesc staging;
  staging.Width = s->DuplDesc.Width;
  staging.Height = s->DuplDesc.Height;
  staging.Format = KvmDuplFormatBgra8;
  staging.Usage = KvmDuplUsageStaging;
  staging.CpuAccessFlags = KvmDuplCpuAccessRead;
  int32_t hr = api.CreateTexture(s->Device, staging, &s->Staging);
  if (KvmDuplFailed(hr) || !s->Staging) {
    WriteDxgiErrorHr(err, errLen, "Create staging texture", hr);
    return -1;
  }
  *out = s.release();
  return 0;
}

int32_t CaptureMonitorSession(DxgiSession* s, int32_t dstW, int32_t dstH,
                              const TKvmDxgiTarget* target, char* err, int32_t errLen) {
  if (!s || !DxgiSizeOk(dstW, dstH)) return -1;
  if (!IsInteractiveDesktop()) return -2;
  s->Changed = s->ChangedUsable = false;
  s->WaitedMs = 0;
  IKvmDuplicationApi& api = DxgiApi();
  FrameHold hold{api, *s};
  try {
    return CaptureFrame(api, *s, hold, dstW, dstH, target, err, errLen);
  } catch (const std::bad_alloc&) {
    WriteDxgiError(err, errLen, "DXGI buffer allocation failed");
  } catch (...) {
    WriteDxgiError(err, errLen, "Unexpected DXGI exception");
  }
  hold.Release();
  s->BgraValid = s->RgbValid = false;
  return -1;
}
