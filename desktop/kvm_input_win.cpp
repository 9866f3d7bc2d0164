#include "kvm_input_win.h"

#include <algorithm>
#include <vector>

#include "kvm_base.h"
#include "kvm_coords.h"
#include "kvm_monitors.h"
#include "kvm_platform.h"
#include "kvm_platform_display.h"
#include "kvm_platform_input.h"
#include "kvm_platform_session.h"

namespace {

// Wheel units per notch.
constexpr int32_t kWheelDelta = 120;
// Absolute coordinates span 0..65535 over the virtual desktop.
constexpr int64_t kAbsoluteSpan = 65536;
// Mouse actions as parsed from the 'M' message.
constexpr uint8_t kActionMove = 0;
constexpr uint8_t kActionPress = 1;
constexpr uint8_t kActionRelease = 2;
// Below this sum of (white - black) over the three channels a pixel inverts what lies under
// it (light on black, dark on white); such pixels are shown as opaque black.
constexpr int kInvertThreshold = -192;

const char* const kErrMove = "Windows rejected pointer movement.";
const char* const kErrButton = "Windows rejected the mouse button event.";
const char* const kErrWheel = "Windows rejected the mouse wheel event.";
const char* const kErrUnicode = "Windows rejected Unicode input (session or permissions).";
const char* const kErrKey = "SendInput rejected (Windows session or permissions).";
const char* const kErrShortcutCount = "Invalid shortcut key count.";
const char* const kErrShortcutKey = "Invalid shortcut virtual key.";
const char* const kErrShortcut = "Windows rejected the shortcut (session or permissions).";

uint32_t Send(std::span<const TKvmInputRecord> records) {
  IKvmInputApi* in = KvmPlatform().Input;
  return in ? in->SendInput(records) : 0;
}

bool SendOne(const TKvmInputRecord& record) { return Send({&record, 1}) >= 1; }

TKvmInputRecord MouseRecord(int32_t dx, int32_t dy, uint32_t data, uint32_t flags) {
  TKvmInputRecord r;
  r.Type = TKvmInputType::Mouse;
  r.Dx = dx;
  r.Dy = dy;
  r.MouseData = data;
  r.Flags = flags;
  return r;
}

TKvmInputRecord KeyRecord(uint16_t vk, uint16_t scan, uint32_t flags) {
  TKvmInputRecord r;
  r.Type = TKvmInputType::Keyboard;
  r.Vk = vk;
  r.Scan = scan;
  r.Flags = flags;
  return r;
}

// Pause's code, E1 1D 45, is the one with the 0xE1 prefix, and a keystroke has no way to say
// so: it carries one byte and at most the extended-key flag (the 0xE0 prefix). Windows' own
// keystroke messages report Pause as 0x45 without the flag (Num Lock is 0x45 with it); its
// low byte 0x1D would read as left Control.
constexpr uint16_t kPauseCode = 0xE11D;
constexpr uint16_t kPauseKeystrokeScan = 0x45;

// The scan code of a key and its record flags (the extended-key flag, for a listed key or
// one whose code has the 0xE0 prefix: the media and browser keys, among others); false when
// this desktop cannot type the key at all. The flag stands for the 0xE0 prefix only: Pause
// goes without it, as Windows reports it.
bool MapKey(uint16_t vk, uint16_t& scan, uint32_t& flags) {
  scan = 0;
  flags = 0;
  IKvmInputApi* in = KvmPlatform().Input;
  uint16_t code = 0;
  if (!in || !in->MapVirtualKey(vk, code)) return false;
  scan = code == kPauseCode ? kPauseKeystrokeScan : code & 0xFF;
  if (IsKvmExtendedKey(vk) || (code >> 8) == 0xE0) flags = KvmKeyExtended;
  return true;
}

char16_t FoldAscii(char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; }

bool EqualNoCase(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  return true;
}

int64_t Abs64(int64_t v) { return v < 0 ? -v : v; }

// Centre of pixel `p` of an axis starting at `origin` and `size` pixels long, in absolute
// units, clamped to 0..65535.
int32_t AbsoluteCoordinate(int32_t p, int32_t origin, int32_t size) {
  int64_t v = ((int64_t(p) - origin) * 2 + 1) * kAbsoluteSpan / (int64_t(size) * 2);
  return int32_t(std::clamp<int64_t>(v, 0, kAbsoluteSpan - 1));
}

}  // namespace

