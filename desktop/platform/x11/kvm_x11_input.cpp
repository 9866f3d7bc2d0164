#include "kvm_x11_input.h"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "kvm_base.h"
#include "kvm_x11_display.h"
#include "kvm_x11_screen.h"

extern char** environ;

namespace {

constexpr int32_t kWheelDelta = 120;
constexpr int64_t kAbsoluteSpan = 65536;
// The binding of a spare keycode whose remapping failed: matches no keysym, restored like any.
constexpr uint32_t kUnknownBinding = 0xFFFFFFFFu;

// This thread's connection once XTEST is known to be there; null otherwise.
Display* XtestDisplay() {
  thread_local TKvmX11ExtensionProbe probe;
  return KvmX11DisplayWith(probe, [](Display* dpy) {
    int event = 0, error = 0, major = 0, minor = 0;
    return XTestQueryExtension(dpy, &event, &error, &major, &minor) != 0;
  });
}

// The keyboard map changes announced to a connection: key ranges, or the whole map.
struct TKeymapChanges {
  bool Whole = false;
  std::vector<std::pair<int, int>> Ranges;  // first keycode, count
  void Add(int first, int count) {
    if (count > 0) Ranges.emplace_back(first, count);
  }
};

// Takes the keyboard map change notices queued on this connection. Xlib keeps its copy of the
// map until told otherwise, and with XKB the server announces changes only to connections
// that ask for them: the first call on a connection asks.
TKeymapChanges DrainKeymapNotices(Display* dpy) {
  thread_local int xkbEvent = -1;  // the XKB event code; -2 when XKB is missing
  thread_local uint64_t selectedOn = 0;  // the connection the XKB events were asked on
  if (selectedOn != KvmX11ConnectionId()) xkbEvent = -1, selectedOn = KvmX11ConnectionId();
  if (xkbEvent == -1) {
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    xkbEvent = -2;
    if (XkbQueryExtension(dpy, &opcode, &xkbEvent, &error, &major, &minor)) {
      const unsigned mask = XkbMapNotifyMask | XkbNewKeyboardNotifyMask;
      XkbSelectEvents(dpy, XkbUseCoreKbd, mask, mask);
    }
  }
  TKeymapChanges changes;
  XEvent e;
  while (XCheckTypedEvent(dpy, MappingNotify, &e)) {
    if (e.xmapping.request == MappingKeyboard) changes.Add(e.xmapping.first_keycode, e.xmapping.count);
    if (e.xmapping.request == MappingModifier) changes.Whole = true;
  }
  while (xkbEvent >= 0 && XCheckTypedEvent(dpy, xkbEvent, &e)) {
    const XkbEvent* x = reinterpret_cast<XkbEvent*>(&e);
    if (x->any.xkb_type == XkbNewKeyboardNotify) changes.Whole = true;
    if (x->any.xkb_type != XkbMapNotify) continue;
    const XkbMapNotifyEvent& m = x->map;
    // Key types, virtual modifiers and the modifier map weigh on every key.
    if (m.changed & (XkbKeyTypesMask | XkbVirtualModsMask | XkbModifierMapMask))
      changes.Whole = true;
    if (m.changed & XkbKeySymsMask) changes.Add(m.first_key_sym, m.num_key_syms);
    if (m.changed & XkbKeyActionsMask) changes.Add(m.first_key_act, m.num_key_acts);
    if (m.changed & XkbKeyBehaviorsMask) changes.Add(m.first_key_behavior, m.num_key_behaviors);
    if (m.changed & XkbExplicitComponentsMask) changes.Add(m.first_key_explicit, m.num_key_explicit);
    if (m.changed & XkbVirtualModMapMask) changes.Add(m.first_vmodmap_key, m.num_vmodmap_keys);
  }
  return changes;
}

// Has Xlib read keys [first, first + count) again on their next lookup.
void RefreshKeys(Display* dpy, int first, int count) {
  XMappingEvent all{};
  all.type = MappingNotify;
  all.display = dpy;
  all.request = MappingKeyboard;
  all.first_keycode = first;
  all.count = count;
  XRefreshKeyboardMapping(&all);
}

// The modifier keys pressed around a key typed as it is.
constexpr uint8_t kDirectShift = 1;
constexpr uint8_t kDirectLevel3 = 2;

bool IsHighSurrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Virtual keys 0xA6..0xB7: browser, volume, media and launch keys.
constexpr uint32_t kMediaKeysyms[] = {
    XF86XK_Back,       XF86XK_Forward,        XF86XK_Refresh,         XF86XK_Stop,
    XF86XK_Search,     XF86XK_Favorites,      XF86XK_HomePage,        XF86XK_AudioMute,
    XF86XK_AudioLowerVolume, XF86XK_AudioRaiseVolume, XF86XK_AudioNext, XF86XK_AudioPrev,
    XF86XK_AudioStop,  XF86XK_AudioPlay,      XF86XK_Mail,            XF86XK_AudioMedia,
    XF86XK_MyComputer, XF86XK_Calculator};

}  // namespace

