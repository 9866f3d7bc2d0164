#include "kvm_sim_gdi.h"

#include <algorithm>
#include <cstring>

namespace {

// Bytes per DIB row: rows are padded to whole 32-bit words.
int64_t DibStride(int32_t width, uint16_t bitCount) {
  return (int64_t(width) * bitCount + 31) / 32 * 4;
}

bool ValidRop(uint32_t rop) {
  return (rop & KvmRopSourceCopy) && (rop & ~uint32_t(KvmRopSourceCopy | KvmRopCaptureLayered)) == 0;
}

// Largest simulated DIB: keeps a runaway test from exhausting memory.
constexpr int64_t kMaxDibBytes = int64_t(1) << 31;

}  // namespace

TKvmDcHandle TKvmSimGdi::GetScreenDc() {
  std::lock_guard<std::mutex> lock(mu_);
  if (desk_.ShouldFail("GetDC")) return 0;
  TKvmDcHandle h = next_++;
  dcs_[h].Screen = true;
  return h;
}

bool TKvmSimGdi::ReleaseScreenDc(TKvmDcHandle dc) {
  std::lock_guard<std::mutex> lock(mu_);
  if (desk_.ShouldFail("ReleaseDC")) return false;
  auto it = dcs_.find(dc);
  if (it == dcs_.end() || !it->second.Screen) return false;
  dcs_.erase(it);
  return true;
}

TKvmDcHandle TKvmSimGdi::CreateCompatibleDc(TKvmDcHandle dc) {
  std::lock_guard<std::mutex> lock(mu_);
  if (desk_.ShouldFail("CreateCompatibleDC")) return 0;
  if (dc != 0 && dcs_.find(dc) == dcs_.end()) return 0;
  TKvmDcHandle h = next_++;
  dcs_[h].Selected = placeholder_;
  return h;
}

bool TKvmSimGdi::DeleteDc(TKvmDcHandle dc) {
  std::lock_guard<std::mutex> lock(mu_);
  if (desk_.ShouldFail("DeleteDC")) return false;
  auto it = dcs_.find(dc);
  if (it == dcs_.end() || it->second.Screen) return false;
  // The selected bitmap is released from the context (it can be deleted afterwards).
  auto dib = dibs_.find(it->second.Selected);
  if (dib != dibs_.end()) --dib->second.SelectedIn;
  dcs_.erase(it);
  return true;
}

TKvmBitmapHandle TKvmSimGdi::CreateDibSection(TKvmDcHandle dc, const TKvmDibHeader& header,
                                              TKvmDibColors colors, void** bits) {
  std::lock_guard<std::mutex> lock(mu_);
  if (bits) *bits = nullptr;
  if (desk_.ShouldFail("CreateDIBSection")) return 0;
  bool noBits = desk_.ShouldFail("CreateDIBSection.NoBits");
  if (dc != 0 && dcs_.find(dc) == dcs_.end()) return 0;
  if (header.Size != 40 || header.Planes != 1 || (header.BitCount != 24 && header.BitCount != 32) ||
      header.Compression != TKvmDibCompression::Rgb || colors != TKvmDibColors::Rgb ||
      header.Width <= 0 || header.Height == 0 || header.Height == INT32_MIN)
    return 0;
  int64_t stride = DibStride(header.Width, header.BitCount);
  int64_t bytes = stride * std::abs(int64_t(header.Height));
  if (bytes > kMaxDibBytes) return 0;
  Dib dib;
  dib.Header = header;
  dib.Stride = int32_t(stride);
  dib.Bits.reset(new uint8_t[size_t(bytes)]());
  TKvmBitmapHandle h = next_++;
  if (bits && !noBits) *bits = dib.Bits.get();
  dibs_[h] = std::move(dib);
  return h;
}

TKvmBitmapHandle TKvmSimGdi::SelectBitmap(TKvmDcHandle dc, TKvmBitmapHandle bitmap) {
  std::lock_guard<std::mutex> lock(mu_);
  if (desk_.ShouldFail("SelectObject")) return 0;
  if (desk_.ShouldFail("SelectObject.Error")) return KvmGdiSelectFailed;
  auto it = dcs_.find(dc);
  if (it == dcs_.end() || it->second.Screen) return 0;
  auto dib = dibs_.find(bitmap);
  if (bitmap != placeholder_ && dib == dibs_.end()) return 0;
  // A bitmap can be selected into one memory context at a time.
  if (dib != dibs_.end() && dib->second.SelectedIn > 0 && it->second.Selected != bitmap)
    return KvmGdiSelectFailed;
  TKvmBitmapHandle old = it->second.Selected;
  auto oldDib = dibs_.find(old);
  if (oldDib != dibs_.end()) --oldDib->second.SelectedIn;
  if (dib != dibs_.end()) ++dib->second.SelectedIn;
  it->second.Selected = bitmap;
  return old;
}

