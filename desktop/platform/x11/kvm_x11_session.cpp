#include "kvm_x11_session.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "kvm_base.h"
#include "kvm_x11_display.h"

namespace {

// The one input desktop of a display; any non-zero value would do.
constexpr uint64_t kInputDesktop = 1;
// WM_CLASS is two short names: 64 words (256 bytes) hold any locker's.
constexpr uint32_t kMaxClassWords = 64;

// The WM_CLASS classes of the screen lockers whose windows tell that the screen is locked.
// A locker shows an override-redirect window above everything for as long as it holds the
// screen; the MIT-SCREEN-SAVER state says nothing of a lock (the server's own idle blanking
// turns it on too, and any input turns it off again).
constexpr std::string_view kLockerClasses[] = {"xsecurelock"};

// The WM_CLASS value is "instance\0class\0"; true when the class is a known locker's.
bool IsLockerClass(const char* value, size_t length) {
  std::string_view all(value, length);
  size_t split = all.find('\0');
  if (split == std::string_view::npos) return false;
  std::string_view cls = all.substr(split + 1);
  if (size_t end = cls.find('\0'); end != std::string_view::npos) cls = cls.substr(0, end);
  for (std::string_view known : kLockerClasses)
    if (cls == known) return true;
  return false;
}

// True when a mapped override-redirect child of the root window belongs to a known locker.
// Three round trips whatever the number of windows: the tree, then every window's
// attributes, then the class of the mapped override-redirect ones, each batch pipelined.
bool LockerWindowShown(Display* dpy) {
  xcb_connection_t* c = XGetXCBConnection(dpy);
  if (!c) return false;
  xcb_query_tree_reply_t* tree =
      xcb_query_tree_reply(c, xcb_query_tree(c, xcb_window_t(DefaultRootWindow(dpy))), nullptr);
  if (!tree) {
    if (xcb_connection_has_error(c)) XSync(dpy, False);  // Xlib meets the failure too
    return false;
  }
  const xcb_window_t* children = xcb_query_tree_children(tree);
  const size_t count = size_t(std::max(0, xcb_query_tree_children_length(tree)));
  std::vector<xcb_get_window_attributes_cookie_t> attrs(count);
  for (size_t i = 0; i < count; ++i) attrs[i] = xcb_get_window_attributes(c, children[i]);
  std::vector<xcb_window_t> candidates;
  for (size_t i = 0; i < count; ++i) {
    xcb_generic_error_t* error = nullptr;  // a window destroyed meanwhile
    xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(c, attrs[i], &error);
    free(error);
    if (!a) continue;
    if (a->override_redirect && a->map_state == XCB_MAP_STATE_VIEWABLE)
      candidates.push_back(children[i]);
    free(a);
  }
  free(tree);
  std::vector<xcb_get_property_cookie_t> classes(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i)
    classes[i] = xcb_get_property(c, 0, candidates[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0,
                                  kMaxClassWords);
  bool shown = false;
  for (size_t i = 0; i < candidates.size(); ++i) {
    xcb_generic_error_t* error = nullptr;
    xcb_get_property_reply_t* p = xcb_get_property_reply(c, classes[i], &error);
    free(error);
    if (!p) continue;
    const int length = xcb_get_property_value_length(p);
    if (p->format == 8 && length > 0)
      shown = shown || IsLockerClass(static_cast<const char*>(xcb_get_property_value(p)),
                                     size_t(length));
    free(p);
  }
  return shown;
}

// LockerWindowShown of this thread's connection, asked at most once per
// KvmX11LockerCheckMs: the facade asks before every capture and every input.
bool LockerShown(Display* dpy) {
  thread_local uint64_t connection = 0;
  thread_local uint64_t checkedAt = 0;
  thread_local bool shown = false;
  const uint64_t now = KvmTickMs();
  if (connection != KvmX11ConnectionId() || checkedAt == 0 ||
      now - checkedAt >= KvmX11LockerCheckMs) {
    shown = LockerWindowShown(dpy);
    connection = KvmX11ConnectionId();
    checkedAt = std::max<uint64_t>(now, 1);
  }
  return shown;
}

}  // namespace

uint32_t TKvmX11Session::SessionIdOf(const std::string& displayName) {
  size_t colon = displayName.rfind(':');
  if (colon == std::string::npos || colon + 1 >= displayName.size()) return 0;
  uint64_t number = 0;
  size_t i = colon + 1;
  for (; i < displayName.size() && displayName[i] >= '0' && displayName[i] <= '9'; ++i) {
    number = number * 10 + uint64_t(displayName[i] - '0');
    if (number >= 0xFFFFFFFEu) return 0;
  }
  if (i == colon + 1) return 0;
  return uint32_t(number + 1);
}

bool TKvmX11Session::ProcessSessionId(uint32_t& sessionId) {
  sessionId = 0;
  Display* dpy = KvmX11Display();
  if (!dpy) return false;
  sessionId = SessionIdOf(DisplayString(dpy));
  if (sessionId == 0) sessionId = 1;  // an unusual name: still one interactive session
  return true;
}

bool TKvmX11Session::QueryConnectState(uint32_t, std::string& info) {
  info.assign(4, '\0');  // KvmConnectStateActive, little-endian
  static_assert(KvmConnectStateActive == 0);
  return true;
}

bool TKvmX11Session::QueryUiAccess(uint32_t& value) {
  value = 1;
  return true;
}

uint64_t TKvmX11Session::OpenInputDesktop() {
  if (!KvmX11Display()) return 0;
  open_.fetch_add(1);
  return kInputDesktop;
}

bool TKvmX11Session::DesktopName(uint64_t desktop, std::u16string& name) {
  name.clear();
  Display* dpy = KvmX11Display();
  if (desktop != kInputDesktop || !dpy) return false;
  const bool locked = LockerShown(dpy);
  if (KvmX11ConnectionBroken()) return false;
  name = locked ? u"Winlogon" : u"Default";
  return true;
}

bool TKvmX11Session::ThreadDesktopName(std::u16string& name) {
  name = u"Default";
  return true;
}

void TKvmX11Session::CloseDesktop(uint64_t desktop) {
  if (desktop == kInputDesktop) open_.fetch_sub(1);
}