TKvmX11Input::TKvmX11Input(std::vector<TKvmX11Locker> lockers, uint64_t spareHoldMs,
                           size_t maxSpares)
    : lockers_(std::move(lockers)), spareHoldMs_(spareHoldMs), maxSpares_(maxSpares) {}

TKvmX11Input::~TKvmX11Input() { RestoreKeyboardMapping(); }

// --- Key tables ------------------------------------------------------------------------

uint32_t TKvmX11Input::VirtualKeyToKeysym(uint16_t vk, bool extended) {
  if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
  if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
  if (vk >= 0x60 && vk <= 0x69) return XK_KP_0 + (vk - 0x60);
  if (vk >= 0x70 && vk <= 0x87) return XK_F1 + (vk - 0x70);  // F1..F24
  if (vk >= 0xA6 && vk <= 0xB7) return kMediaKeysyms[vk - 0xA6];
  switch (vk) {
    case 0x08: return XK_BackSpace;
    case 0x09: return XK_Tab;
    case 0x0C: return XK_Clear;
    case 0x0D: return extended ? XK_KP_Enter : XK_Return;
    case 0x10: return XK_Shift_L;
    case 0x11: return extended ? XK_Control_R : XK_Control_L;
    case 0x12: return extended ? XK_Alt_R : XK_Alt_L;
    case 0x13: return XK_Pause;
    case 0x14: return XK_Caps_Lock;
    case 0x1B: return XK_Escape;
    case 0x20: return XK_space;
    case 0x21: return XK_Prior;
    case 0x22: return XK_Next;
    case 0x23: return XK_End;
    case 0x24: return XK_Home;
    case 0x25: return XK_Left;
    case 0x26: return XK_Up;
    case 0x27: return XK_Right;
    case 0x28: return XK_Down;
    case 0x29: return XK_Select;
    case 0x2A: return XK_Print;
    case 0x2B: return XK_Execute;
    case 0x2C: return XK_Print;  // print screen
    case 0x2D: return XK_Insert;
    case 0x2E: return XK_Delete;
    case 0x2F: return XK_Help;
    case 0x5B: return XK_Super_L;
    case 0x5C: return XK_Super_R;
    case 0x5D: return XK_Menu;
    case 0x5F: return XF86XK_Sleep;
    case 0x6A: return XK_KP_Multiply;
    case 0x6B: return XK_KP_Add;
    case 0x6C: return XK_KP_Separator;
    case 0x6D: return XK_KP_Subtract;
    case 0x6E: return XK_KP_Decimal;
    case 0x6F: return XK_KP_Divide;
    case 0x90: return XK_Num_Lock;
    case 0x91: return XK_Scroll_Lock;
    case 0xA0: return XK_Shift_L;
    case 0xA1: return XK_Shift_R;
    case 0xA2: return XK_Control_L;
    case 0xA3: return XK_Control_R;
    case 0xA4: return XK_Alt_L;
    case 0xA5: return XK_Alt_R;
    // Punctuation keys of a US layout.
    case 0xBA: return XK_semicolon;
    case 0xBB: return XK_equal;
    case 0xBC: return XK_comma;
    case 0xBD: return XK_minus;
    case 0xBE: return XK_period;
    case 0xBF: return XK_slash;
    case 0xC0: return XK_grave;
    case 0xDB: return XK_bracketleft;
    case 0xDC: return XK_backslash;
    case 0xDD: return XK_bracketright;
    case 0xDE: return XK_apostrophe;
    case 0xE2: return XK_less;  // the extra key of 102-key keyboards
    default: return 0;
  }
}

