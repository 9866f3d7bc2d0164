#include "kvm_sim_duplication.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

// Padding added to every staging row, so that callers must honour the row pitch.
constexpr uint32_t kStagingPadding = 32;

// The module's rotation code of an output rotation: 90 -> 1, 180 -> 2, 270 -> 3, else 0.
int RotationCode(int32_t rotation) {
  switch (rotation) {
    case KvmDuplRotation90: return 1;
    case KvmDuplRotation180: return 2;
    case KvmDuplRotation270: return 3;
    default: return 0;
  }
}

}  // namespace

struct TKvmSimDuplication::Pixels {
  uint32_t width = 0, height = 0, pitch = 0;
  std::vector<uint8_t> bytes;  // pitch x height
};

struct TKvmSimDuplication::Output {
  int32_t rotation = KvmDuplRotationUnspecified;
  bool attached = true;
  uint32_t adapter = 0;
  bool modeOverride = false;
  uint32_t modeWidth = 0, modeHeight = 0;
  int32_t modeFormat = KvmDuplFormatBgra8;
  uint32_t textureWidth = 0, textureHeight = 0;  // 0: the monitor's own size
  int32_t textureFormat = KvmDuplFormatBgra8;
  // PresentDirtyAfterPolls: the frame and the empty acquisitions still to time out first.
  std::optional<TKvmSimDuplFrame> afterPolls;
  int emptyPollsLeft = 0;
};

struct TKvmSimDuplication::Object : TKvmDuplObject {
  uint32_t adapter = 0;  // adapter
  uint64_t monitor = 0;  // output, duplication
  // Duplication.
  TKvmSimRect rect;       // the monitor's rectangle when the duplication was made
  int32_t rotation = 0;   // the output's rotation then
  bool lost = false;
  bool hasPending = false;
  TKvmSimDuplFrame pending;
  bool held = false;
  TKvmSimDuplFrame heldFrame;
  // Resource, texture.
  TKvmDuplTextureDesc desc;
  std::shared_ptr<Pixels> pixels;
  bool mapped = false;
};

TKvmSimDuplication::TKvmSimDuplication(TKvmSimDesktop& desk) : desk_(desk) {}
TKvmSimDuplication::~TKvmSimDuplication() = default;

TKvmPlatform TKvmSimDuplication::Platform() {
  TKvmPlatform p;
  p.Clock = &desk_.clock;
  p.Duplication = this;
  return p;
}

int32_t TKvmSimDuplication::Check(const std::string& op) {
  if (auto t = throwNext_.find(op); t != throwNext_.end() && t->second.skip-- == 0) {
    bool badAlloc = t->second.badAlloc;
    throwNext_.erase(t);
    if (badAlloc) throw std::bad_alloc();
    throw std::runtime_error("simulated failure in " + op);
  }
  if (!desk_.ShouldFail(op)) return KvmDuplOk;
  auto it = failCodes_.find(op);
  return it == failCodes_.end() ? KvmDuplErrFail : it->second;
}

TKvmSimDuplication::Output& TKvmSimDuplication::OutputLocked(uint64_t monitor) {
  return outputs_[monitor];
}

std::vector<uint64_t> TKvmSimDuplication::AdapterMonitors(uint32_t adapter) const {
  std::vector<uint64_t> out;
  for (const auto& m : desk_.Monitors()) {
    auto it = outputs_.find(m.Handle);
    uint32_t a = it == outputs_.end() ? 0 : it->second.adapter;
    if (a == adapter) out.push_back(m.Handle);
  }
  return out;
}

uint32_t TKvmSimDuplication::AdapterCount() const {
  uint32_t count = 1;
  for (const auto& m : desk_.Monitors()) {
    auto it = outputs_.find(m.Handle);
    if (it != outputs_.end()) count = std::max(count, it->second.adapter + 1);
  }
  return count;
}

// --- Test controls ---------------------------------------------------------------------------

