// kvm_sim_cursor: the cursor service over a simulated desktop.
//
// Cursors are registered with the image they leave on a black and on a white background;
// drawn onto any other grey, each channel lies between the two in proportion. The pointer
// position is the desktop's (TKvmSimDesktop::Pointer).
//
//   TKvmSimCursor cursor(desk);
//   uint64_t arrow = cursor.AddCursor(KvmSimSolidCursor(32, 32, 255, 0, 0));
//   cursor.SetCurrent(arrow);             // shown by default
//
// Bitmaps handed out by GetIconInfo and surfaces from CreateSurface are counted until they
// are deleted or freed, so a test can see that every path releases them. Drawing writes 0
// into each pixel's fourth byte, which a caller must not use.
//
// Failure injection (TKvmSimDesktop::FailNext / FailAlways), by operation name:
//   "GetCursorInfo", "GetCursorPos", "GetIconInfo", "GetObject", "CreateSurface",
//   "DrawIconEx", "GdiFlush".
//
// Thread rules: safe from any thread.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "kvm_platform_cursor.h"
#include "kvm_sim_desktop.h"

struct TKvmSimCursorImage {
  int32_t Width = 0;
  int32_t Height = 0;
  uint32_t HotX = 0;
  uint32_t HotY = 0;
  bool Monochrome = false;     // no colour bitmap; the mask bitmap is Width x 2 Height
  bool NoBitmaps = false;      // the icon information carries no bitmap at all
  bool NegativeHeight = false; // the bitmaps store their height negated (top-down)
  // B, G, R of each pixel, rows top to bottom, drawn onto black and onto white.
  std::vector<uint8_t> OnBlack;
  std::vector<uint8_t> OnWhite;
};

// A cursor of w x h opaque pixels of one colour, hot spot (0, 0).
TKvmSimCursorImage KvmSimSolidCursor(int32_t w, int32_t h, uint8_t r, uint8_t g, uint8_t b);

class TKvmSimCursor final : public IKvmCursorApi {
 public:
  explicit TKvmSimCursor(TKvmSimDesktop& desk) : desk_(desk) {}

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

  // Registers a cursor; its handle is never 0.
  uint64_t AddCursor(const TKvmSimCursorImage& image);
  // The current cursor (0: none) and whether it is shown.
  void SetCurrent(uint64_t cursor);
  void SetShowing(bool showing);

  size_t LiveBitmaps() const;
  size_t LiveSurfaces() const;

 private:
  TKvmSimDesktop& desk_;
  mutable std::mutex mu_;
  // guarded by mu_
  std::map<uint64_t, TKvmSimCursorImage> cursors_;
  uint64_t current_ = 0;
  bool showing_ = true;
  struct Bitmap {
    int32_t Width, Height;
  };
  std::map<uint64_t, Bitmap> bitmaps_;
  std::map<uint64_t, std::vector<uint8_t>> surfaces_;
  uint64_t nextHandle_ = 0x20001;
};
