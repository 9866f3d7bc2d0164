// kvm_x11_cursor: the cursor service on the X display named by DISPLAY, through XFIXES.
//
// The cursor handle is the serial XFixesGetCursorImage gives the current cursor image (a
// serial of 0 becomes 1 << 32, so a handle is never 0). GetCursorInfo asks for the pointer's
// position on every call, but fetches the image only when it must: on a connection's first
// call, after an XFIXES cursor notice (the connection asks for them on the root window), or
// when the image it had has left the cache. The last few images are kept by handle; GetIconInfo, GetBitmapSize and DrawCursor work from
// those, so a handle stays usable for a while after the cursor changed. GetIconInfo reports
// the handle itself as the colour bitmap (no mask) and the image's hot spot; deleting that
// "bitmap" does nothing. The pointer counts as showing whenever a cursor image exists (XFIXES
// cannot tell whether another client hid it). Positions come from XQueryPointer on the root
// window, whose origin is the virtual desktop's.
//
// Surfaces are plain memory; DrawCursor composes the premultiplied ARGB image over what the
// surface holds (nearest-pixel stretch), and Flush does nothing.
//
// Thread rules: every call is safe from any thread (each uses its thread's own connection;
// the image cache has its own lock). A surface belongs to the thread that created it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "kvm_platform_cursor.h"

// A cursor image as XFIXES gives it, one premultiplied ARGB word per pixel (alpha in the top
// byte), rows top to bottom.
struct TKvmX11CursorImage {
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint32_t HotX = 0;
  uint32_t HotY = 0;
  std::vector<uint32_t> Argb;
};

class TKvmX11Cursor final : public IKvmCursorApi {
 public:
  TKvmX11Cursor() = default;

  bool GetCursorInfo(TKvmCursorInfo& info) override;
  bool GetCursorPos(int32_t& x, int32_t& y) override;
  bool GetIconInfo(uint64_t cursor, TKvmIconInfo& info) override;
  bool GetBitmapSize(uint64_t bitmap, int32_t& width, int32_t& height) override;
  void DeleteBitmap(uint64_t bitmap) override;
  bool CreateSurface(int32_t width, int32_t height, TKvmCursorSurface& surface) override;
  void FreeSurface(TKvmCursorSurface& surface) override;
  bool DrawCursor(const TKvmCursorSurface& surface, uint64_t cursor, int32_t width,
                  int32_t height) override;
  bool Flush() override;

  // Composes `image` stretched to width x height over the surface's top-left corner: each
  // blue, green, red byte becomes source + background * (255 - alpha) / 255, the fourth
  // byte is left as it was. Channels above alpha (not premultiplied) are clamped to alpha.
  static void Compose(const TKvmX11CursorImage& image, const TKvmCursorSurface& surface,
                      int32_t width, int32_t height);

 private:
  // How many recent cursor images are kept.
  static constexpr size_t kCachedImages = 8;

  // Stores an image under its handle, evicting the oldest beyond kCachedImages.
  void Remember(uint64_t handle, TKvmX11CursorImage image);
  // Fetches the current image from the server and stores it; 0 when there is none.
  uint64_t FetchCurrent(int32_t* x, int32_t* y);
  // True while the image of `handle` is in the cache.
  bool Known(uint64_t handle);

  std::mutex mu_;
  // guarded by mu_
  std::map<uint64_t, TKvmX11CursorImage> images_;
  std::vector<uint64_t> order_;  // handles in images_, oldest first
};