bool TKvmSimGdi::DeleteObject(TKvmBitmapHandle bitmap) {
  std::lock_guard<std::mutex> lock(mu_);
  if (desk_.ShouldFail("DeleteObject")) return false;
  if (bitmap == placeholder_) return true;  // a stock object: nothing to do
  auto it = dibs_.find(bitmap);
  if (it == dibs_.end() || it->second.SelectedIn > 0) return false;
  // Drawing still queued for it is dropped with it.
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                [&](const Pending& p) { return p.Dib == bitmap; }),
                 pending_.end());
  dibs_.erase(it);
  return true;
}

bool TKvmSimGdi::SetStretchMode(TKvmDcHandle dc, TKvmStretchMode mode) {
  std::lock_guard<std::mutex> lock(mu_);
  if (desk_.ShouldFail("SetStretchBltMode")) return false;
  auto it = dcs_.find(dc);
  if (it == dcs_.end()) return false;
  it->second.Mode = mode;
  it->second.BrushOriginSet = false;
  return true;
}

bool TKvmSimGdi::SetBrushOrigin(TKvmDcHandle dc, int32_t, int32_t) {
  std::lock_guard<std::mutex> lock(mu_);
  if (desk_.ShouldFail("SetBrushOrgEx")) return false;
  auto it = dcs_.find(dc);
  if (it == dcs_.end()) return false;
  it->second.BrushOriginSet = true;
  return true;
}

bool TKvmSimGdi::BitBlt(TKvmDcHandle dst, int32_t x, int32_t y, int32_t w, int32_t h,
                        TKvmDcHandle src, int32_t sx, int32_t sy, uint32_t rop) {
  std::lock_guard<std::mutex> lock(mu_);
  bool fail = desk_.ShouldFail("BitBlt");
  last_ = TBlit();
  bool ok = !fail && BlitLocked(false, dst, x, y, w, h, src, sx, sy, w, h, rop);
  last_.Ok = ok;
  return ok;
}

bool TKvmSimGdi::StretchBlt(TKvmDcHandle dst, int32_t x, int32_t y, int32_t w, int32_t h,
                            TKvmDcHandle src, int32_t sx, int32_t sy, int32_t sw, int32_t sh,
                            uint32_t rop) {
  std::lock_guard<std::mutex> lock(mu_);
  bool fail = desk_.ShouldFail("StretchBlt");
  last_ = TBlit();
  last_.Stretch = true;
  bool ok = !fail && BlitLocked(true, dst, x, y, w, h, src, sx, sy, sw, sh, rop);
  last_.Ok = ok;
  return ok;
}

