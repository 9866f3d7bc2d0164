// kvm_platform_cursor: the cursor service, the system pointer's handle, position and image.
//
// The calls are those the cursor reader makes: the current cursor (its handle, whether it is
// shown and where), the pointer position alone, the icon information of a cursor handle (hot
// spot and the handles of its colour and mask bitmaps, which the caller deletes), the size of
// a bitmap, and drawing a cursor onto a 32-bit surface that the caller has filled with an
// opaque background.
//
// Implementations:
//   win32: GetCursorInfo (CURSORINFO, cbSize 20; showing = CURSOR_SHOWING), GetCursorPos,
//          GetIconInfo, GetObjectA on a BITMAP, DeleteObject; a surface is a memory DC
//          compatible with no device with a 32-bit top-down BI_RGB DIB section selected into
//          it (the handle points at a record of the DC, the DIB and the replaced object; a
//          half-built one is released before CreateSurface fails); DrawCursor is DrawIconEx
//          (DI_NORMAL, step 0, no brush) and Flush is GdiFlush.
//   x11:   XFIXES: the cursor handle is the cursor serial of XFixesGetCursorImage (never 0);
//          the pointer is showing unless XFixesHideCursor is in force; positions from
//          XQueryPointer on the root window; GetIconInfo reports the serial as the colour
//          bitmap, no mask, and the image's hot spot; the size is the image's; a surface is
//          plain memory and DrawCursor blends the ARGB image over it; Flush does nothing.
//   sim:   sim/kvm_sim_cursor.h.
//
// Thread rules: every call is safe from any thread; a surface belongs to the thread that
// created it.
#pragma once

#include <cstdint>

// The current cursor as GetCursorInfo reports it.
struct TKvmCursorInfo {
  uint64_t Handle = 0;   // 0: no cursor
  bool Showing = false;  // the pointer is drawn on the screen
  int32_t X = 0;         // position in virtual-desktop pixels
  int32_t Y = 0;
};

// The icon information of a cursor. Both bitmap handles, when not 0, are new objects that
// the caller must give to DeleteBitmap.
struct TKvmIconInfo {
  uint32_t HotX = 0;
  uint32_t HotY = 0;
  uint64_t ColorBitmap = 0;  // 0 for a monochrome cursor
  uint64_t MaskBitmap = 0;   // monochrome: the AND half above the XOR half (twice as high)
};

// A drawing surface: Width x Height pixels of 4 bytes (blue, green, red, unused), rows top
// to bottom with no padding, at Pixels, writable by the caller until it is freed.
struct TKvmCursorSurface {
  uint64_t Handle = 0;  // 0: no surface
  uint8_t* Pixels = nullptr;
  int32_t Width = 0;
  int32_t Height = 0;
};

class IKvmCursorApi {
 public:
  virtual ~IKvmCursorApi() = default;

  // The current cursor. False when the system cannot tell (info unspecified).
  virtual bool GetCursorInfo(TKvmCursorInfo& info) = 0;
  // The pointer position, also while the cursor is hidden. False when unknown.
  virtual bool GetCursorPos(int32_t& x, int32_t& y) = 0;
  // The icon information of a cursor handle. False when the handle is unknown or the system
  // refuses; then no bitmap was created.
  virtual bool GetIconInfo(uint64_t cursor, TKvmIconInfo& info) = 0;
  // The width and height stored in a bitmap (signed as stored; a bottom-up bitmap may give a
  // negative height). False when the handle is not a bitmap.
  virtual bool GetBitmapSize(uint64_t bitmap, int32_t& width, int32_t& height) = 0;
  virtual void DeleteBitmap(uint64_t bitmap) = 0;

  // Creates a surface of width x height (each 1..256). Its pixels are undefined. False when
  // it cannot be created; `surface` is then all zero and nothing is held.
  virtual bool CreateSurface(int32_t width, int32_t height, TKvmCursorSurface& surface) = 0;
  // Releases a surface; accepts an all-zero one. Afterwards `surface` is all zero.
  virtual void FreeSurface(TKvmCursorSurface& surface) = 0;
  // Draws the cursor at (0, 0) of the surface, stretched to width x height, over what the
  // surface holds (mask and image, as the pointer appears on the screen). False on failure.
  virtual bool DrawCursor(const TKvmCursorSurface& surface, uint64_t cursor, int32_t width,
                          int32_t height) = 0;
  // Completes pending drawing so that the surfaces' pixels can be read. False on failure.
  virtual bool Flush() = 0;
};