uint32_t TKvmX11Input::CodePointToKeysym(uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp > 0x10FFFF) return 0;
  if (IsHighSurrogate(cp) || IsLowSurrogate(cp)) return 0;
  if (cp <= 0xFF) return cp;
  return 0x01000000u + cp;
}

// --- Keyboard map ----------------------------------------------------------------------

bool TKvmX11Input::IsSpare(unsigned keycode) const {
  return std::any_of(spares_.begin(), spares_.end(),
                     [keycode](const TSpare& s) { return s.Keycode == keycode; });
}

void TKvmX11Input::FollowKeymap(Display* dpy) {
  TKeymapChanges changes = DrainKeymapNotices(dpy);
  bool outside = changes.Whole;
  for (const auto& [first, count] : changes.Ranges)
    for (int code = first; code < first + count && !outside; ++code)
      outside = !IsSpare(unsigned(code));
  if (outside) {
    // Another layout, or keys changed by another client: everything is looked up again.
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(dpy, &minCode, &maxCode);
    RefreshKeys(dpy, minCode, maxCode - minCode + 1);
    directValid_ = false;
    return;
  }
  // Spare keycodes only, ours: the direct keys stand.
  for (const auto& [first, count] : changes.Ranges) RefreshKeys(dpy, first, count);
}

void TKvmX11Input::BuildDirectKeys(Display* dpy, unsigned state) {
  direct_.clear();
  directValid_ = true;
  directState_ = state;
  shiftKey_ = level3Key_ = 0;
  level3Mask_ = 0;
  XModifierKeymap* modmap = XGetModifierMapping(dpy);
  if (!modmap) return;
  std::vector<bool> modifierKey(256, false);
  const int per = modmap->max_keypermod;
  for (int mod = 0; mod < 8; ++mod) {
    for (int i = 0; i < per; ++i) {
      const KeyCode code = modmap->modifiermap[mod * per + i];
      if (code == 0) continue;
      modifierKey[code] = true;
      const KeySym sym = XkbKeycodeToKeysym(dpy, code, 0, 0);
      if (mod == ShiftMapIndex && (shiftKey_ == 0 || sym == XK_Shift_L)) shiftKey_ = code;
      if (sym == XK_ISO_Level3_Shift && level3Key_ == 0) {
        level3Key_ = code;
        level3Mask_ = 1u << mod;
      }
    }
  }
  XFreeModifiermap(modmap);

  int minCode = 0, maxCode = 0;
  XDisplayKeycodes(dpy, &minCode, &maxCode);
  // The fewest modifiers first: a keysym found without Shift is typed without it.
  for (uint8_t mods = 0; mods < 4; ++mods) {
    if ((mods & kDirectShift) && !shiftKey_) continue;
    if ((mods & kDirectLevel3) && !level3Key_) continue;
    const unsigned extra = ((mods & kDirectShift) ? ShiftMask : 0) |
                           ((mods & kDirectLevel3) ? level3Mask_ : 0);
    for (int code = minCode; code <= maxCode; ++code) {
      if (modifierKey[size_t(code)] || IsSpare(unsigned(code))) continue;
      // The keysym an X client reads from this key at that state, Caps Lock included (Xlib
      // applies it only when asked for the text too).
      XKeyEvent ev{};
      ev.type = KeyPress;
      ev.display = dpy;
      ev.keycode = unsigned(code);
      ev.state = state | extra;
      KeySym sym = NoSymbol;
      char text[16];
      XLookupString(&ev, text, sizeof text, &sym, nullptr);
      if (sym != NoSymbol && sym <= 0xFFFFFFFFu)
        direct_.emplace(uint32_t(sym), TDirectKey{uint8_t(code), mods});
    }
  }
}

