// kvm_sim_gdi: the graphics service over a simulated desktop.
//
// Screen contexts read the TKvmSimDesktop's pixels in virtual-desktop coordinates; memory
// contexts hold one selected bitmap (a shared 1 x 1 placeholder until a DIB is selected);
// DIB sections own real pixel memory, zeroed at creation, top-down or bottom-up, 24 or 32
// bits, rows padded to 4 bytes. As on Windows, drawing is batched per service: a blit reads
// the screen when it is issued and its pixels reach DIB memory at the next Flush.
//
// StretchBlt scales like the two modes: ColorOnColor keeps the source pixel at the top-left
// of each destination pixel's area; Halftone averages the area (rounding to nearest). The
// 32-bit fourth byte is written 0.
//
// The simulation checks what Windows checks: a bitmap selected into a context cannot be
// deleted; a blit needs a screen source, a memory destination and a source-copy raster
// operation; a DIB header must be 40 bytes, 1 plane, 24 or 32 bits, uncompressed.
//
// Failure injection (TKvmSimDesktop::FailNext / FailAlways), by operation name: "GetDC",
// "ReleaseDC", "CreateCompatibleDC", "DeleteDC", "CreateDIBSection" (no handle),
// "CreateDIBSection.NoBits" (a handle whose bits are null; the object exists and must be
// deleted), "SelectObject" (answers 0), "SelectObject.Error" (answers KvmGdiSelectFailed),
// "DeleteObject", "SetStretchBltMode", "SetBrushOrgEx", "BitBlt", "StretchBlt", "GdiFlush".
// Each call checks its names once, so Calls(name) counts the attempts.
//
// Thread rules: safe from any thread (one lock inside; the desktop has its own).
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "kvm_platform_gdi.h"
#include "kvm_sim_desktop.h"

class TKvmSimGdi final : public IKvmGdiApi {
 public:
  explicit TKvmSimGdi(TKvmSimDesktop& desk) : desk_(desk) {}

  TKvmDcHandle GetScreenDc() override;
  bool ReleaseScreenDc(TKvmDcHandle dc) override;
  TKvmDcHandle CreateCompatibleDc(TKvmDcHandle dc) override;
  bool DeleteDc(TKvmDcHandle dc) override;
  TKvmBitmapHandle CreateDibSection(TKvmDcHandle dc, const TKvmDibHeader& header,
                                    TKvmDibColors colors, void** bits) override;
  TKvmBitmapHandle SelectBitmap(TKvmDcHandle dc, TKvmBitmapHandle bitmap) override;
  bool DeleteObject(TKvmBitmapHandle bitmap) override;
  bool SetStretchMode(TKvmDcHandle dc, TKvmStretchMode mode) override;
  bool SetBrushOrigin(TKvmDcHandle dc, int32_t x, int32_t y) override;
  bool BitBlt(TKvmDcHandle dst, int32_t x, int32_t y, int32_t w, int32_t h, TKvmDcHandle src,
              int32_t sx, int32_t sy, uint32_t rop) override;
  bool StretchBlt(TKvmDcHandle dst, int32_t x, int32_t y, int32_t w, int32_t h, TKvmDcHandle src,
                  int32_t sx, int32_t sy, int32_t sw, int32_t sh, uint32_t rop) override;
  bool Flush() override;

  // --- Inspection for tests.
  // Objects still alive: screen contexts not released, memory contexts, DIB sections.
  size_t ScreenDcs() const;
  size_t MemoryDcs() const;
  size_t Dibs() const;

  // The last blit issued (successful or not): its geometry, raster operation, and the state
  // of its destination context at that moment.
  struct TBlit {
    bool Stretch = false;
    int32_t X = 0, Y = 0, W = 0, H = 0;
    int32_t SrcX = 0, SrcY = 0, SrcW = 0, SrcH = 0;
    uint32_t Rop = 0;
    TKvmStretchMode Mode = TKvmStretchMode::ColorOnColor;
    bool BrushOriginSet = false;  // set after the mode was last changed
    bool Ok = false;
  };
  TBlit LastBlit() const;

  // The header of a live DIB section, its bits and stride. False when unknown.
  bool DibInfo(TKvmBitmapHandle dib, TKvmDibHeader& header, uint8_t*& bits, int32_t& stride) const;

 private:
  struct Dib {
    TKvmDibHeader Header;
    int32_t Stride = 0;
    std::unique_ptr<uint8_t[]> Bits;
    int SelectedIn = 0;  // contexts holding it
  };
  struct Dc {
    bool Screen = false;
    TKvmBitmapHandle Selected = 0;
    TKvmStretchMode Mode = TKvmStretchMode::ColorOnColor;
    bool BrushOriginSet = false;
  };
  // A blit waiting for Flush: the destination DIB and its pixels as B, G, R, A rows.
  struct Pending {
    TKvmBitmapHandle Dib = 0;
    int32_t X = 0, Y = 0, W = 0, H = 0;
    std::vector<uint8_t> Bgra;
  };

  bool BlitLocked(bool stretch, TKvmDcHandle dst, int32_t x, int32_t y, int32_t w, int32_t h,
                  TKvmDcHandle src, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                  uint32_t rop);
  void ApplyLocked(const Pending& p);

  TKvmSimDesktop& desk_;
  mutable std::mutex mu_;
  // guarded by mu_
  uint64_t next_ = 0x2000;
  const TKvmBitmapHandle placeholder_ = 0x1FFF;
  std::map<TKvmDcHandle, Dc> dcs_;
  std::map<TKvmBitmapHandle, Dib> dibs_;
  std::vector<Pending> pending_;
  TBlit last_;
};
