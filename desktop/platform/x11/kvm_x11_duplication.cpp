#include "kvm_x11_duplication.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/uio.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kvm_base.h"
#include "kvm_utf16.h"
#include "kvm_x11_display.h"
#include "kvm_x11_gdi.h"
#include "kvm_x11_screen.h"

namespace {

// More damage rectangles than this are answered as their bounding box.
constexpr size_t kMaxRects = 256;
// The layout is compared when RANDR reports a change, and at least this often (a server may
// change its monitors without telling).
constexpr uint64_t kLayoutPollMs = 1000;

struct Rect {
  int32_t Left = 0, Top = 0, Width = 0, Height = 0;
  bool operator==(const Rect&) const = default;
};

struct Layout {
  int32_t ScreenW = 0, ScreenH = 0;
  std::vector<std::pair<uint64_t, Rect>> Monitors;
  bool operator==(const Layout&) const = default;
};

bool ReadLayout(Display* display, Layout& layout, std::vector<TKvmX11Monitor>* monitors = nullptr) {
  std::vector<TKvmX11Monitor> list;
  if (!KvmX11ScreenSize(display, &layout.ScreenW, &layout.ScreenH) || !KvmX11Monitors(display, list))
    return false;
  layout.Monitors.clear();
  for (const auto& m : list) layout.Monitors.push_back({m.Handle, {m.Left, m.Top, m.Width, m.Height}});
  if (monitors) *monitors = std::move(list);
  return true;
}

// The rotation code of the CRTC showing `output` (see kvm_dxgi_convert.h): 0..3.
int32_t RotationCode(Display* display, uint64_t output) {
  if (!output) return 0;
  TKvmX11ErrorTrap trap(display);
  int32_t code = 0;
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
  if (!res) return 0;
  if (XRROutputInfo* info = XRRGetOutputInfo(display, res, RROutput(output))) {
    if (info->crtc) {
      if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, res, info->crtc)) {
        switch (crtc->rotation & 0xf) {
          case RR_Rotate_90: code = 1; break;
          case RR_Rotate_180: code = 2; break;
          case RR_Rotate_270: code = 3; break;
          default: code = 0;
        }
        XRRFreeCrtcInfo(crtc);
      }
    }
    XRRFreeOutputInfo(info);
  }
  XRRFreeScreenResources(res);
  return code;
}

// Empties `damage`'s region (DAMAGE's Subtract with neither region given). Sent through
// XCB, as the frame's copies are, so that it leaves in the same write as they do: a request
// made through Xlib is written on its own as soon as XCB is used next.
void SubtractAll(Display* display, Damage damage) {
  static xcb_extension_t extension = {"DAMAGE", 0};
  struct {
    uint8_t major, minor;
    uint16_t length;
    uint32_t damage, repair, parts;
  } subtract{0, 0, 0, uint32_t(damage), 0, 0};  // XCB fills in the opcodes and the length
  iovec parts[4];  // XCB's own use: the two before the request
  parts[2] = {&subtract, sizeof subtract};
  parts[3] = {nullptr, 0};
  xcb_protocol_request_t request{2, &extension, 3 /* Subtract */, 1 /* no reply */};
  xcb_send_request(XGetXCBConnection(display), 0, parts + 2, &request);
}

int32_t RotationValue(int32_t code) {
  static const int32_t values[] = {KvmDuplRotationIdentity, KvmDuplRotation90, KvmDuplRotation180,
                                   KvmDuplRotation270};
  return values[code & 3];
}

bool DamageSupported(Display* display) {
  int event, error;
  return XDamageQueryExtension(display, &event, &error) && XFixesQueryExtension(display, &event, &error);
}

}  // namespace