bool TKvmX11Input::DirectKeyFor(Display* dpy, uint32_t keysym, TDirectKey& key) {
  XkbStateRec st{};
  if (XkbGetState(dpy, XkbUseCoreKbd, &st) != Success) return false;
  // A held or latched modifier would change the key, and pressing it again would not.
  if (st.base_mods != 0 || st.latched_mods != 0 || st.base_group != 0 || st.latched_group != 0)
    return false;
  // Clients disagree on what Caps Lock does to a key's case: cased keysyms take a spare then.
  KeySym lower = 0, upper = 0;
  XConvertCase(keysym, &lower, &upper);
  if ((st.locked_mods & LockMask) && lower != upper) return false;
  const unsigned state = XkbStateFieldFromRec(&st);
  if (!directValid_ || directState_ != state) BuildDirectKeys(dpy, state);
  auto it = direct_.find(keysym);
  if (it == direct_.end()) return false;
  key = it->second;
  return true;
}

// --- Spare keycodes --------------------------------------------------------------------

void TKvmX11Input::FindSpares(Display* dpy) {
  sparesFound_ = true;
  int minCode = 0, maxCode = 0, perCode = 0;
  XDisplayKeycodes(dpy, &minCode, &maxCode);
  if (minCode < 8 || maxCode > 255 || maxCode < minCode) return;
  KeySym* map = XGetKeyboardMapping(dpy, KeyCode(minCode), maxCode - minCode + 1, &perCode);
  if (!map) return;
  std::vector<bool> modifierKey(256, false);
  if (XModifierKeymap* modmap = XGetModifierMapping(dpy)) {
    for (int i = 0; i < 8 * modmap->max_keypermod; ++i)
      modifierKey[modmap->modifiermap[i]] = true;
    XFreeModifiermap(modmap);
  }
  // From the top down: the highest keycodes are the least likely to exist on a real keyboard.
  for (int code = maxCode; code >= minCode && spares_.size() < maxSpares_; --code) {
    const KeySym* row = map + size_t(code - minCode) * size_t(perCode);
    if (!modifierKey[size_t(code)] &&
        std::all_of(row, row + perCode, [](KeySym s) { return s == NoSymbol; }))
      spares_.push_back({uint8_t(code), 0, 0});
  }
  XFree(map);
  directValid_ = false;  // the direct keys leave the spares out
}

uint8_t TKvmX11Input::SpareFor(Display* dpy, uint32_t keysym) {
  if (!sparesFound_) FindSpares(dpy);
  if (spares_.empty()) return 0;
  auto bound = std::find_if(spares_.begin(), spares_.end(),
                            [keysym](const TSpare& s) { return s.Keysym == keysym; });
  if (bound == spares_.end()) {
    // The one never pressed, else the least recently pressed (never pressed counts as 0).
    bound = std::min_element(spares_.begin(), spares_.end(), [](const TSpare& a, const TSpare& b) {
      return a.PressedAt < b.PressedAt;
    });
    if (bound->PressedAt != 0) {
      const uint64_t readyAt = bound->PressedAt + spareHoldMs_;
      XSync(dpy, False);
      for (uint64_t now = KvmTickMs(); now < readyAt; now = KvmTickMs())
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<uint64_t>(readyAt - now, 10)));
    }
    // The same keysym at both levels: Shift or Caps Lock must not change the character.
    KeySym syms[2] = {KeySym(keysym), KeySym(keysym)};
    TKvmX11ErrorTrap trap(dpy);
    XChangeKeyboardMapping(dpy, bound->Keycode, 2, syms, 1);
    if (trap.Error() != 0) {
      // Whatever the keycode holds now, it is no longer known to be empty or ours.
      bound->Keysym = kUnknownBinding;
      return 0;
    }
    bound->Keysym = keysym;  // synced above: the server has the new map before the press
  }
  bound->PressedAt = std::max<uint64_t>(KvmTickMs(), 1);
  return bound->Keycode;
}

