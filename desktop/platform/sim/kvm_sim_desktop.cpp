#include "kvm_sim_desktop.h"

#include <algorithm>
#include <cstring>

uint64_t TKvmSimClock::NowMs() {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void TKvmSimClock::Set(uint64_t ms) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ = ms;
}

void TKvmSimClock::Advance(uint64_t ms) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += ms;
}

namespace {

uint32_t PackBgra(uint8_t r, uint8_t g, uint8_t b) {
  // Memory order B, G, R, A on a little-endian machine.
  return uint32_t(b) | (uint32_t(g) << 8) | (uint32_t(r) << 16) | 0xFF000000u;
}

// Intersection of two rectangles; Width or Height 0 when they do not overlap.
TKvmSimRect Intersect(const TKvmSimRect& a, const TKvmSimRect& b) {
  int64_t l = std::max<int64_t>(a.Left, b.Left);
  int64_t t = std::max<int64_t>(a.Top, b.Top);
  int64_t r = std::min<int64_t>(int64_t(a.Left) + a.Width, int64_t(b.Left) + b.Width);
  int64_t btm = std::min<int64_t>(int64_t(a.Top) + a.Height, int64_t(b.Top) + b.Height);
  if (r <= l || btm <= t) return {int32_t(l), int32_t(t), 0, 0};
  return {int32_t(l), int32_t(t), int32_t(r - l), int32_t(btm - t)};
}

}  // namespace

TKvmSimDesktop::TKvmSimDesktop() { AddMonitor({0, 0, 1920, 1080}, "\\\\.\\DISPLAY1", true); }

TKvmSimRect TKvmSimDesktop::ScreenLocked() const {
  if (monitors_.empty()) return {};
  int64_t l = INT32_MAX, t = INT32_MAX, r = INT32_MIN, b = INT32_MIN;
  for (const auto& m : monitors_) {
    l = std::min<int64_t>(l, m.Rect.Left);
    t = std::min<int64_t>(t, m.Rect.Top);
    r = std::max<int64_t>(r, int64_t(m.Rect.Left) + m.Rect.Width);
    b = std::max<int64_t>(b, int64_t(m.Rect.Top) + m.Rect.Height);
  }
  return {int32_t(l), int32_t(t), int32_t(r - l), int32_t(b - t)};
}

void TKvmSimDesktop::RelayoutLocked(const TKvmSimRect& oldScreen) {
  ++layoutGen_;
  ++paintGen_;
  // A screen nobody painted stays unallocated: layout changes then cost nothing.
  if (pixels_.empty()) return;
  TKvmSimRect now = ScreenLocked();
  std::vector<uint32_t> fresh(size_t(now.Width) * size_t(now.Height), PackBgra(0, 0, 0));
  TKvmSimRect keep = Intersect(oldScreen, now);
  for (int32_t y = 0; y < keep.Height; ++y) {
    const uint32_t* src = pixels_.data() + (size_t(keep.Top - oldScreen.Top + y) * oldScreen.Width +
                                            size_t(keep.Left - oldScreen.Left));
    uint32_t* dst = fresh.data() +
                    (size_t(keep.Top - now.Top + y) * now.Width + size_t(keep.Left - now.Left));
    std::copy(src, src + keep.Width, dst);
  }
  pixels_.swap(fresh);
}

void TKvmSimDesktop::MaterializeLocked(const TKvmSimRect& screen) {
  if (pixels_.empty() && screen.Width > 0 && screen.Height > 0)
    pixels_.assign(size_t(screen.Width) * size_t(screen.Height), PackBgra(0, 0, 0));
}

uint64_t TKvmSimDesktop::AddMonitor(const TKvmSimRect& rect, const std::string& name,
                                    bool primary) {
  std::lock_guard<std::mutex> lock(mu_);
  TKvmSimRect old = ScreenLocked();
  TKvmSimMonitor m;
  m.Handle = nextHandle_++;
  m.Name = name.empty() ? "\\\\.\\DISPLAY" + std::to_string(monitors_.size() + 1) : name;
  m.Rect = rect;
  m.Primary = primary;
  monitors_.push_back(m);
  RelayoutLocked(old);
  return m.Handle;
}

bool TKvmSimDesktop::MoveMonitor(uint64_t handle, const TKvmSimRect& rect) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& m : monitors_) {
    if (m.Handle != handle) continue;
    TKvmSimRect old = ScreenLocked();
    m.Rect = rect;
    RelayoutLocked(old);
    return true;
  }
  return false;
}

bool TKvmSimDesktop::RemoveMonitor(uint64_t handle) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(monitors_.begin(), monitors_.end(),
                         [&](const TKvmSimMonitor& m) { return m.Handle == handle; });
  if (it == monitors_.end()) return false;
  TKvmSimRect old = ScreenLocked();
  monitors_.erase(it);
  RelayoutLocked(old);
  return true;
}