void TKvmSimDuplication::Accumulate(TKvmSimDuplFrame& pending, const TKvmSimDuplFrame& frame) {
  pending.PresentTime = std::max(pending.PresentTime, frame.PresentTime);
  if (frame.MouseUpdateTime != 0) {
    pending.MouseUpdateTime = frame.MouseUpdateTime;
    pending.PointerVisible = frame.PointerVisible;
  }
  pending.Dirty.insert(pending.Dirty.end(), frame.Dirty.begin(), frame.Dirty.end());
  pending.Moves.insert(pending.Moves.end(), frame.Moves.begin(), frame.Moves.end());
  if (frame.MetadataSize >= 0) pending.MetadataSize = frame.MetadataSize;
  if (frame.DirtyRequiredBytes >= 0) pending.DirtyRequiredBytes = frame.DirtyRequiredBytes;
  if (frame.MoveRequiredBytes >= 0) pending.MoveRequiredBytes = frame.MoveRequiredBytes;
}

void TKvmSimDuplication::Present(uint64_t monitor, const TKvmSimDuplFrame& frame) {
  std::lock_guard<std::mutex> lock(mu_);
  handles_.ForEach(KvmDuplKindDuplication, [&](Object& d) {
    if (d.monitor != monitor) return;
    if (d.hasPending) {
      Accumulate(d.pending, frame);
    } else {
      d.pending = frame;
      d.hasPending = true;
    }
  });
}

void TKvmSimDuplication::PresentDirty(uint64_t monitor, const std::vector<TKvmDuplRect>& dirty) {
  TKvmSimDuplFrame frame;
  frame.Dirty = dirty;
  Present(monitor, frame);
}

void TKvmSimDuplication::PresentDirtyAfterPolls(uint64_t monitor,
                                                const std::vector<TKvmDuplRect>& dirty,
                                                int emptyPolls) {
  std::lock_guard<std::mutex> lock(mu_);
  Output& out = OutputLocked(monitor);
  out.afterPolls = TKvmSimDuplFrame{};
  out.afterPolls->Dirty = dirty;
  out.emptyPollsLeft = emptyPolls;
}

void TKvmSimDuplication::PresentPointer(uint64_t monitor, bool visible) {
  TKvmSimDuplFrame frame;
  frame.PresentTime = 0;
  frame.MouseUpdateTime = 1;
  frame.PointerVisible = visible;
  Present(monitor, frame);
}

void TKvmSimDuplication::SetInitialFrame(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  initialFrame_ = on;
}

void TKvmSimDuplication::SetRotation(uint64_t monitor, int32_t rotation) {
  std::lock_guard<std::mutex> lock(mu_);
  OutputLocked(monitor).rotation = rotation;
}

void TKvmSimDuplication::SetAttached(uint64_t monitor, bool attached) {
  std::lock_guard<std::mutex> lock(mu_);
  OutputLocked(monitor).attached = attached;
}

void TKvmSimDuplication::SetAdapter(uint64_t monitor, uint32_t adapter) {
  std::lock_guard<std::mutex> lock(mu_);
  OutputLocked(monitor).adapter = adapter;
}

void TKvmSimDuplication::SetModeOverride(uint64_t monitor, uint32_t width, uint32_t height,
                                         int32_t format) {
  std::lock_guard<std::mutex> lock(mu_);
  Output& o = OutputLocked(monitor);
  o.modeOverride = true;
  o.modeWidth = width;
  o.modeHeight = height;
  o.modeFormat = format;
}

void TKvmSimDuplication::SetTextureFormat(uint64_t monitor, int32_t format) {
  std::lock_guard<std::mutex> lock(mu_);
  OutputLocked(monitor).textureFormat = format;
}

void TKvmSimDuplication::SetTextureSize(uint64_t monitor, uint32_t width, uint32_t height) {
  std::lock_guard<std::mutex> lock(mu_);
  Output& o = OutputLocked(monitor);
  o.textureWidth = width;
  o.textureHeight = height;
}

void TKvmSimDuplication::SetDesktopNames(const std::string& input, const std::string& thread) {
  std::lock_guard<std::mutex> lock(mu_);
  inputDesktop_ = input;
  threadDesktop_ = thread;
}

