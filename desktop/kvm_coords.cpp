#include "kvm_coords.h"

#include <algorithm>

namespace {

constexpr int64_t kNormMax = 65535;

// Position of `v` inside [origin, origin + extent), normalized; extent >= 1.
uint16_t Normalize(int32_t v, int32_t origin, int32_t extent) {
  if (extent <= 1) return 0;
  return uint16_t((int64_t(v) - origin) * kNormMax / (int64_t(extent) - 1));
}

int32_t Denormalize(uint16_t n, int32_t origin, int32_t extent) {
  int64_t pixel = int64_t(origin) + (int64_t(extent) - 1) * n / kNormMax;
  return int32_t(std::min<int64_t>(pixel, INT32_MAX));
}

bool Inside(int32_t v, int32_t origin, int32_t extent) {
  return v >= origin && int64_t(v) < int64_t(origin) + extent;
}

}  // namespace

bool IsValidRect(const TKvmRect& r) { return r.Width > 0 && r.Height > 0; }

bool ScreenToNormalized(const TKvmRect& r, int32_t x, int32_t y, uint16_t& nx, uint16_t& ny) {
  nx = 0;
  ny = 0;
  if (!IsValidRect(r) || !Inside(x, r.Left, r.Width) || !Inside(y, r.Top, r.Height))
    return false;
  nx = Normalize(x, r.Left, r.Width);
  ny = Normalize(y, r.Top, r.Height);
  return true;
}

bool NormalizedToScreen(const TKvmRect& r, uint16_t nx, uint16_t ny, int32_t& x, int32_t& y) {
  x = 0;
  y = 0;
  if (!IsValidRect(r)) return false;
  x = Denormalize(nx, r.Left, r.Width);
  y = Denormalize(ny, r.Top, r.Height);
  return true;
}