struct TKvmX11Duplication::Object : TKvmDuplObject {
  // Output and duplication: the monitor.
  uint64_t Monitor = 0;
  // Duplication: the connection it was made on (its id, see kvm_x11_display.h).
  Display* Connection = nullptr;
  uint64_t ConnectionId = 0;
  Damage DamageId = 0;
  int DamageEvent = 0;
  bool Damaged = false;   // events arrived since the server's region was last emptied
  Rect Area;              // the monitor, logical
  int32_t ScreenW = 0, ScreenH = 0;  // the screen's size
  int32_t Code = 0;       // rotation code
  Layout AtStart;         // the layout the duplication was made for
  int RandrEvent = 0;     // first RANDR event code on the connection
  bool CheckLayout = false;  // a RANDR event arrived: compare the layout at the next frame
  uint64_t NextLayoutCheck = 0;  // tick of the next comparison made without an event
  bool Lost = false;
  bool Held = false;
  std::vector<TKvmDuplRect> Pending;  // texture coordinates
  bool PendingCoalesced = false;      // Pending is the bounding box of more rectangles
  std::vector<TKvmDuplRect> Frame;    // the held frame's
  // Resource and desktop texture: the duplication's area and rotation.
  bool Desktop = false;
  // Texture.
  TKvmDuplTextureDesc Desc;
  TKvmX11ShmImage Memory;  // plain textures: Width x 4 per row
  bool Mapped = false;
  // Plain texture: a copy of the desktop into it failed since its last Map, or was asked of
  // the server for a screen of ScreenW x ScreenH (checked when the copies have landed).
  bool CopyFailed = false;
  bool CopiedFromScreen = false;
  // Context: scratch memory for reads that do not land straight in a texture.
  TKvmX11ShmImage Scratch;

  ~Object() {
    // Only through our own thread's connection (another may be closed already); the server
    // frees a connection's damage when it closes.
    if (Kind == KvmDuplKindDuplication && ConnectionId != 0 && ConnectionId == KvmX11ConnectionId() &&
        !KvmX11ConnectionBroken()) {
      if (DamageId) XDamageDestroy(Connection, DamageId);
      XFlush(Connection);
    }
  }
};

TKvmDuplRect KvmX11LogicalToTexture(const TKvmDuplRect& r, int32_t code, int32_t lw, int32_t lh) {
  switch (code) {
    case 1: return {r.Top, lw - r.Right, r.Bottom, lw - r.Left};
    case 2: return {lw - r.Right, lh - r.Bottom, lw - r.Left, lh - r.Top};
    case 3: return {lh - r.Bottom, r.Left, lh - r.Top, r.Right};
    default: return r;
  }
}

TKvmDuplRect KvmX11TextureToLogical(const TKvmDuplRect& r, int32_t code, int32_t lw, int32_t lh) {
  switch (code) {
    case 1: return {lw - r.Bottom, r.Left, lw - r.Top, r.Right};
    case 2: return {lw - r.Right, lh - r.Bottom, lw - r.Left, lh - r.Top};
    case 3: return {r.Top, lh - r.Right, r.Bottom, lh - r.Left};
    default: return r;
  }
}

void KvmX11RotateBox(const uint32_t* logical, const TKvmDuplRect& box, int32_t code, int32_t lw,
                     int32_t lh, uint8_t* out, size_t pitch) {
  const TKvmDuplRect area = KvmX11TextureToLogical(box, code, lw, lh);
  const size_t width = size_t(area.Right - area.Left);
  const bool turned = code % 2 == 1;
  const int32_t W = turned ? lh : lw, H = turned ? lw : lh;  // the texture
  // Texture pixel (tx, ty) shows logical pixel (px, py): the table of kvm_dxgi_convert.h
  // read backwards.
  for (int32_t ty = box.Top; ty < box.Bottom; ++ty) {
    uint32_t* row = reinterpret_cast<uint32_t*>(out + size_t(ty - box.Top) * pitch);
    for (int32_t tx = box.Left; tx < box.Right; ++tx) {
      int32_t px, py;
      switch (code) {
        case 1: px = H - 1 - ty, py = tx; break;
        case 2: px = W - 1 - tx, py = H - 1 - ty; break;
        case 3: px = ty, py = W - 1 - tx; break;
        default: px = tx, py = ty; break;
      }
      row[tx - box.Left] = logical[size_t(py - area.Top) * width + size_t(px - area.Left)];
    }
  }
}

TKvmX11Duplication::TKvmX11Duplication() = default;
TKvmX11Duplication::~TKvmX11Duplication() = default;

size_t TKvmX11Duplication::LiveObjects() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handles_.Size();
}

// --- Desktops, screen, monitors, cursor

bool TKvmX11Duplication::InputDesktopName(std::string* name) {
  if (!KvmX11Display()) return false;
  *name = "Default";
  return true;
}

bool TKvmX11Duplication::ThreadDesktopName(std::string* name) { return InputDesktopName(name); }

void TKvmX11Duplication::VirtualScreen(int32_t* left, int32_t* top, int32_t* width, int32_t* height) {
  *left = *top = 0;
  KvmX11ScreenSize(KvmX11Display(), width, height);
}