void TKvmSimDuplication::SetVirtualScreenOverride(int32_t left, int32_t top, int32_t width,
                                                  int32_t height) {
  std::lock_guard<std::mutex> lock(mu_);
  virtualOverride_ = TKvmSimRect{left, top, width, height};
}

void TKvmSimDuplication::SetStoppedEnumFails(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  stoppedEnumFails_ = on;
}

void TKvmSimDuplication::SetCursor(bool showing, int32_t x, int32_t y) {
  desk_.SetPointer(x, y);
  std::lock_guard<std::mutex> lock(mu_);
  cursorShowing_ = showing;
}

void TKvmSimDuplication::SetMapPitchOverride(std::optional<uint32_t> pitch) {
  std::lock_guard<std::mutex> lock(mu_);
  mapPitch_ = pitch;
}

void TKvmSimDuplication::SetMapNullData(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  mapNullData_ = on;
}

void TKvmSimDuplication::ThrowNext(const std::string& op, bool badAlloc, int skip) {
  std::lock_guard<std::mutex> lock(mu_);
  throwNext_[op] = Throw{skip, badAlloc};
}

void TKvmSimDuplication::FailCode(const std::string& op, int32_t code) {
  std::lock_guard<std::mutex> lock(mu_);
  failCodes_[op] = code;
}

size_t TKvmSimDuplication::LiveObjects() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handles_.Size();
}

uint64_t TKvmSimDuplication::BadReleases() const {
  std::lock_guard<std::mutex> lock(mu_);
  return badReleases_;
}

uint64_t TKvmSimDuplication::IgnoredCopies() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ignoredCopies_;
}

uint32_t TKvmSimDuplication::LastTimeoutMs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastTimeoutMs_;
}

uint64_t TKvmSimDuplication::BadCalls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return badCalls_ + handles_.Misses();
}

// --- Desktops, metrics, monitors, cursor -----------------------------------------------------

bool TKvmSimDuplication::InputDesktopName(std::string* name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Check("InputDesktopName") != KvmDuplOk) return false;
  *name = desk_.WorkstationLocked() ? "Winlogon" : inputDesktop_;
  return true;
}

bool TKvmSimDuplication::ThreadDesktopName(std::string* name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Check("ThreadDesktopName") != KvmDuplOk) return false;
  *name = threadDesktop_;
  return true;
}

void TKvmSimDuplication::VirtualScreen(int32_t* left, int32_t* top, int32_t* width,
                                       int32_t* height) {
  std::lock_guard<std::mutex> lock(mu_);
  TKvmSimRect r = virtualOverride_ ? *virtualOverride_ : desk_.VirtualScreen();
  *left = r.Left;
  *top = r.Top;
  *width = r.Width;
  *height = r.Height;
}

bool TKvmSimDuplication::EnumMonitors(const std::function<bool(uint64_t)>& each) {
  bool stopFails;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (Check("EnumMonitors") != KvmDuplOk) return false;
    stopFails = stoppedEnumFails_;
  }
  // The callback runs without the lock, as a window procedure would.
  for (const auto& m : desk_.Monitors()) {
    if (!each(m.Handle)) return !stopFails;
  }
  return true;
}

bool TKvmSimDuplication::MonitorRect(uint64_t monitor, TKvmDuplRect* rect) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Check("MonitorRect") != KvmDuplOk) return false;
  for (const auto& m : desk_.Monitors()) {
    if (m.Handle != monitor) continue;
    *rect = {m.Rect.Left, m.Rect.Top, m.Rect.Left + m.Rect.Width, m.Rect.Top + m.Rect.Height};
    return true;
  }
  return false;
}

bool TKvmSimDuplication::CursorInfo(bool* showing, int32_t* x, int32_t* y) {
  std::lock_guard<std::mutex> lock(mu_);
  if (Check("CursorInfo") != KvmDuplOk) return false;
  *showing = cursorShowing_;
  desk_.Pointer(*x, *y);
  return true;
}

// --- Factory, adapters, outputs, device -------------------------------------------------------

