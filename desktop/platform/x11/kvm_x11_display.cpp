#include "kvm_x11_display.h"

#include <cstdlib>
#include <mutex>

namespace {

// The first error seen on this thread while a trap is active; -1 when no trap is active.
thread_local int trapped_error = -1;

int OnXError(Display*, XErrorEvent* event) {
  if (trapped_error == 0) trapped_error = event->error_code;
  return 0;  // never exit: an untrapped error is simply ignored
}

void InitXlibOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(&OnXError);
  });
}

struct ThreadConnection {
  Display* display = nullptr;
  bool tried = false;
  ~ThreadConnection() {
    if (display) XCloseDisplay(display);
  }
};

thread_local ThreadConnection connection;

}  // namespace

Display* KvmX11Display() {
  if (!connection.tried) {
    connection.tried = true;
    InitXlibOnce();
    connection.display = XOpenDisplay(nullptr);
  }
  return connection.display;
}

bool KvmX11DisplayAvailable() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return false;
  InitXlibOnce();
  Display* probe = XOpenDisplay(nullptr);
  if (!probe) return false;
  XCloseDisplay(probe);
  return true;
}

TKvmX11ErrorTrap::TKvmX11ErrorTrap(Display* display) : display_(display), saved_(trapped_error) {
  InitXlibOnce();
  if (display_) XSync(display_, False);  // errors of earlier requests are not ours
  trapped_error = 0;
}

TKvmX11ErrorTrap::~TKvmX11ErrorTrap() {
  if (display_) XSync(display_, False);
  trapped_error = saved_;
}

int TKvmX11ErrorTrap::Error() {
  if (display_) XSync(display_, False);
  return trapped_error;
}
