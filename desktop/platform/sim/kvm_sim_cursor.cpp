#include "kvm_sim_cursor.h"

#include <algorithm>

TKvmSimCursorImage KvmSimSolidCursor(int32_t w, int32_t h, uint8_t r, uint8_t g, uint8_t b) {
  TKvmSimCursorImage img;
  img.Width = w;
  img.Height = h;
  size_t n = size_t(w) * size_t(h);
  img.OnBlack.resize(n * 3);
  for (size_t i = 0; i < n; ++i) {
    img.OnBlack[i * 3] = b;
    img.OnBlack[i * 3 + 1] = g;
    img.OnBlack[i * 3 + 2] = r;
  }
  img.OnWhite = img.OnBlack;
  return img;
}

bool TKvmSimCursor::GetCursorInfo(TKvmCursorInfo& info) {
  info = {};
  if (desk_.ShouldFail("GetCursorInfo")) return false;
  desk_.Pointer(info.X, info.Y);
  std::lock_guard<std::mutex> lock(mu_);
  info.Handle = current_;
  info.Showing = showing_ && current_ != 0;
  return true;
}

bool TKvmSimCursor::GetCursorPos(int32_t& x, int32_t& y) {
  x = y = 0;
  if (desk_.ShouldFail("GetCursorPos")) return false;
  desk_.Pointer(x, y);
  return true;
}

bool TKvmSimCursor::GetIconInfo(uint64_t cursor, TKvmIconInfo& info) {
  info = {};
  if (desk_.ShouldFail("GetIconInfo")) return false;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = cursors_.find(cursor);
  if (it == cursors_.end()) return false;
  const TKvmSimCursorImage& img = it->second;
  info.HotX = img.HotX;
  info.HotY = img.HotY;
  if (img.NoBitmaps) return true;
  int32_t sign = img.NegativeHeight ? -1 : 1;
  if (!img.Monochrome) {
    info.ColorBitmap = nextHandle_++;
    bitmaps_[info.ColorBitmap] = {img.Width, sign * img.Height};
  }
  info.MaskBitmap = nextHandle_++;
  bitmaps_[info.MaskBitmap] = {img.Width, sign * img.Height * (img.Monochrome ? 2 : 1)};
  return true;
}

bool TKvmSimCursor::GetBitmapSize(uint64_t bitmap, int32_t& width, int32_t& height) {
  width = height = 0;
  if (desk_.ShouldFail("GetObject")) return false;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = bitmaps_.find(bitmap);
  if (it == bitmaps_.end()) return false;
  width = it->second.Width;
  height = it->second.Height;
  return true;
}

void TKvmSimCursor::DeleteBitmap(uint64_t bitmap) {
  std::lock_guard<std::mutex> lock(mu_);
  bitmaps_.erase(bitmap);
}

bool TKvmSimCursor::CreateSurface(int32_t width, int32_t height, TKvmCursorSurface& surface) {
  surface = {};
  if (width < 1 || height < 1 || width > 256 || height > 256) return false;
  if (desk_.ShouldFail("CreateSurface")) return false;
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t h = nextHandle_++;
  auto& pixels = surfaces_[h];
  pixels.assign(size_t(width) * size_t(height) * 4, 0xCD);  // undefined contents
  surface.Handle = h;
  surface.Pixels = pixels.data();
  surface.Width = width;
  surface.Height = height;
  return true;
}

void TKvmSimCursor::FreeSurface(TKvmCursorSurface& surface) {
  if (surface.Handle) {
    std::lock_guard<std::mutex> lock(mu_);
    surfaces_.erase(surface.Handle);
  }
  surface = {};
}

bool TKvmSimCursor::DrawCursor(const TKvmCursorSurface& surface, uint64_t cursor, int32_t width,
                               int32_t height) {
  if (desk_.ShouldFail("DrawIconEx")) return false;
  std::lock_guard<std::mutex> lock(mu_);
  auto c = cursors_.find(cursor);
  auto s = surfaces_.find(surface.Handle);
  if (c == cursors_.end() || s == surfaces_.end()) return false;
  const TKvmSimCursorImage& img = c->second;
  uint8_t* px = s->second.data();
  int32_t w = std::min(width, surface.Width), h = std::min(height, surface.Height);
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      // Nearest source pixel of the stretched image.
      size_t sx = size_t(int64_t(x) * img.Width / width);
      size_t sy = size_t(int64_t(y) * img.Height / height);
      size_t src = (sy * size_t(img.Width) + sx) * 3;
      uint8_t* dst = px + (size_t(y) * size_t(surface.Width) + size_t(x)) * 4;
      for (int ch = 0; ch < 3; ++ch) {
        int bg = dst[ch];
        int k = img.OnBlack[src + ch], wh = img.OnWhite[src + ch];
        dst[ch] = uint8_t(k + (wh - k) * bg / 255);
      }
      dst[3] = 0;
    }
  }
  return true;
}

bool TKvmSimCursor::Flush() { return !desk_.ShouldFail("GdiFlush"); }

uint64_t TKvmSimCursor::AddCursor(const TKvmSimCursorImage& image) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t h = nextHandle_++;
  cursors_[h] = image;
  return h;
}

void TKvmSimCursor::SetCurrent(uint64_t cursor) {
  std::lock_guard<std::mutex> lock(mu_);
  current_ = cursor;
}

void TKvmSimCursor::SetShowing(bool showing) {
  std::lock_guard<std::mutex> lock(mu_);
  showing_ = showing;
}

size_t TKvmSimCursor::LiveBitmaps() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bitmaps_.size();
}

size_t TKvmSimCursor::LiveSurfaces() const {
  std::lock_guard<std::mutex> lock(mu_);
  return surfaces_.size();
}