int32_t TKvmSimDuplication::CreateFactory(TKvmDuplHandle* factory) {
  std::lock_guard<std::mutex> lock(mu_);
  *factory = 0;
  if (int32_t rc = Check("CreateFactory"); rc != KvmDuplOk) return rc;
  *factory = handles_.Add(std::make_unique<Object>());
  return KvmDuplOk;
}

int32_t TKvmSimDuplication::EnumAdapters(TKvmDuplHandle factory, uint32_t index,
                                         TKvmDuplHandle* adapter) {
  std::lock_guard<std::mutex> lock(mu_);
  *adapter = 0;
  if (int32_t rc = Check("EnumAdapters"); rc != KvmDuplOk) return rc;
  if (!handles_.Find(factory, KvmDuplKindFactory)) return KvmDuplErrInvalidCall;
  if (index >= AdapterCount()) return KvmDuplErrNotFound;
  auto object = std::make_unique<Object>();
  object->Kind = KvmDuplKindAdapter;
  object->adapter = index;
  *adapter = handles_.Add(std::move(object));
  return KvmDuplOk;
}

int32_t TKvmSimDuplication::EnumOutputs(TKvmDuplHandle adapter, uint32_t index,
                                        TKvmDuplHandle* output) {
  std::lock_guard<std::mutex> lock(mu_);
  *output = 0;
  if (int32_t rc = Check("EnumOutputs"); rc != KvmDuplOk) return rc;
  Object* a = handles_.Find(adapter, KvmDuplKindAdapter);
  if (!a) return KvmDuplErrInvalidCall;
  std::vector<uint64_t> monitors = AdapterMonitors(a->adapter);
  if (index >= monitors.size()) return KvmDuplErrNotFound;
  auto object = std::make_unique<Object>();
  object->Kind = KvmDuplKindOutput;
  object->adapter = a->adapter;
  object->monitor = monitors[index];
  *output = handles_.Add(std::move(object));
  return KvmDuplOk;
}

int32_t TKvmSimDuplication::GetOutputDesc(TKvmDuplHandle output, TKvmDuplOutputDesc* desc) {
  std::lock_guard<std::mutex> lock(mu_);
  if (int32_t rc = Check("GetOutputDesc"); rc != KvmDuplOk) return rc;
  Object* o = handles_.Find(output, KvmDuplKindOutput);
  if (!o) return KvmDuplErrInvalidCall;
  for (const auto& m : desk_.Monitors()) {
    if (m.Handle != o->monitor) continue;
    const Output& out = OutputLocked(m.Handle);
    *desc = TKvmDuplOutputDesc{};
    for (size_t i = 0; i < m.Name.size() && i < 31; ++i) desc->DeviceName[i] = char16_t(m.Name[i]);
    desc->DesktopCoordinates = {m.Rect.Left, m.Rect.Top, m.Rect.Left + m.Rect.Width,
                                m.Rect.Top + m.Rect.Height};
    desc->AttachedToDesktop = out.attached;
    desc->Rotation = out.rotation;
    desc->Monitor = m.Handle;
    return KvmDuplOk;
  }
  return KvmDuplErrNotFound;  // the monitor went away
}

int32_t TKvmSimDuplication::QueryOutputDuplication(TKvmDuplHandle output) {
  std::lock_guard<std::mutex> lock(mu_);
  if (int32_t rc = Check("QueryOutputDuplication"); rc != KvmDuplOk) return rc;
  return handles_.Find(output, KvmDuplKindOutput) ? KvmDuplOk : KvmDuplErrInvalidCall;
}

int32_t TKvmSimDuplication::CreateDevice(TKvmDuplHandle adapter, TKvmDuplHandle* device,
                                         TKvmDuplHandle* context) {
  std::lock_guard<std::mutex> lock(mu_);
  *device = *context = 0;
  if (int32_t rc = Check("CreateDevice"); rc != KvmDuplOk) return rc;
  return handles_.CreateDevice(adapter, device, context);
}