// --- Unit state ------------------------------------------------------------------------

void TKvmInputUnit::Reset() { *this = TKvmInputUnit(); }

TKvmInputUnit& KvmInputUnit() {
  static TKvmInputUnit unit;
  return unit;
}

// --- Session queries -------------------------------------------------------------------

int32_t QuerySessionState(std::string& id) {
  id.clear();
  IKvmSessionApi* s = KvmPlatform().Session;
  uint32_t session = 0;
  if (!s || !s->ProcessSessionId(session)) return 0;
  id = "windows:" + std::to_string(session);
  if (session == 0) return 3;  // the services session has no interactive desktop
  std::string info;
  if (!s->QueryConnectState(session, info)) return 0;
  if (info.size() < 4) return 0;
  uint32_t state = uint32_t(uint8_t(info[0])) | uint32_t(uint8_t(info[1])) << 8 |
                   uint32_t(uint8_t(info[2])) << 16 | uint32_t(uint8_t(info[3])) << 24;
  if (state != KvmConnectStateActive) return 3;
  return IsInputDesktopOurs() ? 1 : 2;
}

bool IsInputDesktopOurs() {
  IKvmSessionApi* s = KvmPlatform().Session;
  if (!s) return false;
  uint64_t desktop = s->OpenInputDesktop();
  if (desktop == 0) return false;
  std::u16string input, own;
  bool named = s->DesktopName(desktop, input) && s->ThreadDesktopName(own);
  s->CloseDesktop(desktop);
  return named && EqualNoCase(input, own) && !EqualNoCase(input, u"Winlogon");
}

// --- Input injection -------------------------------------------------------------------

bool IsKvmExtendedKey(uint16_t vk) {
  return std::find(std::begin(KvmExtendedKeys), std::end(KvmExtendedKeys), vk) !=
         std::end(KvmExtendedKeys);
}

bool MovePointerTo(int32_t x, int32_t y) {
  IKvmDisplayApi* d = KvmPlatform().Display;
  if (!d) return false;
  int32_t vx = d->GetSystemMetric(TKvmSystemMetric::VirtualScreenLeft);
  int32_t vy = d->GetSystemMetric(TKvmSystemMetric::VirtualScreenTop);
  int32_t vw = d->GetSystemMetric(TKvmSystemMetric::VirtualScreenWidth);
  int32_t vh = d->GetSystemMetric(TKvmSystemMetric::VirtualScreenHeight);
  if (vw < 1 || vh < 1) return false;

  TKvmInputUnit& u = KvmInputUnit();
  IKvmCursorApi* c = KvmPlatform().Cursor;
  int32_t px = 0, py = 0;
  if (c && c->GetCursorPos(px, py)) {
    if (px == x && py == y) {
      u.LastMoveValid = true;
      u.LastMoveX = x;
      u.LastMoveY = y;
      return true;
    }
    // The system may place the pointer one pixel off the centre it was sent to; asking for
    // the same target again would send the same move for nothing.
    if (u.LastMoveValid && x == u.LastMoveX && y == u.LastMoveY &&
        Abs64(int64_t(px) - x) <= 1 && Abs64(int64_t(py) - y) <= 1)
      return true;
  }

  TKvmInputRecord move =
      MouseRecord(AbsoluteCoordinate(x, vx, vw), AbsoluteCoordinate(y, vy, vh), 0,
                  KvmMouseMove | KvmMouseVirtualDesk | KvmMouseAbsolute);
  if (!SendOne(move)) return false;
  u.LastMoveValid = true;
  u.LastMoveX = x;
  u.LastMoveY = y;
  return true;
}

