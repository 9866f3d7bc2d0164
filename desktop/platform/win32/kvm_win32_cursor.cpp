#include "kvm_win32_cursor.h"

#include <windows.h>

#include <new>

#include "kvm_win32_util.h"

namespace {

// What a surface handle points at.
struct Surface {
  HDC Dc = nullptr;
  HBITMAP Dib = nullptr;
  HGDIOBJ Replaced = nullptr;  // selected back before the DIB is deleted
};

void Destroy(Surface* s) {
  if (!s) return;
  if (s->Replaced) SelectObject(s->Dc, s->Replaced);
  if (s->Dib) DeleteObject(s->Dib);
  if (s->Dc) DeleteDC(s->Dc);
  delete s;
}

}  // namespace

bool TKvmWin32Cursor::GetCursorInfo(TKvmCursorInfo& info) {
  CURSORINFO ci{};
  ci.cbSize = sizeof ci;
  if (!::GetCursorInfo(&ci)) return false;
  info.Handle = KvmWin32Handle(ci.hCursor);
  info.Showing = (ci.flags & CURSOR_SHOWING) != 0;
  info.X = ci.ptScreenPos.x;
  info.Y = ci.ptScreenPos.y;
  return true;
}

bool TKvmWin32Cursor::GetCursorPos(int32_t& x, int32_t& y) {
  POINT p{};
  if (!::GetCursorPos(&p)) return false;
  x = p.x;
  y = p.y;
  return true;
}

bool TKvmWin32Cursor::GetIconInfo(uint64_t cursor, TKvmIconInfo& info) {
  if (!cursor) return false;
  ICONINFO ii{};
  if (!::GetIconInfo(KvmWin32Object<HICON>(cursor), &ii)) return false;
  info.HotX = ii.xHotspot;
  info.HotY = ii.yHotspot;
  info.ColorBitmap = KvmWin32Handle(ii.hbmColor);
  info.MaskBitmap = KvmWin32Handle(ii.hbmMask);
  return true;
}

bool TKvmWin32Cursor::GetBitmapSize(uint64_t bitmap, int32_t& width, int32_t& height) {
  if (!bitmap) return false;
  BITMAP bm{};
  if (GetObjectA(KvmWin32Object<HGDIOBJ>(bitmap), sizeof bm, &bm) != int(sizeof bm)) return false;
  width = bm.bmWidth;
  height = bm.bmHeight;
  return true;
}

void TKvmWin32Cursor::DeleteBitmap(uint64_t bitmap) {
  if (bitmap) DeleteObject(KvmWin32Object<HGDIOBJ>(bitmap));
}

bool TKvmWin32Cursor::CreateSurface(int32_t width, int32_t height, TKvmCursorSurface& surface) {
  surface = TKvmCursorSurface();
  if (width < 1 || width > 256 || height < 1 || height > 256) return false;
  Surface* s = new (std::nothrow) Surface;
  if (!s) return false;
  s->Dc = CreateCompatibleDC(nullptr);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  if (s->Dc) s->Dib = CreateDIBSection(s->Dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (s->Dib && bits) {
    HGDIOBJ old = SelectObject(s->Dc, s->Dib);
    if (old && old != HGDI_ERROR) s->Replaced = old;
  }
  if (!s->Replaced) {
    Destroy(s);
    return false;
  }
  surface.Handle = KvmWin32Handle(s);
  surface.Pixels = static_cast<uint8_t*>(bits);
  surface.Width = width;
  surface.Height = height;
  return true;
}

void TKvmWin32Cursor::FreeSurface(TKvmCursorSurface& surface) {
  Destroy(KvmWin32Object<Surface*>(surface.Handle));
  surface = TKvmCursorSurface();
}

bool TKvmWin32Cursor::DrawCursor(const TKvmCursorSurface& surface, uint64_t cursor, int32_t width,
                                 int32_t height) {
  const Surface* s = KvmWin32Object<const Surface*>(surface.Handle);
  if (!s || !cursor) return false;
  return DrawIconEx(s->Dc, 0, 0, KvmWin32Object<HICON>(cursor), width, height, 0, nullptr,
                    DI_NORMAL) != 0;
}

bool TKvmWin32Cursor::Flush() { return GdiFlush() != 0; }