int32_t TKvmSimDuplication::CreateTexture(TKvmDuplHandle device, const TKvmDuplTextureDesc& desc,
                                          TKvmDuplHandle* texture) {
  std::lock_guard<std::mutex> lock(mu_);
  *texture = 0;
  if (int32_t rc = Check("CreateTexture"); rc != KvmDuplOk) return rc;
  if (!handles_.Find(device, KvmDuplKindDevice)) return KvmDuplErrInvalidArg;
  if (desc.Width < 1 || desc.Height < 1 || desc.Width > 32768 || desc.Height > 32768 ||
      desc.Format != KvmDuplFormatBgra8 || desc.MipLevels != 1 || desc.ArraySize != 1 ||
      desc.SampleCount != 1)
    return KvmDuplErrInvalidArg;
  // A staging texture is CPU-readable and bound to nothing.
  if (desc.Usage == KvmDuplUsageStaging && desc.BindFlags != 0) return KvmDuplErrInvalidArg;
  auto object = std::make_unique<Object>();
  object->Kind = KvmDuplKindTexture;
  object->desc = desc;
  object->pixels = std::make_shared<Pixels>();
  object->pixels->width = desc.Width;
  object->pixels->height = desc.Height;
  object->pixels->pitch = desc.Width * 4 + kStagingPadding;
  object->pixels->bytes.assign(size_t(object->pixels->pitch) * desc.Height, 0);
  *texture = handles_.Add(std::move(object));
  return KvmDuplOk;
}

// --- Duplication ------------------------------------------------------------------------------

int32_t TKvmSimDuplication::DuplicateOutput(TKvmDuplHandle output, TKvmDuplHandle device,
                                            TKvmDuplHandle* duplication) {
  std::lock_guard<std::mutex> lock(mu_);
  *duplication = 0;
  if (int32_t rc = Check("DuplicateOutput"); rc != KvmDuplOk) return rc;
  Object* o = handles_.Find(output, KvmDuplKindOutput);
  if (!o || !handles_.Find(device, KvmDuplKindDevice)) return KvmDuplErrInvalidArg;
  for (const auto& m : desk_.Monitors()) {
    if (m.Handle != o->monitor) continue;
    auto d = std::make_unique<Object>();
    d->Kind = KvmDuplKindDuplication;
    d->monitor = m.Handle;
    d->rect = m.Rect;
    d->rotation = OutputLocked(m.Handle).rotation;
    if (initialFrame_) {
      d->hasPending = true;
      d->pending = TKvmSimDuplFrame{};
      const Output& out = OutputLocked(m.Handle);
      bool turned = RotationCode(out.rotation) % 2 == 1;
      int32_t w = turned ? m.Rect.Height : m.Rect.Width;
      int32_t h = turned ? m.Rect.Width : m.Rect.Height;
      if (out.textureWidth) w = int32_t(out.textureWidth), h = int32_t(out.textureHeight);
      d->pending.Dirty.push_back({0, 0, w, h});
    }
    *duplication = handles_.Add(std::move(d));
    return KvmDuplOk;
  }
  return KvmDuplErrNotFound;
}

void TKvmSimDuplication::GetDuplicationDesc(TKvmDuplHandle duplication, TKvmDuplDesc* desc) {
  std::lock_guard<std::mutex> lock(mu_);
  Object* d = handles_.Find(duplication, KvmDuplKindDuplication);
  *desc = TKvmDuplDesc{};
  if (!d) return;
  const Output& out = OutputLocked(d->monitor);
  bool turned = RotationCode(d->rotation) % 2 == 1;
  desc->Width = uint32_t(turned ? d->rect.Height : d->rect.Width);
  desc->Height = uint32_t(turned ? d->rect.Width : d->rect.Height);
  desc->Format = KvmDuplFormatBgra8;
  if (out.modeOverride) {
    desc->Width = out.modeWidth;
    desc->Height = out.modeHeight;
    desc->Format = out.modeFormat;
  }
  desc->RefreshNumerator = 60;
  desc->RefreshDenominator = 1;
  desc->Rotation = d->rotation;
}