size_t TKvmX11Input::SpareCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return spares_.size();
}

void TKvmX11Input::RestoreKeyboardMapping() {
  std::lock_guard<std::mutex> lock(mu_);
  Display* dpy = KvmX11Display();
  if (!dpy) return;
  // One request per run of consecutive spares holding a binding: fewer change notices.
  std::vector<uint8_t> codes;
  for (const TSpare& s : spares_)
    if (s.Keysym != 0) codes.push_back(s.Keycode);
  std::sort(codes.begin(), codes.end());
  for (size_t i = 0; i < codes.size();) {
    size_t j = i + 1;
    while (j < codes.size() && codes[j] == codes[j - 1] + 1) ++j;
    std::vector<KeySym> none(j - i, NoSymbol);
    XChangeKeyboardMapping(dpy, codes[i], 1, none.data(), int(j - i));
    i = j;
  }
  for (TSpare& s : spares_) s.Keysym = 0, s.PressedAt = 0;
  XSync(dpy, False);
}

// --- Records ---------------------------------------------------------------------------

bool TKvmX11Input::SendMouse(Display* dpy, const TKvmInputRecord& r) {
  if (r.Flags & KvmMouseMove) {
    if (r.Flags & KvmMouseAbsolute) {
      // The root window's size now: Xlib's own copy is the size when the connection opened,
      // and the connection outlives any resize.
      int32_t liveW = 0, liveH = 0;
      if (!KvmX11ScreenSize(dpy, &liveW, &liveH) || liveW < 1 || liveH < 1) return false;
      const int64_t w = liveW, h = liveH;
      int64_t x = std::clamp<int64_t>(r.Dx, 0, kAbsoluteSpan - 1) * w / kAbsoluteSpan;
      int64_t y = std::clamp<int64_t>(r.Dy, 0, kAbsoluteSpan - 1) * h / kAbsoluteSpan;
      if (!XTestFakeMotionEvent(dpy, DefaultScreen(dpy), int(x), int(y), CurrentTime))
        return false;
    } else if (!XTestFakeRelativeMotionEvent(dpy, r.Dx, r.Dy, CurrentTime)) {
      return false;
    }
  }
  static constexpr struct {
    uint32_t Flag;
    unsigned Button;
    bool Press;
  } kButtons[] = {{KvmMouseLeftDown, 1, true},   {KvmMouseLeftUp, 1, false},
                  {KvmMouseRightDown, 3, true},  {KvmMouseRightUp, 3, false},
                  {KvmMouseMiddleDown, 2, true}, {KvmMouseMiddleUp, 2, false}};
  for (const auto& b : kButtons)
    if ((r.Flags & b.Flag) && !XTestFakeButtonEvent(dpy, b.Button, b.Press, CurrentTime))
      return false;
  if (r.Flags & KvmMouseWheel) {
    int64_t amount = int32_t(r.MouseData);
    unsigned button = amount > 0 ? 4 : 5;
    int64_t clicks = std::clamp<int64_t>((amount < 0 ? -amount : amount) / kWheelDelta, 1,
                                         KvmX11MaxWheelClicks);
    for (int64_t i = 0; amount != 0 && i < clicks; ++i)
      if (!XTestFakeButtonEvent(dpy, button, True, CurrentTime) ||
          !XTestFakeButtonEvent(dpy, button, False, CurrentTime))
        return false;
  }
  return true;
}