bool TKvmX11Duplication::EnumMonitors(const std::function<bool(uint64_t monitor)>& each) {
  std::vector<TKvmX11Monitor> monitors;
  if (!KvmX11Monitors(KvmX11Display(), monitors)) return false;
  for (const auto& m : monitors)
    if (!each(m.Handle)) break;
  return true;
}

bool TKvmX11Duplication::MonitorRect(uint64_t monitor, TKvmDuplRect* rect) {
  std::vector<TKvmX11Monitor> monitors;
  if (!KvmX11Monitors(KvmX11Display(), monitors)) return false;
  for (const auto& m : monitors) {
    if (m.Handle != monitor) continue;
    *rect = {m.Left, m.Top, m.Left + m.Width, m.Top + m.Height};
    return true;
  }
  return false;
}

bool TKvmX11Duplication::CursorInfo(bool* showing, int32_t* x, int32_t* y) {
  // The images never hold the pointer, so nothing the server could say would make the
  // module find it drawn in a frame: no request is made. The cursor service reads where it
  // is and what it looks like.
  if (!KvmX11Display()) return false;
  *showing = false;
  *x = *y = 0;
  return true;
}

// --- Factory, adapter, outputs, device

int32_t TKvmX11Duplication::CreateFactory(TKvmDuplHandle* factory) {
  *factory = 0;
  if (!KvmX11Display()) return KvmDuplErrUnsupported;
  std::lock_guard<std::mutex> lock(mu_);
  *factory = handles_.Add(std::make_unique<Object>());
  return KvmDuplOk;
}

int32_t TKvmX11Duplication::EnumAdapters(TKvmDuplHandle factory, uint32_t index, TKvmDuplHandle* adapter) {
  std::lock_guard<std::mutex> lock(mu_);
  *adapter = 0;
  if (!handles_.Find(factory, KvmDuplKindFactory)) return KvmDuplErrInvalidArg;
  if (index != 0) return KvmDuplErrNotFound;
  auto object = std::make_unique<Object>();
  object->Kind = KvmDuplKindAdapter;
  *adapter = handles_.Add(std::move(object));
  return KvmDuplOk;
}

int32_t TKvmX11Duplication::EnumOutputs(TKvmDuplHandle adapter, uint32_t index, TKvmDuplHandle* output) {
  *output = 0;
  std::vector<TKvmX11Monitor> monitors;
  const bool listed = KvmX11Monitors(KvmX11Display(), monitors);
  std::lock_guard<std::mutex> lock(mu_);
  if (!handles_.Find(adapter, KvmDuplKindAdapter)) return KvmDuplErrInvalidArg;
  if (!listed || index >= monitors.size()) return KvmDuplErrNotFound;
  auto object = std::make_unique<Object>();
  object->Kind = KvmDuplKindOutput;
  object->Monitor = monitors[index].Handle;
  *output = handles_.Add(std::move(object));
  return KvmDuplOk;
}

int32_t TKvmX11Duplication::GetOutputDesc(TKvmDuplHandle output, TKvmDuplOutputDesc* desc) {
  *desc = TKvmDuplOutputDesc{};
  uint64_t monitor;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Object* o = handles_.Find(output, KvmDuplKindOutput);
    if (!o) return KvmDuplErrInvalidArg;
    monitor = o->Monitor;
  }
  Display* display = KvmX11Display();
  std::vector<TKvmX11Monitor> monitors;
  if (!KvmX11Monitors(display, monitors)) return KvmDuplErrDeviceRemoved;
  desc->Monitor = monitor;
  for (const auto& m : monitors) {
    if (m.Handle != monitor) continue;
    std::u16string name = KvmUtf8ToUtf16(m.Name).substr(0, 31);
    std::copy(name.begin(), name.end(), desc->DeviceName);
    desc->DesktopCoordinates = {m.Left, m.Top, m.Left + m.Width, m.Top + m.Height};
    desc->AttachedToDesktop = true;
    desc->Rotation = RotationValue(RotationCode(display, m.Output));
  }
  return KvmDuplOk;  // a monitor gone meanwhile reads as detached
}

int32_t TKvmX11Duplication::QueryOutputDuplication(TKvmDuplHandle output) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!handles_.Find(output, KvmDuplKindOutput)) return KvmDuplErrNoInterface;
  }
  Display* display = KvmX11Display();
  if (!display || !DamageSupported(display) || !KvmX11FormatSupported(display)) return KvmDuplErrNoInterface;
  return KvmDuplOk;
}

