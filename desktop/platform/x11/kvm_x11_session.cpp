#include "kvm_x11_session.h"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <cstdlib>

#include "kvm_x11_display.h"

namespace {

// The one input desktop of a display; any non-zero value would do.
constexpr uint64_t kInputDesktop = 1;

// True while MIT-SCREEN-SAVER reports the saver on; false when it is off, or when the
// extension is missing or the query fails (the desktop then counts as ours).
bool SaverActive(Display* dpy) {
  int event = 0, error = 0;
  if (!XScreenSaverQueryExtension(dpy, &event, &error)) return false;
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info) return false;
  bool on = false;
  TKvmX11ErrorTrap trap(dpy);
  if (XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), info) && trap.Error() == 0)
    on = info->state == ScreenSaverOn;
  XFree(info);
  return on;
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
  const bool saver = SaverActive(dpy);
  if (KvmX11ConnectionBroken()) return false;
  name = saver ? u"Winlogon" : u"Default";
  return true;
}

bool TKvmX11Session::ThreadDesktopName(std::u16string& name) {
  name = u"Default";
  return true;
}

void TKvmX11Session::CloseDesktop(uint64_t desktop) {
  if (desktop == kInputDesktop) open_.fetch_sub(1);
}
