#include "kvm_xvfb_monitors.h"

#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstring>

#include "kvm_x11_display.h"

namespace {

// The first output of the screen: Xvfb's only one (0 when there is none).
RROutput FirstOutput(::Display* display) {
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(display, DefaultRootWindow(display));
  const RROutput output = res && res->noutput > 0 ? res->outputs[0] : 0;
  if (res) XRRFreeScreenResources(res);
  return output;
}

void RootSize(::Display* display, int* width, int* height) {
  *width = *height = 0;
  ::Window root;
  int x, y;
  unsigned w, h, border, depth;
  if (!XGetGeometry(display, DefaultRootWindow(display), &root, &x, &y, &w, &h, &border, &depth))
    return;
  *width = int(w), *height = int(h);
}

// The mode of that size on `output`, created on first use; 0 when the server refused it.
RRMode ModeOf(::Display* display, RROutput output, int width, int height) {
  const Window root = DefaultRootWindow(display);
  XRRScreenResources* res = XRRGetScreenResources(display, root);
  if (!res) return 0;
  RRMode mode = 0;
  for (int i = 0; i < res->nmode && !mode; ++i)
    if (int(res->modes[i].width) == width && int(res->modes[i].height) == height)
      mode = res->modes[i].id;
  XRRFreeScreenResources(res);
  if (mode) return mode;
  // A new mode: only its size matters to Xvfb, the timings need only be consistent.
  std::string name = std::to_string(width) + "x" + std::to_string(height) + "_test";
  XRRModeInfo info;
  std::memset(&info, 0, sizeof info);
  info.width = unsigned(width), info.height = unsigned(height);
  info.hSyncStart = info.width + 1, info.hSyncEnd = info.width + 2, info.hTotal = info.width + 3;
  info.vSyncStart = info.height + 1, info.vSyncEnd = info.height + 2, info.vTotal = info.height + 3;
  info.dotClock = uint64_t(info.hTotal) * info.vTotal * 60;
  info.name = name.data();
  info.nameLength = unsigned(name.size());
  TKvmX11ErrorTrap trap(display);
  mode = XRRCreateMode(display, root, &info);
  XRRAddOutputMode(display, output, mode);
  return trap.Error() == 0 ? mode : 0;
}

}  // namespace

bool KvmXvfbSetScreenSize(::Display* display, int width, int height) {
  if (!display || width <= 0 || height <= 0) return false;
  const Window root = DefaultRootWindow(display);
  RROutput output = FirstOutput(display);
  const RRMode mode = output ? ModeOf(display, output, width, height) : 0;
  if (!mode) return false;
  XRRScreenResources* res = XRRGetScreenResources(display, root);
  if (!res) return false;
  RRCrtc crtc = 0;
  if (XRROutputInfo* info = XRRGetOutputInfo(display, res, output)) {
    crtc = info->crtc ? info->crtc : (info->ncrtc > 0 ? info->crtcs[0] : 0);
    XRRFreeOutputInfo(info);
  }
  int w = 0, h = 0;
  RootSize(display, &w, &h);
  TKvmX11ErrorTrap trap(display);
  // The output's picture must fit the screen at every step: grow the screen first, set the
  // mode, then shrink the screen to it.
  XGrabServer(display);
  if (width > w || height > h)
    XRRSetScreenSize(display, root, std::max(w, width), std::max(h, height), std::max(w, width),
                     std::max(h, height));
  if (crtc) XRRSetCrtcConfig(display, res, crtc, CurrentTime, 0, 0, mode, RR_Rotate_0, &output, 1);
  XRRSetScreenSize(display, root, width, height, width, height);
  XUngrabServer(display);
  XRRFreeScreenResources(res);
  return trap.Error() == 0;
}

TKvmXvfbMonitors::TKvmXvfbMonitors(int width, int height)
    : server_(std::make_unique<TKvmXvfb>(width, height)), width_(width), height_(height) {
  if (!server_->Running()) return;
  control_ = XOpenDisplay(server_->Name().c_str());
  int event = 0, error = 0, major = 0, minor = 0;
  if (control_ &&
      (!XRRQueryExtension(control_, &event, &error) || !XRRQueryVersion(control_, &major, &minor) ||
       major < 1 || (major == 1 && minor < 5))) {
    XCloseDisplay(control_);  // no RANDR monitors: of no use to these tests
    control_ = nullptr;
  }
}

