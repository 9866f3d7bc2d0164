#include "kvm_x11_cursor.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <new>

#include "kvm_x11_display.h"

namespace {

// The handle of a cursor whose serial is 0: outside the 32-bit serial range.
constexpr uint64_t kSerialZeroHandle = uint64_t(1) << 32;

// This thread's connection once XFIXES 2 (cursor images) has been negotiated on it; null when
// the display or the extension is missing.
Display* XfixesDisplay() {
  thread_local TKvmX11ExtensionProbe probe;
  return KvmX11DisplayWith(probe, [](Display* dpy) {
    int event = 0, error = 0, major = 2, minor = 0;
    return XFixesQueryExtension(dpy, &event, &error) &&
           XFixesQueryVersion(dpy, &major, &minor) && major >= 2;
  });
}

}  // namespace

void TKvmX11Cursor::Remember(uint64_t handle, TKvmX11CursorImage image) {
  std::lock_guard<std::mutex> lock(mu_);
  auto found = images_.find(handle);
  if (found != images_.end()) {
    found->second = std::move(image);
    order_.erase(std::find(order_.begin(), order_.end(), handle));
  } else {
    images_.emplace(handle, std::move(image));
  }
  order_.push_back(handle);
  while (order_.size() > kCachedImages) {
    images_.erase(order_.front());
    order_.erase(order_.begin());
  }
}

uint64_t TKvmX11Cursor::FetchCurrent(int32_t* x, int32_t* y) {
  Display* dpy = XfixesDisplay();
  if (!dpy) return 0;
  XFixesCursorImage* xi = XFixesGetCursorImage(dpy);
  if (!xi) return 0;
  uint64_t handle = xi->cursor_serial ? uint64_t(xi->cursor_serial) : kSerialZeroHandle;
  if (x) *x = xi->x;
  if (y) *y = xi->y;
  TKvmX11CursorImage image;
  image.Width = xi->width;
  image.Height = xi->height;
  image.HotX = xi->xhot;
  image.HotY = xi->yhot;
  // Xlib hands each 32-bit ARGB pixel over in an unsigned long: 8 bytes on 64-bit systems,
  // of which only the low 32 bits are the pixel.
  size_t count = size_t(image.Width) * size_t(image.Height);
  image.Argb.resize(count);
  for (size_t i = 0; i < count; ++i) image.Argb[i] = uint32_t(xi->pixels[i] & 0xFFFFFFFFu);
  XFree(xi);
  Remember(handle, std::move(image));
  return handle;
}

bool TKvmX11Cursor::Known(uint64_t handle) {
  std::lock_guard<std::mutex> lock(mu_);
  return images_.count(handle) != 0;
}

bool TKvmX11Cursor::GetCursorInfo(TKvmCursorInfo& info) {
  info = {};
  Display* dpy = XfixesDisplay();
  if (!dpy) return false;
  // What this thread's connection knows of the cursor: the handle of the image it fetched
  // last, valid until a cursor notice arrives.
  thread_local uint64_t watching = 0;  // the connection the notices were asked on
  thread_local int notifyEvent = 0;
  thread_local uint64_t current = 0;   // 0: fetch the image
  if (watching != KvmX11ConnectionId()) {
    int event = 0, error = 0;
    XFixesQueryExtension(dpy, &event, &error);  // answered from Xlib's cache
    XFixesSelectCursorInput(dpy, DefaultRootWindow(dpy), XFixesDisplayCursorNotifyMask);
    watching = KvmX11ConnectionId();
    notifyEvent = event + XFixesCursorNotify;
    current = 0;
  }
  // The position first: its reply comes after every notice of a cursor change made before
  // the query, and Xlib queues whatever arrived ahead of a reply before handing the reply
  // over, so the notices looked at next are complete. With nothing queued there is nothing
  // to look at: XCheckTypedEvent would read the connection and flush it again to find none.
  int32_t x = 0, y = 0;
  const bool placed = GetCursorPos(x, y);
  XEvent e;
  while (XQLength(dpy) > 0 && XCheckTypedEvent(dpy, notifyEvent, &e)) current = 0;
  if (current == 0 || !placed || !Known(current)) {
    int32_t imageX = 0, imageY = 0;
    current = FetchCurrent(&imageX, &imageY);
    if (current == 0) return false;
    if (!placed) x = imageX, y = imageY;
  }
  info.Handle = current;
  info.Showing = true;
  info.X = x;
  info.Y = y;
  return true;
}

