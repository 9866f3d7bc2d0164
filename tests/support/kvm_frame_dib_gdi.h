// kvm_frame_dib_gdi: a graphics service for tests that can make DIBs over frame memory.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <vector>

#include "kvm_platform_gdi.h"
#include "kvm_sim_gdi.h"

// The simulated service, able to draw into the caller's memory as the X11 one does: a DIB
// made over frame memory is a simulated DIB whose pixels are copied out at each Flush. At
// every Flush and deletion it reads the memory back, so a DIB outliving its bytes is a
// use-after-free the sanitizers see; Intact tells whether every live DIB's bytes still hold
// what was last drawn there.
class TKvmFrameDibGdi final : public IKvmGdiApi {
 public:
  explicit TKvmFrameDibGdi(TKvmSimGdi& sim) : sim_(sim) {}

  TKvmBitmapHandle CreateDibSectionIn(TKvmDcHandle dc, const TKvmDibHeader& header,
                                      TKvmDibColors colors, void* memory,
                                      uint64_t bytes) override {
    void* bits = nullptr;
    TKvmBitmapHandle dib = sim_.CreateDibSection(dc, header, colors, &bits);
    if (!dib || !bits) return 0;
    over_[dib] = Over{static_cast<uint8_t*>(memory), bytes, {}};
    return dib;
  }
  bool DeleteObject(TKvmBitmapHandle bitmap) override {
    if (!sim_.DeleteObject(bitmap)) return false;
    auto it = over_.find(bitmap);
    if (it != over_.end()) {
      readBack_ += Matches(it->second);
      over_.erase(it);
    }
    return true;
  }
  bool Flush() override {
    if (!sim_.Flush()) return false;
    for (auto& [dib, o] : over_) {
      TKvmDibHeader h;
      uint8_t* bits = nullptr;
      int32_t stride = 0;
      if (!sim_.DibInfo(dib, h, bits, stride)) return false;
      const uint64_t n = uint64_t(stride) * uint64_t(h.Height < 0 ? -h.Height : h.Height);
      if (n > o.Bytes) return false;
      std::memcpy(o.Memory, bits, size_t(n));
      o.Drawn.assign(bits, bits + n);
    }
    return true;
  }
  bool Intact() const {
    for (const auto& [dib, o] : over_)
      if (!Matches(o)) return false;
    return true;
  }
  size_t OverDibs() const { return over_.size(); }
  const uint8_t* OverMemory() const { return over_.empty() ? nullptr : over_.begin()->second.Memory; }

  TKvmDcHandle GetScreenDc() override { return sim_.GetScreenDc(); }
  bool ReleaseScreenDc(TKvmDcHandle dc) override { return sim_.ReleaseScreenDc(dc); }
  TKvmDcHandle CreateCompatibleDc(TKvmDcHandle dc) override { return sim_.CreateCompatibleDc(dc); }
  bool DeleteDc(TKvmDcHandle dc) override { return sim_.DeleteDc(dc); }
  TKvmBitmapHandle CreateDibSection(TKvmDcHandle dc, const TKvmDibHeader& header,
                                    TKvmDibColors colors, void** bits) override {
    return sim_.CreateDibSection(dc, header, colors, bits);
  }
  TKvmBitmapHandle SelectBitmap(TKvmDcHandle dc, TKvmBitmapHandle bitmap) override {
    return sim_.SelectBitmap(dc, bitmap);
  }
  bool SetStretchMode(TKvmDcHandle dc, TKvmStretchMode mode) override {
    return sim_.SetStretchMode(dc, mode);
  }
  bool SetBrushOrigin(TKvmDcHandle dc, int32_t x, int32_t y) override {
    return sim_.SetBrushOrigin(dc, x, y);
  }
  bool BitBlt(TKvmDcHandle dst, int32_t x, int32_t y, int32_t w, int32_t h, TKvmDcHandle src,
              int32_t sx, int32_t sy, uint32_t rop) override {
    return sim_.BitBlt(dst, x, y, w, h, src, sx, sy, rop);
  }
  bool StretchBlt(TKvmDcHandle dst, int32_t x, int32_t y, int32_t w, int32_t h, TKvmDcHandle src,
                  int32_t sx, int32_t sy, int32_t sw, int32_t sh, uint32_t rop) override {
    return sim_.StretchBlt(dst, x, y, w, h, src, sx, sy, sw, sh, rop);
  }

  size_t readBack_ = 0;  // deletions that found the bytes as drawn

 private:
  struct Over {
    uint8_t* Memory;
    uint64_t Bytes;
    std::vector<uint8_t> Drawn;
  };
  static bool Matches(const Over& o) {
    return o.Drawn.empty() || std::memcmp(o.Memory, o.Drawn.data(), o.Drawn.size()) == 0;
  }
  TKvmSimGdi& sim_;
  std::map<TKvmBitmapHandle, Over> over_;
};
