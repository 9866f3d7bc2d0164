#include "kvm_win32_gdi.h"

#include <windows.h>

#include "kvm_win32_util.h"

uint32_t KvmWin32RasterOp(uint32_t rop) {
  if (rop == KvmRopSourceCopy) return SRCCOPY;
  if (rop == (KvmRopSourceCopy | KvmRopCaptureLayered)) return SRCCOPY | CAPTUREBLT;
  return 0;
}

TKvmDcHandle TKvmWin32Gdi::GetScreenDc() { return KvmWin32Handle(GetDC(nullptr)); }

bool TKvmWin32Gdi::ReleaseScreenDc(TKvmDcHandle dc) {
  return dc && ReleaseDC(nullptr, KvmWin32Object<HDC>(dc)) == 1;
}

TKvmDcHandle TKvmWin32Gdi::CreateCompatibleDc(TKvmDcHandle dc) {
  return KvmWin32Handle(CreateCompatibleDC(KvmWin32Object<HDC>(dc)));
}

bool TKvmWin32Gdi::DeleteDc(TKvmDcHandle dc) { return dc && DeleteDC(KvmWin32Object<HDC>(dc)); }

TKvmBitmapHandle TKvmWin32Gdi::CreateDibSection(TKvmDcHandle dc, const TKvmDibHeader& header,
                                                TKvmDibColors colors, void** bits) {
  if (bits) *bits = nullptr;
  if (!bits || header.Compression != TKvmDibCompression::Rgb) return 0;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = header.Width;
  info.bmiHeader.biHeight = header.Height;
  info.bmiHeader.biPlanes = header.Planes;
  info.bmiHeader.biBitCount = header.BitCount;
  info.bmiHeader.biCompression = BI_RGB;
  const UINT usage = colors == TKvmDibColors::Rgb ? DIB_RGB_COLORS : DIB_PAL_COLORS;
  HBITMAP dib = CreateDIBSection(KvmWin32Object<HDC>(dc), &info, usage, bits, nullptr, 0);
  return KvmWin32Handle(dib);
}

TKvmBitmapHandle TKvmWin32Gdi::SelectBitmap(TKvmDcHandle dc, TKvmBitmapHandle bitmap) {
  HGDIOBJ old = SelectObject(KvmWin32Object<HDC>(dc), KvmWin32Object<HGDIOBJ>(bitmap));
  if (old == HGDI_ERROR) return KvmGdiSelectFailed;
  return KvmWin32Handle(old);
}

bool TKvmWin32Gdi::DeleteObject(TKvmBitmapHandle bitmap) {
  return bitmap && ::DeleteObject(KvmWin32Object<HGDIOBJ>(bitmap));
}

bool TKvmWin32Gdi::SetStretchMode(TKvmDcHandle dc, TKvmStretchMode mode) {
  const int m = mode == TKvmStretchMode::Halftone ? HALFTONE : COLORONCOLOR;
  return SetStretchBltMode(KvmWin32Object<HDC>(dc), m) != 0;
}

bool TKvmWin32Gdi::SetBrushOrigin(TKvmDcHandle dc, int32_t x, int32_t y) {
  return SetBrushOrgEx(KvmWin32Object<HDC>(dc), x, y, nullptr) != 0;
}

bool TKvmWin32Gdi::BitBlt(TKvmDcHandle dst, int32_t x, int32_t y, int32_t w, int32_t h,
                          TKvmDcHandle src, int32_t sx, int32_t sy, uint32_t rop) {
  const uint32_t op = KvmWin32RasterOp(rop);
  if (!op) return false;
  return ::BitBlt(KvmWin32Object<HDC>(dst), x, y, w, h, KvmWin32Object<HDC>(src), sx, sy, op) !=
         0;
}

bool TKvmWin32Gdi::StretchBlt(TKvmDcHandle dst, int32_t x, int32_t y, int32_t w, int32_t h,
                              TKvmDcHandle src, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                              uint32_t rop) {
  const uint32_t op = KvmWin32RasterOp(rop);
  if (!op || w <= 0 || h <= 0 || sw <= 0 || sh <= 0) return false;
  return ::StretchBlt(KvmWin32Object<HDC>(dst), x, y, w, h, KvmWin32Object<HDC>(src), sx, sy, sw,
                      sh, op) != 0;
}

bool TKvmWin32Gdi::Flush() { return GdiFlush() != 0; }