bool TKvmX11Cursor::GetCursorPos(int32_t& x, int32_t& y) {
  x = y = 0;
  Display* dpy = KvmX11Display();
  if (!dpy) return false;
  Window root = 0, child = 0;
  int rootX = 0, rootY = 0, winX = 0, winY = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rootX, &rootY, &winX, &winY,
                     &mask))
    return false;  // the pointer is on another screen
  x = rootX;
  y = rootY;
  return true;
}

bool TKvmX11Cursor::GetIconInfo(uint64_t cursor, TKvmIconInfo& info) {
  info = {};
  std::lock_guard<std::mutex> lock(mu_);
  auto found = images_.find(cursor);
  if (found == images_.end()) return false;
  info.HotX = found->second.HotX;
  info.HotY = found->second.HotY;
  info.ColorBitmap = cursor;
  return true;
}

bool TKvmX11Cursor::GetBitmapSize(uint64_t bitmap, int32_t& width, int32_t& height) {
  width = height = 0;
  std::lock_guard<std::mutex> lock(mu_);
  auto found = images_.find(bitmap);
  if (found == images_.end()) return false;
  width = int32_t(found->second.Width);
  height = int32_t(found->second.Height);
  return true;
}

void TKvmX11Cursor::DeleteBitmap(uint64_t) {}

bool TKvmX11Cursor::CreateSurface(int32_t width, int32_t height, TKvmCursorSurface& surface) {
  surface = {};
  if (width < 1 || height < 1 || width > 256 || height > 256) return false;
  uint8_t* pixels = new (std::nothrow) uint8_t[size_t(width) * size_t(height) * 4];
  if (!pixels) return false;
  surface.Handle = reinterpret_cast<uint64_t>(pixels);
  surface.Pixels = pixels;
  surface.Width = width;
  surface.Height = height;
  return true;
}

void TKvmX11Cursor::FreeSurface(TKvmCursorSurface& surface) {
  delete[] surface.Pixels;
  surface = {};
}

bool TKvmX11Cursor::DrawCursor(const TKvmCursorSurface& surface, uint64_t cursor, int32_t width,
                               int32_t height) {
  if (!surface.Handle || !surface.Pixels || width < 1 || height < 1) return false;
  std::lock_guard<std::mutex> lock(mu_);
  auto found = images_.find(cursor);
  if (found == images_.end() || found->second.Width == 0 || found->second.Height == 0)
    return false;
  Compose(found->second, surface, width, height);
  return true;
}

bool TKvmX11Cursor::Flush() { return true; }

void TKvmX11Cursor::Compose(const TKvmX11CursorImage& image, const TKvmCursorSurface& surface,
                            int32_t width, int32_t height) {
  if (image.Width == 0 || image.Height == 0 || width < 1 || height < 1 ||
      image.Argb.size() < size_t(image.Width) * image.Height)
    return;
  int32_t w = std::min(width, surface.Width), h = std::min(height, surface.Height);
  for (int32_t y = 0; y < h; ++y) {
    size_t sy = size_t(int64_t(y) * image.Height / height);
    for (int32_t x = 0; x < w; ++x) {
      size_t sx = size_t(int64_t(x) * image.Width / width);
      uint32_t argb = image.Argb[sy * image.Width + sx];
      uint32_t a = argb >> 24;
      uint32_t src[3] = {argb & 0xFF, (argb >> 8) & 0xFF, (argb >> 16) & 0xFF};  // B, G, R
      uint8_t* dst = surface.Pixels + (size_t(y) * size_t(surface.Width) + size_t(x)) * 4;
      for (int ch = 0; ch < 3; ++ch) {
        uint32_t s = std::min(src[ch], a);
        dst[ch] = uint8_t(s + (dst[ch] * (255 - a) + 127) / 255);
      }
    }
  }
}