int32_t TKvmSimDuplication::AcquireNextFrame(TKvmDuplHandle duplication, uint32_t timeoutMs,
                                             TKvmDuplFrameInfo* info, TKvmDuplHandle* resource) {
  std::lock_guard<std::mutex> lock(mu_);
  lastTimeoutMs_ = timeoutMs;
  *resource = 0;
  *info = TKvmDuplFrameInfo{};
  if (int32_t rc = Check("AcquireNextFrame"); rc != KvmDuplOk) return rc;
  Object* d = handles_.Find(duplication, KvmDuplKindDuplication);
  if (!d) return KvmDuplErrInvalidCall;
  if (d->held) {
    ++badCalls_;
    return KvmDuplErrInvalidCall;
  }
  // A moved, resized, rotated or removed monitor loses the duplication for good.
  const TKvmSimMonitor* now = nullptr;
  std::vector<TKvmSimMonitor> monitors = desk_.Monitors();
  for (const auto& m : monitors)
    if (m.Handle == d->monitor) now = &m;
  if (!now || now->Rect.Left != d->rect.Left || now->Rect.Top != d->rect.Top ||
      now->Rect.Width != d->rect.Width || now->Rect.Height != d->rect.Height ||
      OutputLocked(d->monitor).rotation != d->rotation)
    d->lost = true;
  if (d->lost) return KvmDuplErrAccessLost;
  if (Output& out = OutputLocked(d->monitor); !d->hasPending && out.afterPolls) {
    if (out.emptyPollsLeft > 0) {
      --out.emptyPollsLeft;
    } else {
      d->pending = *out.afterPolls;
      d->hasPending = true;
      out.afterPolls.reset();
    }
  }
  if (!d->hasPending) {
    if (timeoutMs) desk_.clock.Advance(timeoutMs);  // the wait a real duplication would sleep
    return KvmDuplErrWaitTimeout;
  }

  // The texture: the monitor's pixels turned into scan-out orientation, then cut or padded.
  const Output& out = OutputLocked(d->monitor);
  int code = RotationCode(d->rotation);
  uint32_t lw = uint32_t(d->rect.Width), lh = uint32_t(d->rect.Height);
  uint32_t w = code % 2 ? lh : lw, h = code % 2 ? lw : lh;
  std::vector<uint8_t> logical = desk_.ReadBgra(d->rect);
  auto px = std::make_shared<Pixels>();
  px->width = out.textureWidth ? out.textureWidth : w;
  px->height = out.textureWidth ? out.textureHeight : h;
  px->pitch = px->width * 4;
  px->bytes.assign(size_t(px->pitch) * px->height, 0);
  for (uint32_t ty = 0; ty < std::min(h, px->height); ++ty) {
    for (uint32_t tx = 0; tx < std::min(w, px->width); ++tx) {
      uint32_t x = tx, y = ty;  // the logical pixel that scan-out pixel (tx, ty) shows
      if (code == 1) x = h - 1 - ty, y = tx;
      if (code == 2) x = w - 1 - tx, y = h - 1 - ty;
      if (code == 3) x = ty, y = w - 1 - tx;
      std::memcpy(&px->bytes[size_t(ty) * px->pitch + size_t(tx) * 4],
                  &logical[(size_t(y) * lw + x) * 4], 4);
    }
  }
  auto r = std::make_unique<Object>();
  r->Kind = KvmDuplKindResource;
  r->desc.Width = px->width;
  r->desc.Height = px->height;
  r->desc.BindFlags = KvmDuplBindRenderTarget;
  r->desc.Format = out.textureFormat;
  r->pixels = px;
  *resource = handles_.Add(std::move(r));

  const TKvmSimDuplFrame& f = d->pending;
  info->LastPresentTime = f.PresentTime;
  info->LastMouseUpdateTime = f.MouseUpdateTime;
  info->PointerVisible = f.PointerVisible;
  info->AccumulatedFrames = f.PresentTime ? 1 : 0;
  int64_t meta = f.MetadataSize >= 0 ? f.MetadataSize
                                     : int64_t(f.Dirty.size()) * 16 + int64_t(f.Moves.size()) * 24;
  info->TotalMetadataBufferSize = uint32_t(meta);
  d->heldFrame = std::move(d->pending);
  d->pending = TKvmSimDuplFrame{};
  d->hasPending = false;
  d->held = true;
  return KvmDuplOk;
}