void InjectPointerEvent(uint8_t action, uint8_t button, uint16_t nx, uint16_t ny) {
  TKvmMonitor target;
  GetCurrentMonitor(target);
  int32_t x = 0, y = 0;
  if (NormalizedToScreen(target.Rect, nx, ny, x, y)) {
    // A release must not be lost to a failed move: the button would stay down.
    if (!MovePointerTo(x, y) && action != kActionRelease) throw Exception(kErrMove);
  } else if (action != kActionRelease) {
    return;
  }
  if (action == kActionMove) return;

  bool press = (action == kActionPress);
  uint32_t flag;
  switch (button) {
    case 1: flag = press ? KvmMouseLeftDown : KvmMouseLeftUp; break;
    case 2: flag = press ? KvmMouseRightDown : KvmMouseRightUp; break;
    case 3: flag = press ? KvmMouseMiddleDown : KvmMouseMiddleUp; break;
    default: return;
  }
  if (!SendOne(MouseRecord(0, 0, 0, flag))) throw Exception(kErrButton);
}

void InjectWheel(int16_t delta) {
  if (delta == 0) return;
  uint32_t data = uint32_t(int32_t(delta) * kWheelDelta);
  if (!SendOne(MouseRecord(0, 0, data, KvmMouseWheel))) throw Exception(kErrWheel);
}

void InjectCodePoint(uint32_t cp) {
  if (cp < 0x20 || cp > 0x10FFFF) return;
  uint16_t units[2];
  size_t count = 1;
  if (cp <= 0xFFFF) {
    units[0] = uint16_t(cp);
  } else {
    uint32_t c = cp - 0x10000;
    units[0] = uint16_t(0xD800 | (c >> 10));
    units[1] = uint16_t(0xDC00 | (c & 0x3FF));
    count = 2;
  }
  for (size_t i = 0; i < count; ++i) {
    if (!SendOne(KeyRecord(0, units[i], KvmKeyUnicode))) throw Exception(kErrUnicode);
    if (!SendOne(KeyRecord(0, units[i], KvmKeyUnicode | KvmKeyUp))) throw Exception(kErrUnicode);
  }
}

void InjectKey(bool down, uint16_t vk) {
  if (vk > 255) return;
  uint16_t scan = 0;
  uint32_t flags = 0;
  // A key this desktop cannot type is never down, so there is nothing to press or release.
  // Refusing its release instead would leave the server retrying it forever.
  if (!MapKey(vk, scan, flags)) return;
  if (!down) flags |= KvmKeyUp;
  if (!SendOne(KeyRecord(vk, scan, flags))) throw Exception(kErrKey);
}

void InjectShortcut(const TKvmShortcutKeys& keys) {
  size_t n = keys.size();
  if (n < 2 || n > 3) throw Exception(kErrShortcutCount);
  std::vector<TKvmInputRecord> records;
  records.reserve(2 * n);
  for (size_t i = 0; i < 2 * n; ++i) {
    bool press = i < n;
    uint16_t vk = press ? keys[i] : keys[2 * n - 1 - i];
    uint16_t scan = 0;
    uint32_t flags = 0;
    if (vk < 1 || vk > 255 || !MapKey(vk, scan, flags)) throw Exception(kErrShortcutKey);
    if (!press) flags |= KvmKeyUp;
    records.push_back(KeyRecord(vk, scan, flags));
  }
  uint32_t inserted = Send(records);
  if (inserted >= 2 * n) return;
  // Part of the batch went in: the keys it pressed and did not release are still down on the
  // desktop, and nobody else tracks them. Their releases are the last records of the batch:
  // after k < n presses the last k, after n presses and some releases the rest.
  size_t k = inserted;
  size_t from = std::max(k, 2 * n - k);
  if (from < 2 * n) Send(std::span<const TKvmInputRecord>(records).subspan(from));
  throw Exception(kErrShortcut);
}

bool TryLockWorkStation() {
  IKvmInputApi* in = KvmPlatform().Input;
  return in && in->LockWorkStation();
}

