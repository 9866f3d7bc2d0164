// kvm_x11_scene: draws on the X display named by DISPLAY and reads its screen back, for the
// end-to-end picture test. One command a line on standard input; each is carried out and
// synced with the X server (every other client sees its result in its next request) before
// the answer "ok ..." is written, or "error ..." when it could not be done:
//   fill X Y W H RRGGBB          a rectangle of the root window in one colour
//   text X Y RRGGBB WORDS...     the words in the server's default font, baseline at Y
//   copy SX SY W H DX DY         an area of the root window copied to another place (a scroll)
//   window X Y W H RRGGBB        a window of that colour mapped there; answers "ok ID"
//   move ID X Y                  the window moved
//   flash X Y W H RRGGBB         a rectangle filled and put back as it was, with the server
//                                grabbed: other clients are told of the change (damage) but
//                                never see it
//   unmap ID                     the window unmapped and destroyed
//   size W H                     the screen resized with RANDR (no larger than at the start)
//   grab FILE                    the screen written to FILE as rows of RGB bytes; "ok W H"
// Ends at the end of its input; exit status 1 when the display cannot be opened.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "kvm_x11_display.h"
#include "kvm_xvfb_monitors.h"

namespace {

Display* display = nullptr;

Window Root() { return DefaultRootWindow(display); }

void ScreenSize(int* width, int* height) {
  Window root;
  int x, y;
  unsigned w = 0, h = 0, border, depth;
  XGetGeometry(display, Root(), &root, &x, &y, &w, &h, &border, &depth);
  *width = int(w), *height = int(h);
}

bool Grab(const std::string& file, int* width, int* height) {
  ScreenSize(width, height);
  XImage* image = XGetImage(display, Root(), 0, 0, unsigned(*width), unsigned(*height), AllPlanes, ZPixmap);
  if (!image) return false;
  std::vector<uint8_t> rgb(size_t(*width) * size_t(*height) * 3);
  uint8_t* out = rgb.data();
  for (int y = 0; y < *height; ++y) {
    for (int x = 0; x < *width; ++x) {
      const unsigned long p = XGetPixel(image, x, y);
      *out++ = uint8_t((p & image->red_mask) >> __builtin_ctzl(image->red_mask));
      *out++ = uint8_t((p & image->green_mask) >> __builtin_ctzl(image->green_mask));
      *out++ = uint8_t((p & image->blue_mask) >> __builtin_ctzl(image->blue_mask));
    }
  }
  XDestroyImage(image);
  FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return false;
  const bool written = std::fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
  return std::fclose(f) == 0 && written;
}

unsigned long Colour(const std::string& hex) { return std::stoul(hex, nullptr, 16); }

// Carries out one command; the answer, without its line end.
std::string Do(const std::string& line, GC gc) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  int x = 0, y = 0, w = 0, h = 0;
  std::string colour;
  std::string answer = "ok";
  if (verb == "fill" && in >> x >> y >> w >> h >> colour) {
    XSetForeground(display, gc, Colour(colour));
    XFillRectangle(display, Root(), gc, x, y, unsigned(w), unsigned(h));
  } else if (verb == "text" && in >> x >> y >> colour) {
    std::string words;
    std::getline(in >> std::ws, words);
    XSetForeground(display, gc, Colour(colour));
    XDrawString(display, Root(), gc, x, y, words.data(), int(words.size()));
  } else if (verb == "copy" && in >> x >> y >> w >> h) {
    int dx = 0, dy = 0;
    if (!(in >> dx >> dy)) return "error usage";
    XCopyArea(display, Root(), Root(), gc, x, y, unsigned(w), unsigned(h), dx, dy);
  } else if (verb == "window" && in >> x >> y >> w >> h >> colour) {
    XSetWindowAttributes attributes;
    attributes.background_pixel = Colour(colour);
    attributes.override_redirect = True;
    const Window window = XCreateWindow(display, Root(), x, y, unsigned(w), unsigned(h), 0,
                                        CopyFromParent, InputOutput, CopyFromParent,
                                        CWBackPixel | CWOverrideRedirect, &attributes);
    XMapWindow(display, window);
    answer = "ok " + std::to_string(window);
  } else if (verb == "move") {
    unsigned long id = 0;
    if (!(in >> id >> x >> y)) return "error usage";
    XMoveWindow(display, Window(id), x, y);
  } else if (verb == "unmap") {
    unsigned long id = 0;
    if (!(in >> id)) return "error usage";
    XUnmapWindow(display, Window(id));
    XDestroyWindow(display, Window(id));
  } else if (verb == "flash" && in >> x >> y >> w >> h >> colour) {
    const Pixmap saved = XCreatePixmap(display, Root(), unsigned(w), unsigned(h),
                                       unsigned(DefaultDepth(display, DefaultScreen(display))));
    XGrabServer(display);
    XCopyArea(display, Root(), saved, gc, x, y, unsigned(w), unsigned(h), 0, 0);
    XSetForeground(display, gc, Colour(colour));
    XFillRectangle(display, Root(), gc, x, y, unsigned(w), unsigned(h));
    XCopyArea(display, saved, Root(), gc, 0, 0, unsigned(w), unsigned(h), x, y);
    XUngrabServer(display);
    XFreePixmap(display, saved);
  } else if (verb == "size" && in >> w >> h) {
    if (!KvmXvfbSetScreenSize(display, w, h)) return "error resize";
  } else if (verb == "grab") {
    std::string file;
    if (!(in >> file)) return "error usage";
    XSync(display, False);
    if (!Grab(file, &w, &h)) return "error grab";
    answer = "ok " + std::to_string(w) + " " + std::to_string(h);
  } else {
    return "error usage";
  }
  return answer;
}

// Carries out one command and syncs with the X server; "error X <code>" for an X error.
std::string Run(const std::string& line, GC gc) {
  TKvmX11ErrorTrap trap(display);
  const std::string answer = Do(line, gc);
  const int error = trap.Error();
  return error != 0 ? "error X " + std::to_string(error) : answer;
}

}  // namespace

int main() {
  std::atomic<bool> broken{false};
  display = KvmX11OpenDisplay(nullptr, &broken);  // X errors are trapped, never fatal
  if (!display) return 1;
  XGCValues values;
  values.graphics_exposures = False;
  GC gc = XCreateGC(display, Root(), GCGraphicsExposures, &values);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    std::cout << Run(line, gc) << std::endl;
  }
  XFreeGC(display, gc);
  XCloseDisplay(display);
  return 0;
}