int32_t TKvmSimDuplication::GetFrameDirtyRects(TKvmDuplHandle duplication, uint32_t bufferBytes,
                                               TKvmDuplRect* rects, uint32_t* requiredBytes) {
  std::lock_guard<std::mutex> lock(mu_);
  *requiredBytes = 0;
  if (int32_t rc = Check("GetFrameDirtyRects"); rc != KvmDuplOk) return rc;
  Object* d = handles_.Find(duplication, KvmDuplKindDuplication);
  if (!d || !d->held) {
    if (d) ++badCalls_;
    return KvmDuplErrInvalidCall;
  }
  const auto& list = d->heldFrame.Dirty;
  int64_t need = d->heldFrame.DirtyRequiredBytes >= 0 ? d->heldFrame.DirtyRequiredBytes
                                                      : int64_t(list.size()) * 16;
  *requiredBytes = uint32_t(need);
  if (bufferBytes < need) return KvmDuplErrMoreData;
  size_t n = std::min<size_t>(list.size(), bufferBytes / 16);
  std::copy(list.begin(), list.begin() + ptrdiff_t(n), rects);
  return KvmDuplOk;
}

int32_t TKvmSimDuplication::GetFrameMoveRects(TKvmDuplHandle duplication, uint32_t bufferBytes,
                                              TKvmDuplMoveRect* rects, uint32_t* requiredBytes) {
  std::lock_guard<std::mutex> lock(mu_);
  *requiredBytes = 0;
  if (int32_t rc = Check("GetFrameMoveRects"); rc != KvmDuplOk) return rc;
  Object* d = handles_.Find(duplication, KvmDuplKindDuplication);
  if (!d || !d->held) {
    if (d) ++badCalls_;
    return KvmDuplErrInvalidCall;
  }
  const auto& list = d->heldFrame.Moves;
  int64_t need = d->heldFrame.MoveRequiredBytes >= 0 ? d->heldFrame.MoveRequiredBytes
                                                     : int64_t(list.size()) * 24;
  *requiredBytes = uint32_t(need);
  if (bufferBytes < need) return KvmDuplErrMoreData;
  size_t n = std::min<size_t>(list.size(), bufferBytes / 24);
  std::copy(list.begin(), list.begin() + ptrdiff_t(n), rects);
  return KvmDuplOk;
}

int32_t TKvmSimDuplication::ReleaseFrame(TKvmDuplHandle duplication) {
  std::lock_guard<std::mutex> lock(mu_);
  if (int32_t rc = Check("ReleaseFrame"); rc != KvmDuplOk) return rc;
  Object* d = handles_.Find(duplication, KvmDuplKindDuplication);
  if (!d) return KvmDuplErrInvalidCall;
  if (!d->held) {
    ++badCalls_;
    return KvmDuplErrInvalidCall;
  }
  d->held = false;
  return KvmDuplOk;
}

// --- Textures ---------------------------------------------------------------------------------

int32_t TKvmSimDuplication::QueryFrameTexture(TKvmDuplHandle resource, TKvmDuplHandle* texture) {
  std::lock_guard<std::mutex> lock(mu_);
  *texture = 0;
  if (int32_t rc = Check("QueryFrameTexture"); rc != KvmDuplOk) return rc;
  Object* r = handles_.Find(resource, KvmDuplKindResource);
  if (!r) return KvmDuplErrNoInterface;
  auto t = std::make_unique<Object>();
  t->Kind = KvmDuplKindTexture;
  t->desc = r->desc;
  t->pixels = r->pixels;
  *texture = handles_.Add(std::move(t));
  return KvmDuplOk;
}

void TKvmSimDuplication::GetTextureDesc(TKvmDuplHandle texture, TKvmDuplTextureDesc* desc) {
  std::lock_guard<std::mutex> lock(mu_);
  Object* t = handles_.Find(texture, KvmDuplKindTexture);
  *desc = t ? t->desc : TKvmDuplTextureDesc{};
}