bool TKvmX11Input::TypeCodePoint(Display* dpy, uint32_t cp) {
  uint32_t keysym = CodePointToKeysym(cp);
  if (keysym == 0) return true;  // nothing to type
  TDirectKey key;
  if (DirectKeyFor(dpy, keysym, key)) {
    // Modifiers pressed in order, released in reverse, whatever fails in between.
    uint8_t held[2] = {};
    size_t n = 0;
    bool ok = true;
    if (key.Mods & kDirectShift) held[n++] = shiftKey_;
    if (key.Mods & kDirectLevel3) held[n++] = level3Key_;
    size_t pressed = 0;
    for (; pressed < n && ok; ++pressed) ok = XTestFakeKeyEvent(dpy, held[pressed], True, CurrentTime);
    if (ok)
      ok = XTestFakeKeyEvent(dpy, key.Keycode, True, CurrentTime) &&
           XTestFakeKeyEvent(dpy, key.Keycode, False, CurrentTime);
    while (pressed > 0) ok = XTestFakeKeyEvent(dpy, held[--pressed], False, CurrentTime) && ok;
    return ok;
  }
  uint8_t keycode = SpareFor(dpy, keysym);
  if (keycode == 0) return false;
  return XTestFakeKeyEvent(dpy, keycode, True, CurrentTime) &&
         XTestFakeKeyEvent(dpy, keycode, False, CurrentTime);
}

bool TKvmX11Input::SendKey(Display* dpy, const TKvmInputRecord& r) {
  bool up = (r.Flags & KvmKeyUp) != 0;
  if (r.Flags & KvmKeyUnicode) {
    uint32_t unit = r.Scan;
    if (up) return true;  // typed on the press
    if (IsHighSurrogate(unit)) {
      pendingHigh_ = uint16_t(unit);
      return true;
    }
    uint32_t cp = unit;
    if (IsLowSurrogate(unit)) {
      if (pendingHigh_ == 0) return true;  // a lone low half: dropped
      cp = 0x10000 + ((uint32_t(pendingHigh_) - 0xD800) << 10) + (unit - 0xDC00);
    }
    pendingHigh_ = 0;
    return TypeCodePoint(dpy, cp);
  }
  const bool extended = (r.Flags & KvmKeyExtended) != 0;
  // A key held down is released (and repeated) on the keycode its press went to: the map
  // may have changed since, and the keysym may now be on another keycode or on none.
  const uint32_t held = uint32_t(r.Vk) << 1 | (extended ? 1u : 0u);
  auto pressed = held_.find(held);
  KeyCode keycode = 0;
  if (pressed != held_.end()) {
    keycode = pressed->second;
  } else {
    uint32_t keysym = VirtualKeyToKeysym(r.Vk, extended);
    keycode = keysym ? XKeysymToKeycode(dpy, keysym) : 0;
  }
  if (keycode == 0) return false;
  if (!XTestFakeKeyEvent(dpy, keycode, !up, CurrentTime)) return false;
  if (up) {
    if (pressed != held_.end()) held_.erase(pressed);
  } else {
    held_[held] = keycode;
  }
  return true;
}

uint32_t TKvmX11Input::SendInput(std::span<const TKvmInputRecord> records) {
  Display* dpy = XtestDisplay();
  if (!dpy || records.empty()) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  FollowKeymap(dpy);
  const bool grab = records.size() > 1;
  if (grab) XGrabServer(dpy);
  uint32_t sent = 0;
  for (const TKvmInputRecord& r : records) {
    // A Unicode unit other than a low surrogate ends any pair in progress.
    bool pairing = r.Type == TKvmInputType::Keyboard && (r.Flags & KvmKeyUnicode) &&
                   ((r.Flags & KvmKeyUp) || IsLowSurrogate(r.Scan) || IsHighSurrogate(r.Scan));
    if (!pairing) pendingHigh_ = 0;
    bool ok = r.Type == TKvmInputType::Mouse ? SendMouse(dpy, r) : SendKey(dpy, r);
    if (!ok) break;
    ++sent;
  }
  if (grab) XUngrabServer(dpy);
  XSync(dpy, False);
  return KvmX11ConnectionBroken() ? 0 : sent;  // nothing reached a server that went away
}