bool GetSasMode(int32_t& asUser) {
  asUser = 1;
  IKvmSessionApi* s = KvmPlatform().Session;
  if (!s) return false;
  uint32_t uiAccess = 0;
  if (s->QueryUiAccess(uiAccess) && uiAccess != 0) return true;
  uint32_t session = 0;
  if (s->ProcessSessionId(session) && session == 0) {
    asUser = 0;
    return true;
  }
  return false;
}

int32_t InjectSas() {
  int32_t asUser = 1;
  if (!GetSasMode(asUser)) return 1;
  IKvmInputApi* in = KvmPlatform().Input;
  if (!in) return 0;
  return in->SendSecureAttention(asUser != 0) == TKvmSasCall::SasCalled ? 2 : 0;
}

// --- Cursor ----------------------------------------------------------------------------

bool QueryCursorState(uint16_t& nx, uint16_t& ny, TKvmCursorShape& shape) {
  nx = 0;
  ny = 0;
  ClearCursorShape(shape);
  uint64_t now = KvmPlatform().Clock->NowMs();
  TKvmInputUnit& u = KvmInputUnit();
  IKvmCursorApi* c = KvmPlatform().Cursor;

  TKvmCursorInfo info;
  bool visible = c && c->GetCursorInfo(info) && info.Showing;
  bool havePosition = false;
  int32_t x = 0, y = 0;
  if (visible) {
    x = info.X;
    y = info.Y;
    havePosition = true;
  } else if (c) {
    havePosition = c->GetCursorPos(x, y);
  }

  if (havePosition) {
    TKvmMonitor target;
    GetCurrentMonitor(target);
    if (!ScreenToNormalized(target.Rect, x, y, nx, ny)) return false;  // never outside

    if (visible) {
      if (info.Handle == u.CachedCursorHandle && u.CachedCursorShape.Hash != 0) {
        shape = u.CachedCursorShape;
      } else if (CaptureCursorShape(info.Handle, shape)) {
        u.CachedCursorHandle = info.Handle;
        u.CachedCursorShape = shape;
      } else if (u.CachedCursorShape.Hash != 0) {
        shape = u.CachedCursorShape;  // the handle is not remembered: try again next time
      }
      if (shape.Hash == 0) return false;
      u.LastCursorX = nx;
      u.LastCursorY = ny;
      u.LastCursorTick = now;
      return true;
    }
  }

  // No position, or inside but hidden: keep the last report for the grace period.
  if (u.CachedCursorShape.Hash != 0 && u.LastCursorTick != 0 && now >= u.LastCursorTick &&
      now - u.LastCursorTick <= KvmCursorGraceMs) {
    nx = u.LastCursorX;
    ny = u.LastCursorY;
    shape = u.CachedCursorShape;
    return true;
  }
  return false;
}

namespace {

// Deletes the icon's bitmaps when the capture ends, whichever way.
struct TIconBitmaps {
  IKvmCursorApi* Api;
  const TKvmIconInfo& Info;
  ~TIconBitmaps() {
    if (Info.ColorBitmap) Api->DeleteBitmap(Info.ColorBitmap);
    if (Info.MaskBitmap) Api->DeleteBitmap(Info.MaskBitmap);
  }
};

// Frees both drawing surfaces when the capture ends, also half-created ones.
struct TSurfaces {
  TKvmCursorSurface Black, White;
  ~TSurfaces() {
    FreeDibSurface(Black);
    FreeDibSurface(White);
  }
};

// One shape pixel from the same pixel drawn on black (k) and on white (w), B, G, R.
void ShapePixel(const uint8_t* k, const uint8_t* w, uint8_t* out) {
  int d = (int(w[0]) - k[0]) + (int(w[1]) - k[1]) + (int(w[2]) - k[2]);
  if (d < kInvertThreshold) {
    out[0] = out[1] = out[2] = 0;
    out[3] = 255;
    return;
  }
  int t = std::clamp(d / 3, 0, 255);  // how much of the background shows through
  int a = 255 - t;
  if (a == 0) {
    out[0] = out[1] = out[2] = out[3] = 0;
    return;
  }
  // Drawn on black, the colour is already multiplied by its coverage; no channel may exceed
  // the alpha of a premultiplied pixel.
  out[0] = uint8_t(std::min<int>(k[0], a));
  out[1] = uint8_t(std::min<int>(k[1], a));
  out[2] = uint8_t(std::min<int>(k[2], a));
  out[3] = uint8_t(a);
}

}  // namespace