int32_t TKvmX11Duplication::CreateDevice(TKvmDuplHandle adapter, TKvmDuplHandle* device,
                                         TKvmDuplHandle* context) {
  std::lock_guard<std::mutex> lock(mu_);
  return handles_.CreateDevice(adapter, device, context);
}

int32_t TKvmX11Duplication::CreateTexture(TKvmDuplHandle device, const TKvmDuplTextureDesc& desc,
                                          TKvmDuplHandle* texture) {
  *texture = 0;
  Display* display = KvmX11Display();
  std::lock_guard<std::mutex> lock(mu_);
  if (!handles_.Find(device, KvmDuplKindDevice)) return KvmDuplErrInvalidArg;
  if (desc.Width < 1 || desc.Height < 1 || desc.Width > 32768 || desc.Height > 32768 ||
      desc.Format != KvmDuplFormatBgra8 || desc.MipLevels != 1 || desc.ArraySize != 1 ||
      desc.SampleCount != 1 || uint64_t(desc.Width) * desc.Height > 67108864)
    return KvmDuplErrInvalidArg;
  if (desc.Usage == KvmDuplUsageStaging && desc.BindFlags != 0) return KvmDuplErrInvalidArg;
  if (!display) return KvmDuplErrDeviceRemoved;
  auto object = std::make_unique<Object>();
  object->Kind = KvmDuplKindTexture;
  object->Desc = desc;
  const size_t bytes = size_t(desc.Width) * desc.Height * 4;
  if (!object->Memory.Reserve(display, bytes)) return KvmDuplErrOutOfMemory;
  std::memset(object->Memory.Data(), 0, bytes);
  *texture = handles_.Add(std::move(object));
  return KvmDuplOk;
}

// --- Duplication