bool TKvmX11Input::MapVirtualKey(uint16_t vk, uint16_t& scan) {
  scan = 0;
  Display* dpy = XtestDisplay();
  uint32_t keysym = VirtualKeyToKeysym(vk, false);
  if (!dpy || keysym == 0) return false;
  std::lock_guard<std::mutex> lock(mu_);
  FollowKeymap(dpy);
  KeyCode keycode = XKeysymToKeycode(dpy, keysym);
  // A key held down can always be released, on its own keycode, whatever the map says now.
  for (uint32_t extended : {0u, 1u})
    if (auto held = held_.find(uint32_t(vk) << 1 | extended); held != held_.end() && keycode == 0)
      keycode = held->second;
  if (keycode == 0) return false;
  scan = keycode >= 8 ? uint16_t(keycode - 8) : 0;  // the kernel's key code under evdev
  return true;
}

// --- Lock and secure attention ---------------------------------------------------------

namespace {

bool EnvSet(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

// Starts `command` (an absolute path, then the argument vector) without waiting for it: in a
// session of its own, so that the terminal's signals to the server never end a locker that
// holds the screen, with the signals the server blocks or ignores back to their defaults,
// and its standard descriptors on /dev/null (the server's own are close-on-exec). The
// process id, or -1 when it could not be started.
pid_t SpawnDetached(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (size_t i = 1; i < command.size(); ++i) argv.push_back(const_cast<char*>(command[i].c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  bool ready = true;
  for (int fd = 0; fd <= 2; ++fd)
    ready = ready && posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                                      fd == 0 ? O_RDONLY : O_WRONLY, 0) == 0;
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ready = ready && posix_spawnattr_setsigmask(&attr, &none) == 0 &&
          posix_spawnattr_setsigdefault(&attr, &defaults) == 0 &&
          posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                              POSIX_SPAWN_SETSID) == 0;
  pid_t pid = -1;
  if (ready && posix_spawn(&pid, command[0].c_str(), &actions, &attr, argv.data(), environ) != 0)
    pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

TKvmX11LockerContext TKvmX11LockerContext::Now() {
  TKvmX11LockerContext context;
  // A graphical session of logind: a login over ssh has a logind session too, but locking
  // it would not lock this display.
  const char* type = std::getenv("XDG_SESSION_TYPE");
  context.LogindSession = EnvSet("XDG_SESSION_ID") && type && std::string_view(type) == "x11" &&
                          access("/run/systemd/seats", F_OK) == 0;
  context.NamedDesktop = EnvSet("XDG_CURRENT_DESKTOP");
  return context;
}

bool TKvmX11LockerContext::Applies(TKvmX11LockerUse use) const {
  switch (use) {
    case TKvmX11LockerUse::Anywhere: return true;
    case TKvmX11LockerUse::LogindSession: return LogindSession;
    case TKvmX11LockerUse::NamedDesktop: return NamedDesktop;
  }
  return false;
}

std::vector<TKvmX11Locker> KvmX11DefaultLockers() {
  return {
      {{"/usr/bin/loginctl", "loginctl", "lock-session"}, TKvmX11LockerUse::LogindSession},
      {{"/usr/bin/xdg-screensaver", "xdg-screensaver", "lock"}, TKvmX11LockerUse::NamedDesktop},
      {{"/usr/bin/xsecurelock", "xsecurelock"}, TKvmX11LockerUse::Anywhere},
  };
}

int TKvmX11Input::StartLocker() const {
  const TKvmX11LockerContext context = TKvmX11LockerContext::Now();
  for (const TKvmX11Locker& locker : lockers_) {
    const auto& command = locker.Command;
    if (!context.Applies(locker.Use)) continue;
    if (command.size() < 2 || command[0].empty() || command[0][0] != '/') continue;
    if (access(command[0].c_str(), X_OK) != 0) continue;  // not installed
    const pid_t pid = SpawnDetached(command);
    if (pid > 0) return int(pid);
  }
  return 0;
}

bool TKvmX11Input::LockWorkStation() { return locker_.Lock(); }

TKvmSasCall TKvmX11Input::SendSecureAttention(bool) { return TKvmSasCall::SasLibraryMissing; }
