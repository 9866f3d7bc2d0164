// kvm_win32_cursor: the cursor service on the real Windows calls.
//
// GetCursorInfo (CURSORINFO, showing = CURSOR_SHOWING), GetCursorPos, GetIconInfo, GetObjectA
// on a BITMAP, DeleteObject. A surface is a memory context compatible with no device with a
// 32-bit top-down BI_RGB DIB section selected into it; its handle points at a record of the
// context, the DIB and the object the DIB replaced. DrawCursor is DrawIconEx (DI_NORMAL, step
// 0, no brush) and Flush is GdiFlush.
//
// Thread rules: as the interface; a surface belongs to the thread that created it.
#pragma once

#include "kvm_platform_cursor.h"

class TKvmWin32Cursor final : public IKvmCursorApi {
 public:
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
};