int32_t TKvmX11Duplication::DuplicateOutput(TKvmDuplHandle output, TKvmDuplHandle device,
                                            TKvmDuplHandle* duplication) {
  *duplication = 0;
  Display* display = KvmX11Display();
  std::lock_guard<std::mutex> lock(mu_);
  Object* o = handles_.Find(output, KvmDuplKindOutput);
  if (!o || !handles_.Find(device, KvmDuplKindDevice)) return KvmDuplErrInvalidArg;
  if (!display) return KvmDuplErrDeviceRemoved;
  int event, error;
  if (!XDamageQueryExtension(display, &event, &error) || !DamageSupported(display) ||
      !KvmX11FormatSupported(display))
    return KvmDuplErrUnsupported;
  auto d = std::make_unique<Object>();
  d->Kind = KvmDuplKindDuplication;
  d->Monitor = o->Monitor;
  std::vector<TKvmX11Monitor> monitors;
  if (!ReadLayout(display, d->AtStart, &monitors)) return KvmDuplErrDeviceRemoved;
  const TKvmX11Monitor* m = nullptr;
  for (const auto& each : monitors)
    if (each.Handle == o->Monitor) m = &each;
  if (!m) return KvmDuplErrAccessLost;  // gone since it was enumerated
  d->Area = {m->Left, m->Top, m->Width, m->Height};
  d->Code = RotationCode(display, m->Output);
  d->Connection = display;
  d->ConnectionId = KvmX11ConnectionId();
  d->DamageEvent = event + XDamageNotify;
  TKvmX11ErrorTrap trap(display);
  int randrError = 0;
  if (XRRQueryExtension(display, &d->RandrEvent, &randrError))
    XRRSelectInput(display, DefaultRootWindow(display),
                   RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  d->NextLayoutCheck = KvmTickMs() + kLayoutPollMs;
  d->DamageId = XDamageCreate(display, DefaultRootWindow(display), XDamageReportRawRectangles);
  if (trap.Error() != 0) return KvmDuplErrUnsupported;
  // Like a real duplication, the first frame is the whole output.
  d->Pending.push_back(KvmX11LogicalToTexture({0, 0, m->Width, m->Height}, d->Code, m->Width, m->Height));
  *duplication = handles_.Add(std::move(d));
  return KvmDuplOk;
}

void TKvmX11Duplication::GetDuplicationDesc(TKvmDuplHandle duplication, TKvmDuplDesc* desc) {
  std::lock_guard<std::mutex> lock(mu_);
  *desc = TKvmDuplDesc{};
  Object* d = handles_.Find(duplication, KvmDuplKindDuplication);
  if (!d) return;
  const bool turned = d->Code % 2 == 1;
  desc->Width = uint32_t(turned ? d->Area.Height : d->Area.Width);
  desc->Height = uint32_t(turned ? d->Area.Width : d->Area.Height);
  desc->RefreshNumerator = 60;
  desc->RefreshDenominator = 1;
  desc->Format = KvmDuplFormatBgra8;
  desc->Rotation = RotationValue(d->Code);
  desc->DesktopImageInSystemMemory = true;
}

// Adds a rectangle the server reported damaged (screen coordinates) to d.Pending, clipped
// to its monitor and in texture coordinates. Past kMaxRects the pending rectangles become
// their bounding box, so a burst of small drawings costs neither memory nor time.
void TKvmX11Duplication::AddDamage(Object& d, int32_t x, int32_t y, int32_t w, int32_t h) {
  const int32_t left = std::max<int32_t>(x - d.Area.Left, 0);
  const int32_t top = std::max<int32_t>(y - d.Area.Top, 0);
  const int32_t right = std::min<int64_t>(int64_t(x) + w - d.Area.Left, d.Area.Width);
  const int32_t bottom = std::min<int64_t>(int64_t(y) + h - d.Area.Top, d.Area.Height);
  if (right <= left || bottom <= top) return;
  const TKvmDuplRect r = KvmX11LogicalToTexture({left, top, right, bottom}, d.Code, d.Area.Width, d.Area.Height);
  const bool covered = std::any_of(d.Pending.begin(), d.Pending.end(), [&](const TKvmDuplRect& p) {
    return p.Left <= r.Left && p.Top <= r.Top && p.Right >= r.Right && p.Bottom >= r.Bottom;
  });
  if (covered) return;
  d.Pending.push_back(r);
  if (d.Pending.size() <= kMaxRects) return;
  TKvmDuplRect box = d.Pending.front();
  for (const auto& p : d.Pending) {
    box.Left = std::min(box.Left, p.Left), box.Top = std::min(box.Top, p.Top);
    box.Right = std::max(box.Right, p.Right), box.Bottom = std::max(box.Bottom, p.Bottom);
  }
  d.Pending.assign(1, box);
  d.PendingCoalesced = true;
}

// Takes the DamageNotify and RANDR events queued on d's connection (this thread's), reading
// what the server sent so far without waiting: a damaged rectangle goes to the duplication
// whose damage it is, a RANDR event makes every duplication on the connection compare its
// layout. Other events stay queued.
//
// The damage reports raw rectangles, so the events themselves say what changed and a frame
// costs no round trip to ask. The server still adds each rectangle to the damage's region:
// emptying it (a request without reply) keeps that region from growing complex.
void TKvmX11Duplication::TakeEventsLocked(Object& d) {
  Display* display = d.Connection;
  XEventsQueued(display, QueuedAfterReading);
  struct Types {
    int damage, randr;
  } types{d.DamageEvent, d.RandrEvent};
  auto ours = [](Display*, XEvent* e, XPointer arg) -> Bool {
    const auto* t = reinterpret_cast<const Types*>(arg);
    return e->type == t->damage ||
           (t->randr > 0 && (e->type == t->randr + RRScreenChangeNotify || e->type == t->randr + RRNotify));
  };
  XEvent event;
  // XCheckIfEvent reads and flushes when nothing queued matches: asked only while events
  // are queued, the usual frame costs one read.
  while (XQLength(display) > 0 && XCheckIfEvent(display, &event, ours, reinterpret_cast<XPointer>(&types))) {
    if (event.type == types.damage) {
      const auto& notify = reinterpret_cast<const XDamageNotifyEvent&>(event);
      handles_.ForEach(KvmDuplKindDuplication, [&](Object& o) {
        if (o.ConnectionId != d.ConnectionId || o.DamageId != notify.damage) return;
        AddDamage(o, notify.area.x, notify.area.y, notify.area.width, notify.area.height);
        o.Damaged = true;
      });
      continue;
    }
    XRRUpdateConfiguration(&event);
    handles_.ForEach(KvmDuplKindDuplication, [&](Object& o) {
      if (o.ConnectionId == d.ConnectionId) o.CheckLayout = true;
    });
  }
  handles_.ForEach(KvmDuplKindDuplication, [&](Object& o) {
    if (o.ConnectionId != d.ConnectionId || !o.Damaged) return;
    SubtractAll(display, o.DamageId);
    o.Damaged = false;
  });
}

int32_t TKvmX11Duplication::AcquireNextFrame(TKvmDuplHandle duplication, uint32_t timeoutMs,
                                             TKvmDuplFrameInfo* info, TKvmDuplHandle* resource) {
  *info = TKvmDuplFrameInfo{};
  *resource = 0;
  Display* display = KvmX11Display();
  std::lock_guard<std::mutex> lock(mu_);
  Object* d = handles_.Find(duplication, KvmDuplKindDuplication);
  if (!d || d->Held) return KvmDuplErrInvalidCall;
  if (!display) return KvmDuplErrDeviceRemoved;
  // Made on another thread's connection, or on one that broke and was replaced since.
  if (d->ConnectionId != KvmX11ConnectionId()) d->Lost = true;
  if (!d->Lost) {
    TakeEventsLocked(*d);
    const uint64_t tick = KvmTickMs();
    if (d->CheckLayout || tick >= d->NextLayoutCheck) {
      Layout now;
      if (!ReadLayout(display, now) || !(now == d->AtStart)) d->Lost = true;
      d->CheckLayout = false;
      d->NextLayoutCheck = tick + kLayoutPollMs;
    }
  }
  if (KvmX11ConnectionBroken()) {
    d->Lost = true;
    return KvmDuplErrDeviceRemoved;
  }
  if (d->Lost) return KvmDuplErrAccessLost;

  const uint64_t deadline = KvmTickMs() + timeoutMs;
  while (d->Pending.empty() && !KvmX11ConnectionBroken()) {
    const uint64_t now = KvmTickMs();
    if (now >= deadline) return KvmDuplErrWaitTimeout;
    waitsStarted_.fetch_add(1, std::memory_order_release);
    XFlush(display);
    pollfd fd{ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, int(std::min<uint64_t>(deadline - now, 1000)));
    TakeEventsLocked(*d);
  }
  if (KvmX11ConnectionBroken()) {
    d->Lost = true;  // for good: the damage object went with the connection
    return KvmDuplErrDeviceRemoved;
  }

  d->Frame.swap(d->Pending);
  d->Pending.clear();
  info->RectsCoalesced = d->PendingCoalesced;
  d->PendingCoalesced = false;
  d->Held = true;
  info->LastPresentTime = int64_t(KvmTickMs()) + 1;
  info->AccumulatedFrames = 1;
  info->TotalMetadataBufferSize = uint32_t(d->Frame.size() * sizeof(TKvmDuplRect));
  // The pointer is never in the image: report it shown. Its position is the cursor
  // service's to read (PointerX, PointerY stay 0): a query here would cost a round trip.
  info->LastMouseUpdateTime = info->LastPresentTime;
  info->PointerVisible = true;
  auto r = std::make_unique<Object>();
  r->Kind = KvmDuplKindResource;
  r->Monitor = d->Monitor;
  r->Area = d->Area;
  r->Code = d->Code;
  r->ScreenW = d->AtStart.ScreenW;
  r->ScreenH = d->AtStart.ScreenH;
  *resource = handles_.Add(std::move(r));
  return KvmDuplOk;
}

int32_t TKvmX11Duplication::GetFrameDirtyRects(TKvmDuplHandle duplication, uint32_t bufferBytes,
                                               TKvmDuplRect* rects, uint32_t* requiredBytes) {
  std::lock_guard<std::mutex> lock(mu_);
  *requiredBytes = 0;
  Object* d = handles_.Find(duplication, KvmDuplKindDuplication);
  if (!d || !d->Held) return KvmDuplErrInvalidCall;
  const uint64_t need = d->Frame.size() * sizeof(TKvmDuplRect);
  *requiredBytes = uint32_t(need);
  if (bufferBytes < need) return KvmDuplErrMoreData;
  if (!d->Frame.empty()) std::memcpy(rects, d->Frame.data(), size_t(need));
  return KvmDuplOk;
}

int32_t TKvmX11Duplication::GetFrameMoveRects(TKvmDuplHandle duplication, uint32_t,
                                              TKvmDuplMoveRect*, uint32_t* requiredBytes) {
  std::lock_guard<std::mutex> lock(mu_);
  *requiredBytes = 0;
  Object* d = handles_.Find(duplication, KvmDuplKindDuplication);
  return d && d->Held ? KvmDuplOk : KvmDuplErrInvalidCall;  // X reports no moves
}

int32_t TKvmX11Duplication::ReleaseFrame(TKvmDuplHandle duplication) {
  std::lock_guard<std::mutex> lock(mu_);
  Object* d = handles_.Find(duplication, KvmDuplKindDuplication);
  if (!d || !d->Held) return KvmDuplErrInvalidCall;
  d->Held = false;
  d->Frame.clear();
  return KvmDuplOk;
}

// --- Textures

int32_t TKvmX11Duplication::QueryFrameTexture(TKvmDuplHandle resource, TKvmDuplHandle* texture) {
  std::lock_guard<std::mutex> lock(mu_);
  *texture = 0;
  Object* r = handles_.Find(resource, KvmDuplKindResource);
  if (!r) return KvmDuplErrNoInterface;
  auto t = std::make_unique<Object>();
  t->Kind = KvmDuplKindTexture;
  t->Desktop = true;
  t->Area = r->Area;
  t->Code = r->Code;
  t->ScreenW = r->ScreenW;
  t->ScreenH = r->ScreenH;
  const bool turned = r->Code % 2 == 1;
  t->Desc.Width = uint32_t(turned ? r->Area.Height : r->Area.Width);
  t->Desc.Height = uint32_t(turned ? r->Area.Width : r->Area.Height);
  t->Desc.BindFlags = KvmDuplBindRenderTarget;
  *texture = handles_.Add(std::move(t));
  return KvmDuplOk;
}

void TKvmX11Duplication::GetTextureDesc(TKvmDuplHandle texture, TKvmDuplTextureDesc* desc) {
  std::lock_guard<std::mutex> lock(mu_);
  Object* t = handles_.Find(texture, KvmDuplKindTexture);
  *desc = t ? t->Desc : TKvmDuplTextureDesc{};
}

void TKvmX11Duplication::CopyResource(TKvmDuplHandle context, TKvmDuplHandle dst, TKvmDuplHandle src) {
  std::lock_guard<std::mutex> lock(mu_);
  CopyLocked(context, dst, 0, 0, src, nullptr);
}

void TKvmX11Duplication::CopySubresourceRegion(TKvmDuplHandle context, TKvmDuplHandle dst,
                                               uint32_t dstX, uint32_t dstY, TKvmDuplHandle src,
                                               const TKvmDuplBox& box) {
  std::lock_guard<std::mutex> lock(mu_);
  CopyLocked(context, dst, dstX, dstY, src, &box);
}

void TKvmX11Duplication::CopyLocked(TKvmDuplHandle context, TKvmDuplHandle dst, uint32_t dstX,
                                    uint32_t dstY, TKvmDuplHandle src, const TKvmDuplBox* box) {
  Object* c = handles_.Find(context, KvmDuplKindContext);
  Object* d = handles_.Find(dst, KvmDuplKindTexture);
  Object* s = handles_.Find(src, KvmDuplKindTexture);
  // Copies into the desktop image or into a mapped texture are ignored, as the GPU does.
  if (!c || !d || !s || d == s || d->Desktop || d->Mapped) return;
  const uint32_t sw = s->Desc.Width, sh = s->Desc.Height, dw = d->Desc.Width, dh = d->Desc.Height;
  TKvmDuplBox b;
  if (box) {
    b = *box;
  } else {
    if (sw != dw || sh != dh) return;
    b.Right = sw, b.Bottom = sh;
  }
  if (b.Left >= b.Right || b.Top >= b.Bottom || b.Right > sw || b.Bottom > sh || b.Front != 0 ||
      b.Back != 1 || uint64_t(dstX) + (b.Right - b.Left) > dw || uint64_t(dstY) + (b.Bottom - b.Top) > dh)
    return;
  const int32_t w = int32_t(b.Right - b.Left), h = int32_t(b.Bottom - b.Top);
  const size_t pitch = size_t(dw) * 4;
  uint8_t* out = d->Memory.Data() + size_t(dstY) * pitch + size_t(dstX) * 4;
  if (!s->Desktop) {
    // Copies the server still makes into either texture land before ours.
    s->Memory.Settle();
    d->Memory.Settle();
    const size_t spitch = size_t(sw) * 4;
    for (int32_t y = 0; y < h; ++y)
      std::memcpy(out + size_t(y) * pitch, s->Memory.Data() + size_t(b.Top + y) * spitch + size_t(b.Left) * 4,
                  size_t(w) * 4);
    return;
  }
  Display* display = KvmX11Display();
  const int32_t screenW = s->ScreenW, screenH = s->ScreenH;  // unchanged while not lost
  // From here a copy that cannot be made fails the texture's next Map: the box would
  // otherwise keep the pixels of an earlier frame.
  if (!display) {
    d->CopyFailed = true;
    return;
  }
  // The logical rectangle of the desktop behind the box.
  const TKvmDuplRect logical = KvmX11TextureToLogical({int32_t(b.Left), int32_t(b.Top), int32_t(b.Right), int32_t(b.Bottom)},
                                                s->Code, s->Area.Width, s->Area.Height);
  const int32_t lx = s->Area.Left + logical.Left, ly = s->Area.Top + logical.Top;
  const int32_t lw = logical.Right - logical.Left, lh = logical.Bottom - logical.Top;
  const bool inside = lx >= 0 && ly >= 0 && int64_t(lx) + lw <= screenW && int64_t(ly) + lh <= screenH;
  // An upright image: the server copies the box straight into the texture's segment, and
  // Map waits once for all the copies of a frame.
  // A screen that shrank since the frame was acquired leaves part of the box uncopied,
  // without an error: Map compares the size the copies met with the frame's.
  if (s->Code == 0 && inside && d->Memory.CopyFromScreen(lx, ly, lw, lh, int32_t(dstX), int32_t(dstY), int32_t(dw), int32_t(dh))) {
    d->CopiedFromScreen = true;
    d->ScreenW = screenW;
    d->ScreenH = screenH;
    return;
  }
  // Without shared pixmaps, whole rows land straight in the texture's segment.
  if (s->Code == 0 && inside && dstX == 0 && uint32_t(w) == dw && d->Memory.OnThisConnection()) {
    if (!d->Memory.Read(lx, ly, lw, lh, size_t(dstY) * pitch)) d->CopyFailed = true;
    return;
  }
  TKvmX11ShmImage& scratch = c->Scratch;
  if (!scratch.Reserve(display, size_t(lw) * size_t(lh) * 4 * (inside ? 1 : 2)) ||
      !scratch.ReadClipped(lx, ly, lw, lh, screenW, screenH)) {
    d->CopyFailed = true;
    return;
  }
  const uint32_t* in = reinterpret_cast<const uint32_t*>(scratch.Data());
  d->Memory.Settle();
  if (s->Code == 0) {
    for (int32_t y = 0; y < h; ++y) std::memcpy(out + size_t(y) * pitch, in + size_t(y) * size_t(lw), size_t(w) * 4);
    return;
  }
  KvmX11RotateBox(in, {int32_t(b.Left), int32_t(b.Top), int32_t(b.Right), int32_t(b.Bottom)}, s->Code,
                  s->Area.Width, s->Area.Height, out, pitch);
}

int32_t TKvmX11Duplication::Map(TKvmDuplHandle context, TKvmDuplHandle texture, TKvmDuplMapped* mapped) {
  std::lock_guard<std::mutex> lock(mu_);
  *mapped = TKvmDuplMapped{};
  Object* t = handles_.Find(texture, KvmDuplKindTexture);
  if (!handles_.Find(context, KvmDuplKindContext) || !t || t->Desktop || t->Mapped || t->Desc.Usage != KvmDuplUsageStaging ||
      !(t->Desc.CpuAccessFlags & KvmDuplCpuAccessRead))
    return KvmDuplErrInvalidArg;
  // The copies into it read the screen: after a broken connection they did not happen.
  int32_t screenW = 0, screenH = 0;
  const bool measured = t->Memory.SettleMeasuring(&screenW, &screenH);
  if (KvmX11ConnectionBroken()) return KvmDuplErrDeviceRemoved;
  // A copy that failed, or met a screen of another size than its frame's, left stale pixels:
  // the frame fails as a lost access does, and the caller opens the duplication again.
  const bool stale = t->CopyFailed || (t->CopiedFromScreen && measured &&
                                       (screenW != t->ScreenW || screenH != t->ScreenH));
  t->CopyFailed = t->CopiedFromScreen = false;
  if (stale) return KvmDuplErrAccessLost;
  t->Mapped = true;
  mapped->Data = t->Memory.Data();
  mapped->RowPitch = t->Desc.Width * 4;
  mapped->DepthPitch = mapped->RowPitch * t->Desc.Height;
  return KvmDuplOk;
}

void TKvmX11Duplication::Unmap(TKvmDuplHandle context, TKvmDuplHandle texture) {
  std::lock_guard<std::mutex> lock(mu_);
  Object* t = handles_.Find(texture, KvmDuplKindTexture);
  if (handles_.Find(context, KvmDuplKindContext) && t) t->Mapped = false;
}

void TKvmX11Duplication::Release(TKvmDuplHandle object) {
  std::unique_ptr<Object> gone;  // destroyed outside the lock
  std::lock_guard<std::mutex> lock(mu_);
  gone = handles_.Take(object);
}