void TKvmSimDuplication::CopyResource(TKvmDuplHandle context, TKvmDuplHandle dst,
                                      TKvmDuplHandle src) {
  std::lock_guard<std::mutex> lock(mu_);
  Check("CopyResource");
  Object* d = handles_.Find(dst, KvmDuplKindTexture);
  Object* s = handles_.Find(src, KvmDuplKindTexture);
  if (!handles_.Find(context, KvmDuplKindContext) || !d || !s || d->mapped || d->pixels->width != s->pixels->width ||
      d->pixels->height != s->pixels->height) {
    ++ignoredCopies_;
    return;
  }
  for (uint32_t y = 0; y < s->pixels->height; ++y)
    std::memcpy(&d->pixels->bytes[size_t(y) * d->pixels->pitch],
                &s->pixels->bytes[size_t(y) * s->pixels->pitch], size_t(s->pixels->width) * 4);
}

void TKvmSimDuplication::CopySubresourceRegion(TKvmDuplHandle context, TKvmDuplHandle dst,
                                               uint32_t dstX, uint32_t dstY, TKvmDuplHandle src,
                                               const TKvmDuplBox& box) {
  std::lock_guard<std::mutex> lock(mu_);
  Check("CopySubresourceRegion");
  Object* d = handles_.Find(dst, KvmDuplKindTexture);
  Object* s = handles_.Find(src, KvmDuplKindTexture);
  if (!handles_.Find(context, KvmDuplKindContext) || !d || !s || d->mapped || box.Left >= box.Right ||
      box.Top >= box.Bottom || box.Front != 0 || box.Back != 1 || box.Right > s->pixels->width ||
      box.Bottom > s->pixels->height ||
      uint64_t(dstX) + (box.Right - box.Left) > d->pixels->width ||
      uint64_t(dstY) + (box.Bottom - box.Top) > d->pixels->height) {
    ++ignoredCopies_;
    return;
  }
  for (uint32_t y = 0; y < box.Bottom - box.Top; ++y)
    std::memcpy(&d->pixels->bytes[size_t(dstY + y) * d->pixels->pitch + size_t(dstX) * 4],
                &s->pixels->bytes[size_t(box.Top + y) * s->pixels->pitch + size_t(box.Left) * 4],
                size_t(box.Right - box.Left) * 4);
}

int32_t TKvmSimDuplication::Map(TKvmDuplHandle context, TKvmDuplHandle texture,
                                TKvmDuplMapped* mapped) {
  std::lock_guard<std::mutex> lock(mu_);
  *mapped = TKvmDuplMapped{};
  if (int32_t rc = Check("Map"); rc != KvmDuplOk) return rc;
  Object* t = handles_.Find(texture, KvmDuplKindTexture);
  if (!handles_.Find(context, KvmDuplKindContext) || !t) return KvmDuplErrInvalidArg;
  if (t->mapped || t->desc.Usage != KvmDuplUsageStaging ||
      !(t->desc.CpuAccessFlags & KvmDuplCpuAccessRead)) {
    ++badCalls_;
    return KvmDuplErrInvalidArg;
  }
  t->mapped = true;
  mapped->Data = mapNullData_ ? nullptr : t->pixels->bytes.data();
  mapped->RowPitch = mapPitch_ ? *mapPitch_ : t->pixels->pitch;
  mapped->DepthPitch = mapped->RowPitch * t->pixels->height;
  return KvmDuplOk;
}

void TKvmSimDuplication::Unmap(TKvmDuplHandle context, TKvmDuplHandle texture) {
  std::lock_guard<std::mutex> lock(mu_);
  Object* t = handles_.Find(texture, KvmDuplKindTexture);
  if (!handles_.Find(context, KvmDuplKindContext) || !t) return;
  if (!t->mapped) ++badCalls_;
  t->mapped = false;
}

void TKvmSimDuplication::Release(TKvmDuplHandle object) {
  if (object == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (!handles_.Take(object)) ++badReleases_;
}