bool CaptureCursorShape(uint64_t cursor, TKvmCursorShape& shape) {
  ClearCursorShape(shape);
  IKvmCursorApi* c = KvmPlatform().Cursor;
  TKvmIconInfo icon;
  if (!c || cursor == 0 || !c->GetIconInfo(cursor, icon)) return false;
  TIconBitmaps bitmaps{c, icon};

  uint64_t measured = icon.ColorBitmap ? icon.ColorBitmap : icon.MaskBitmap;
  int32_t bw = 0, bh = 0;
  if (measured == 0 || !c->GetBitmapSize(measured, bw, bh)) return false;
  int64_t w = Abs64(bw), h = Abs64(bh);
  if (icon.ColorBitmap == 0) h /= 2;  // monochrome: the AND half above the XOR half
  if (w < 1 || w > KvmMaxCursorSide || h < 1 || h > KvmMaxCursorSide) return false;
  if (icon.HotX >= w || icon.HotY >= h) return false;

  TSurfaces s;
  if (!CreateFilledDib(int32_t(w), int32_t(h), 0, s.Black)) return false;
  if (!CreateFilledDib(int32_t(w), int32_t(h), 255, s.White)) return false;
  if (!c->DrawCursor(s.Black, cursor, int32_t(w), int32_t(h))) return false;
  if (!c->DrawCursor(s.White, cursor, int32_t(w), int32_t(h))) return false;
  if (!c->Flush()) return false;

  size_t count = size_t(w) * size_t(h);
  shape.Width = uint16_t(w);
  shape.Height = uint16_t(h);
  shape.HotX = uint16_t(icon.HotX);
  shape.HotY = uint16_t(icon.HotY);
  shape.Pixels.resize(count * 4);
  uint8_t* out = reinterpret_cast<uint8_t*>(shape.Pixels.data());
  for (size_t i = 0; i < count; ++i)
    ShapePixel(s.Black.Pixels + i * 4, s.White.Pixels + i * 4, out + i * 4);
  shape.Hash = CursorShapeHash(shape);
  return true;
}

uint32_t CursorShapeHash(const TKvmCursorShape& shape) {
  uint32_t h = 2166136261u;
  auto mix = [&h](uint8_t b) { h = (h ^ b) * 16777619u; };
  for (uint16_t v : {shape.Width, shape.Height, shape.HotX, shape.HotY}) {
    mix(uint8_t(v & 0xFF));
    mix(uint8_t(v >> 8));
  }
  for (char b : shape.Pixels) mix(uint8_t(b));
  return h == 0 ? 1 : h;
}

bool CreateFilledDib(int32_t w, int32_t h, uint8_t grey, TKvmCursorSurface& surface) {
  surface = {};
  IKvmCursorApi* c = KvmPlatform().Cursor;
  if (!c || !c->CreateSurface(w, h, surface) || surface.Handle == 0 ||
      surface.Pixels == nullptr) {
    FreeDibSurface(surface);
    return false;
  }
  size_t count = size_t(w) * size_t(h);
  for (size_t i = 0; i < count; ++i) {
    uint8_t* p = surface.Pixels + i * 4;
    p[0] = p[1] = p[2] = grey;
    p[3] = 255;
  }
  return true;
}

void FreeDibSurface(TKvmCursorSurface& surface) {
  IKvmCursorApi* c = KvmPlatform().Cursor;
  if (surface.Handle && c) c->FreeSurface(surface);
  surface = {};
}