bool TKvmSimDesktop::AttachMonitor(const TKvmSimMonitor& monitor) {
  std::lock_guard<std::mutex> lock(mu_);
  if (monitor.Handle == 0) return false;
  for (const auto& m : monitors_) {
    if (m.Handle == monitor.Handle) return false;
  }
  TKvmSimRect old = ScreenLocked();
  monitors_.push_back(monitor);
  if (monitor.Handle >= nextHandle_) nextHandle_ = monitor.Handle + 1;
  RelayoutLocked(old);
  return true;
}

void TKvmSimDesktop::ClearMonitors() {
  std::lock_guard<std::mutex> lock(mu_);
  monitors_.clear();
  pixels_.clear();
  ++layoutGen_;
  ++paintGen_;
}

std::vector<TKvmSimMonitor> TKvmSimDesktop::Monitors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return monitors_;
}

TKvmSimRect TKvmSimDesktop::VirtualScreen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ScreenLocked();
}

uint64_t TKvmSimDesktop::LayoutGeneration() const {
  std::lock_guard<std::mutex> lock(mu_);
  return layoutGen_;
}

void TKvmSimDesktop::Fill(const TKvmSimRect& rect, uint8_t r, uint8_t g, uint8_t b) {
  std::lock_guard<std::mutex> lock(mu_);
  TKvmSimRect screen = ScreenLocked();
  TKvmSimRect area = Intersect(rect, screen);
  if (area.Width > 0 && area.Height > 0) MaterializeLocked(screen);
  uint32_t value = PackBgra(r, g, b);
  for (int32_t y = 0; y < area.Height; ++y) {
    uint32_t* row = pixels_.data() + size_t(area.Top - screen.Top + y) * screen.Width +
                    size_t(area.Left - screen.Left);
    std::fill(row, row + area.Width, value);
  }
  ++paintGen_;
}

void TKvmSimDesktop::SetPixel(int32_t x, int32_t y, uint8_t r, uint8_t g, uint8_t b) {
  Fill({x, y, 1, 1}, r, g, b);
}

uint32_t TKvmSimDesktop::PixelBgra(int32_t x, int32_t y) const {
  std::lock_guard<std::mutex> lock(mu_);
  TKvmSimRect screen = ScreenLocked();
  if (x < screen.Left || y < screen.Top || int64_t(x) >= int64_t(screen.Left) + screen.Width ||
      int64_t(y) >= int64_t(screen.Top) + screen.Height)
    return 0;
  if (pixels_.empty()) return PackBgra(0, 0, 0);
  return pixels_[size_t(y - screen.Top) * screen.Width + size_t(x - screen.Left)];
}

std::vector<uint8_t> TKvmSimDesktop::ReadBgra(const TKvmSimRect& rect) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint8_t> out(size_t(std::max(rect.Width, 0)) * size_t(std::max(rect.Height, 0)) * 4, 0);
  TKvmSimRect screen = ScreenLocked();
  TKvmSimRect area = Intersect(rect, screen);
  const uint32_t black = PackBgra(0, 0, 0);
  for (int32_t y = 0; y < area.Height; ++y) {
    uint8_t* dst = out.data() + (size_t(area.Top - rect.Top + y) * rect.Width +
                                 size_t(area.Left - rect.Left)) * 4;
    if (pixels_.empty()) {  // never painted: black
      for (int32_t x = 0; x < area.Width; ++x) std::memcpy(dst + size_t(x) * 4, &black, 4);
      continue;
    }
    const uint32_t* src = pixels_.data() + size_t(area.Top - screen.Top + y) * screen.Width +
                          size_t(area.Left - screen.Left);
    std::copy(reinterpret_cast<const uint8_t*>(src),
              reinterpret_cast<const uint8_t*>(src + area.Width), dst);
  }
  return out;
}

uint64_t TKvmSimDesktop::PaintGeneration() const {
  std::lock_guard<std::mutex> lock(mu_);
  return paintGen_;
}

void TKvmSimDesktop::FailNext(const std::string& op, int count) {
  std::lock_guard<std::mutex> lock(mu_);
  failNext_[op] += count;
}

void TKvmSimDesktop::FailAlways(const std::string& op, bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  failAlways_[op] = on;
}

bool TKvmSimDesktop::ShouldFail(const std::string& op) {
  std::lock_guard<std::mutex> lock(mu_);
  ++calls_[op];
  auto always = failAlways_.find(op);
  if (always != failAlways_.end() && always->second) return true;
  auto it = failNext_.find(op);
  if (it == failNext_.end() || it->second <= 0) return false;
  --it->second;
  return true;
}

uint64_t TKvmSimDesktop::Calls(const std::string& op) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

void TKvmSimDesktop::SetPointer(int32_t x, int32_t y) {
  std::lock_guard<std::mutex> lock(mu_);
  pointerX_ = x;
  pointerY_ = y;
}

void TKvmSimDesktop::Pointer(int32_t& x, int32_t& y) const {
  std::lock_guard<std::mutex> lock(mu_);
  x = pointerX_;
  y = pointerY_;
}

void TKvmSimDesktop::SetWorkstationLocked(bool locked) {
  std::lock_guard<std::mutex> lock(mu_);
  locked_ = locked;
}

bool TKvmSimDesktop::WorkstationLocked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return locked_;
}