TKvmXvfbMonitors::~TKvmXvfbMonitors() {
  if (control_) XCloseDisplay(control_);
  server_.reset();
}

uint64_t TKvmXvfbMonitors::Atom(const std::string& name) {
  return control_ ? XInternAtom(control_, name.c_str(), False) : 0;
}

bool TKvmXvfbMonitors::SetMonitor(const std::string& name, int x, int y, int width, int height,
                                  bool onOutput) {
  if (!control_) return false;
  const RROutput output = onOutput ? FirstOutput(control_) : 0;
  if (onOutput && !output) return false;
  XRRMonitorInfo* m = XRRAllocateMonitor(control_, output ? 1 : 0);
  if (!m) return false;
  m->name = XInternAtom(control_, name.c_str(), False);
  m->x = x, m->y = y, m->width = width, m->height = height;
  m->mwidth = width, m->mheight = height;
  if (output) m->outputs[0] = output;
  // The server refuses a name in use: the old monitor goes first, within one grab, so that
  // no client ever sees the layout without it.
  bool known = false;
  for (const Monitor& each : Monitors(false)) known = known || each.Name == name;
  TKvmX11ErrorTrap trap(control_);
  XGrabServer(control_);
  if (known) XRRDeleteMonitor(control_, DefaultRootWindow(control_), m->name);
  XRRSetMonitor(control_, DefaultRootWindow(control_), m);
  XUngrabServer(control_);
  XFree(m);
  return trap.Error() == 0;
}

bool TKvmXvfbMonitors::DeleteMonitor(const std::string& name) {
  if (!control_) return false;
  TKvmX11ErrorTrap trap(control_);
  XRRDeleteMonitor(control_, DefaultRootWindow(control_),
                   XInternAtom(control_, name.c_str(), False));
  return trap.Error() == 0;
}

bool TKvmXvfbMonitors::SetScreenSize(int width, int height) {
  return control_ && width <= width_ && height <= height_ &&
         KvmXvfbSetScreenSize(control_, width, height);
}

bool TKvmXvfbMonitors::Reset() {
  if (!control_) return false;
  bool ok = true;
  for (const Monitor& m : Monitors(false))
    if (!m.Automatic) ok = DeleteMonitor(m.Name) && ok;
  int w = 0, h = 0;
  ScreenSize(&w, &h);
  if (w != width_ || h != height_) ok = SetScreenSize(width_, height_) && ok;
  return ok;
}

std::vector<TKvmXvfbMonitors::Monitor> TKvmXvfbMonitors::Monitors(bool activeOnly) {
  std::vector<Monitor> out;
  if (!control_) return out;
  int count = 0;
  XRRMonitorInfo* list = XRRGetMonitors(control_, DefaultRootWindow(control_), activeOnly, &count);
  for (int i = 0; list && i < count; ++i) {
    Monitor m;
    if (char* name = XGetAtomName(control_, list[i].name)) {
      m.Name = name;
      XFree(name);
    }
    m.X = list[i].x, m.Y = list[i].y, m.Width = list[i].width, m.Height = list[i].height;
    m.Primary = list[i].primary;
    m.Outputs = list[i].noutput;
    m.Automatic = list[i].automatic;
    out.push_back(m);
  }
  if (list) XRRFreeMonitors(list);
  return out;
}

void TKvmXvfbMonitors::ScreenSize(int* width, int* height) {
  *width = *height = 0;
  if (control_) RootSize(control_, width, height);
}

void TKvmXvfbMonitors::Fill(int x, int y, int width, int height, uint32_t rgb) {
  if (!control_) return;
  GC gc = XCreateGC(control_, DefaultRootWindow(control_), 0, nullptr);
  XSetForeground(control_, gc, rgb);
  XFillRectangle(control_, DefaultRootWindow(control_), gc, x, y, unsigned(width),
                 unsigned(height));
  XFreeGC(control_, gc);
  XSync(control_, False);
}