bool TKvmSimGdi::BlitLocked(bool stretch, TKvmDcHandle dst, int32_t x, int32_t y, int32_t w,
                            int32_t h, TKvmDcHandle src, int32_t sx, int32_t sy, int32_t sw,
                            int32_t sh, uint32_t rop) {
  last_.Stretch = stretch;
  last_.X = x, last_.Y = y, last_.W = w, last_.H = h;
  last_.SrcX = sx, last_.SrcY = sy, last_.SrcW = sw, last_.SrcH = sh;
  last_.Rop = rop;
  auto d = dcs_.find(dst);
  auto s = dcs_.find(src);
  if (d == dcs_.end() || d->second.Screen || s == dcs_.end() || !s->second.Screen) return false;
  last_.Mode = d->second.Mode;
  last_.BrushOriginSet = d->second.BrushOriginSet;
  if (!ValidRop(rop) || w <= 0 || h <= 0 || sw <= 0 || sh <= 0) return false;

  auto dib = dibs_.find(d->second.Selected);
  if (dib == dibs_.end()) return true;  // the placeholder: nothing lands anywhere
  // Only the part inside the destination bitmap is drawn.
  const TKvmDibHeader& hd = dib->second.Header;
  int64_t left = std::max<int64_t>(x, 0), top = std::max<int64_t>(y, 0);
  int64_t right = std::min<int64_t>(int64_t(x) + w, hd.Width);
  int64_t bottom = std::min<int64_t>(int64_t(y) + h, std::abs(int64_t(hd.Height)));
  if (right <= left || bottom <= top) return true;

  Pending p;
  p.Dib = dib->first;
  p.X = int32_t(left), p.Y = int32_t(top);
  p.W = int32_t(right - left), p.H = int32_t(bottom - top);
  p.Bgra.resize(size_t(p.W) * size_t(p.H) * 4);
  if (!stretch || (sw == w && sh == h)) {
    p.Bgra = desk_.ReadBgra({int32_t(sx + (left - x)), int32_t(sy + (top - y)), p.W, p.H});
  } else {
    std::vector<uint8_t> source = desk_.ReadBgra({sx, sy, sw, sh});
    const bool halftone = d->second.Mode == TKvmStretchMode::Halftone;
    for (int32_t j = 0; j < p.H; ++j) {
      int64_t dy = top - y + j;
      int64_t y0 = dy * sh / h, y1 = std::max((dy + 1) * sh / h, y0 + 1);
      for (int32_t i = 0; i < p.W; ++i) {
        int64_t dx = left - x + i;
        int64_t x0 = dx * sw / w, x1 = std::max((dx + 1) * sw / w, x0 + 1);
        uint8_t* out = &p.Bgra[(size_t(j) * p.W + i) * 4];
        if (!halftone) {
          std::memcpy(out, &source[(size_t(y0) * sw + size_t(x0)) * 4], 4);
          continue;
        }
        uint64_t sum[4] = {0, 0, 0, 0};
        for (int64_t yy = y0; yy < y1; ++yy)
          for (int64_t xx = x0; xx < x1; ++xx)
            for (int c = 0; c < 4; ++c) sum[c] += source[(size_t(yy) * sw + size_t(xx)) * 4 + c];
        uint64_t n = uint64_t((y1 - y0) * (x1 - x0));
        for (int c = 0; c < 4; ++c) out[c] = uint8_t((sum[c] + n / 2) / n);
      }
    }
  }
  pending_.push_back(std::move(p));
  return true;
}

void TKvmSimGdi::ApplyLocked(const Pending& p) {
  auto it = dibs_.find(p.Dib);
  if (it == dibs_.end()) return;
  const Dib& dib = it->second;
  const int bytes = dib.Header.BitCount / 8;
  const int32_t rows = int32_t(std::abs(int64_t(dib.Header.Height)));
  for (int32_t j = 0; j < p.H; ++j) {
    int32_t row = p.Y + j;
    if (dib.Header.Height > 0) row = rows - 1 - row;  // bottom-up: row 0 is the last in memory
    uint8_t* out = dib.Bits.get() + size_t(row) * dib.Stride + size_t(p.X) * bytes;
    const uint8_t* in = &p.Bgra[size_t(j) * p.W * 4];
    for (int32_t i = 0; i < p.W; ++i, out += bytes, in += 4) {
      out[0] = in[0];
      out[1] = in[1];
      out[2] = in[2];
      if (bytes == 4) out[3] = 0;
    }
  }
}

bool TKvmSimGdi::Flush() {
  std::lock_guard<std::mutex> lock(mu_);
  if (desk_.ShouldFail("GdiFlush")) return false;
  for (const Pending& p : pending_) ApplyLocked(p);
  pending_.clear();
  return true;
}

size_t TKvmSimGdi::ScreenDcs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return size_t(std::count_if(dcs_.begin(), dcs_.end(), [](const auto& e) { return e.second.Screen; }));
}

size_t TKvmSimGdi::MemoryDcs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return size_t(std::count_if(dcs_.begin(), dcs_.end(), [](const auto& e) { return !e.second.Screen; }));
}

size_t TKvmSimGdi::Dibs() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dibs_.size();
}

TKvmSimGdi::TBlit TKvmSimGdi::LastBlit() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_;
}

bool TKvmSimGdi::DibInfo(TKvmBitmapHandle dib, TKvmDibHeader& header, uint8_t*& bits,
                         int32_t& stride) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = dibs_.find(dib);
  if (it == dibs_.end()) return false;
  header = it->second.Header;
  bits = it->second.Bits.get();
  stride = it->second.Stride;
  return true;
}
