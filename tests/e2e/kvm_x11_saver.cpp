// kvm_x11_saver: the screen saver of the X display named by DISPLAY, for the end-to-end
// tests. Prints "on" or "off" (the MIT-SCREEN-SAVER state); with the argument "activate" it
// first turns the saver on, as the server's idle timer would. Exit status 1 when the display
// or the extension is missing.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 1;
  int event = 0, error = 0;
  if (!XScreenSaverQueryExtension(dpy, &event, &error)) return 1;
  if (argc > 1 && std::strcmp(argv[1], "activate") == 0) {
    XForceScreenSaver(dpy, ScreenSaverActive);
    XSync(dpy, False);
  }
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (!info || !XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), info)) return 1;
  std::puts(info->state == ScreenSaverOn ? "on" : "off");
  XFree(info);
  XCloseDisplay(dpy);
  return 0;
}
