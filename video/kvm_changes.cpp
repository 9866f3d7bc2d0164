#include "kvm_changes.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "kvm_frame.h"

// ---- Damage.

void AddFrameDamage(TKvmFrameDamage& damage, const TKvmPixelRect& rect) {
  if (rect.Left >= rect.Right || rect.Top >= rect.Bottom) return;
  if (damage.Count < KvmFrameDamageRects) {
    damage.Rects[damage.Count++] = rect;
    return;
  }
  TKvmPixelRect& box = damage.Rects[0];
  for (int32_t i = 1; i < damage.Count; ++i) {
    const TKvmPixelRect& r = damage.Rects[i];
    box = {std::min(box.Left, r.Left), std::min(box.Top, r.Top), std::max(box.Right, r.Right),
           std::max(box.Bottom, r.Bottom)};
  }
  box = {std::min(box.Left, rect.Left), std::min(box.Top, rect.Top),
         std::max(box.Right, rect.Right), std::max(box.Bottom, rect.Bottom)};
  damage.Count = 1;
}

bool FrameDamageKnownFrom(const TRgbFrame& frame, const TKvmPixelBuffer& earlier) {
  const TKvmFrameDamage& d = frame.Damage;
  return d.Image != 0 && d.Since != 0 && frame.Pixels.Stamp() == d.Image &&
         earlier.Stamp() == d.Since && earlier.size() == frame.Pixels.size();
}

void MarkDamagedRows(const TKvmFrameDamage& damage, int32_t width, int32_t height,
                     int32_t tileSize, int32_t cols, int32_t rows, std::vector<int32_t>& top,
                     std::vector<int32_t>& bottom) {
  const size_t tiles = size_t(cols) * size_t(rows);
  top.assign(tiles, 0);
  bottom.assign(tiles, 0);
  for (int32_t i = 0; i < damage.Count && i < KvmFrameDamageRects; ++i) {
    // Clipped to the image: a rectangle reaching outside it says nothing about what is not
    // there.
    const TKvmPixelRect& r = damage.Rects[i];
    const int32_t left = std::max(r.Left, 0), up = std::max(r.Top, 0);
    const int32_t right = std::min(r.Right, width), down = std::min(r.Bottom, height);
    if (left >= right || up >= down) continue;
    const int32_t lastRow = std::min((down - 1) / tileSize, rows - 1);
    const int32_t lastCol = std::min((right - 1) / tileSize, cols - 1);
    for (int32_t row = up / tileSize; row <= lastRow; ++row) {
      const int32_t y0 = std::max(up, row * tileSize);
      const int32_t y1 = std::min(down, (row + 1) * tileSize);
      for (int32_t col = left / tileSize; col <= lastCol; ++col) {
        const size_t tile = size_t(row) * size_t(cols) + size_t(col);
        if (top[tile] == bottom[tile]) {
          top[tile] = y0;
          bottom[tile] = y1;
        } else {
          top[tile] = std::min(top[tile], y0);
          bottom[tile] = std::max(bottom[tile], y1);
        }
      }
    }
  }
}

// ---- The producer's side.

struct TKvmImageKeeper::TState {
  int32_t Bgr = 0;                          // of every image
  const TKvmPixelBuffer* Writer = nullptr;  // its hold does not count (see the constructor)
  TRgbFrame Image;  // the image delivered last
  TRgbFrame Spare;  // written while Image is shared
  TRgbFrame* Target = nullptr;  // where the pending image goes: &Image, &Spare; null: none
  uint64_t Serial = 0;          // counts Begin: names the pending image
  uint64_t TargetStamp = 0;     // what the target holds when nothing is written into it
  uint64_t Since = 0;           // Image's stamp when Begin ran; 0: no image of that size
  // The last delivered images, oldest first: each one's stamp (Image), the stamp of the one
  // before (Since) and what changed between them; Image 0 where that is not known.
  std::array<TKvmFrameDamage, KvmKeptHistoryImages> History{};

  // No holder but the keeper (and its writer) has the bytes.
  bool Alone(const TKvmPixelBuffer& pixels) const { return pixels.ExclusiveWith(Writer); }
  // Forgets the images, the pending one and the history.
  void Clear() {
    Image = TRgbFrame{};
    Spare = TRgbFrame{};
    Target = nullptr;
    TargetStamp = Since = 0;
    History.fill(TKvmFrameDamage{});
  }
};

TKvmImageKeeper::TKvmImageKeeper(int32_t bgr, const TKvmPixelBuffer* writer)
    : state_(std::make_unique<TState>()) {
  state_->Bgr = bgr;
  state_->Writer = writer;
}
TKvmImageKeeper::~TKvmImageKeeper() = default;
TKvmImageKeeper::TKvmImageKeeper(TKvmImageKeeper&&) noexcept = default;
TKvmImageKeeper& TKvmImageKeeper::operator=(TKvmImageKeeper&&) noexcept = default;

const TRgbFrame& TKvmImageKeeper::Image() const { return state_->Image; }

void TKvmImageKeeper::Forget() { state_->Clear(); }

bool TKvmImageKeeper::CatchUp(TState& s) {
  const uint64_t have = s.Spare.Pixels.Stamp();
  const uint64_t want = s.Since;
  if (have == 0 || want == 0 || !s.Alone(s.Spare.Pixels) ||
      s.Spare.Pixels.size() != s.Image.Pixels.size())
    return false;
  if (have == want) return true;
  // Newest first: every image from the kept one back to the spare's must be known.
  size_t first = s.History.size();
  uint64_t image = want;
  while (first > 0 && image != have) {
    const TKvmFrameDamage& d = s.History[first - 1];
    if (d.Image == 0 || d.Image != image) return false;
    image = d.Since;
    --first;
  }
  if (image != have) return false;
  const size_t stride = size_t(s.Image.Width) * 3;
  const uint8_t* from = s.Image.Pixels.data();
  uint8_t* to = s.Spare.Pixels.MutableData(s.Writer);  // clears the stamp: the bytes change
  for (size_t i = first; i < s.History.size(); ++i) {
    const TKvmFrameDamage& d = s.History[i];
    for (int32_t k = 0; k < d.Count; ++k) {
      const TKvmPixelRect& r = d.Rects[k];
      for (int64_t y = r.Top; y < r.Bottom; ++y) {
        const size_t at = size_t(y) * stride + size_t(r.Left) * 3;
        std::memcpy(to + at, from + at, size_t(r.Right - r.Left) * 3);
      }
    }
  }
  return true;
}

TKvmImageKeeper::TPending TKvmImageKeeper::Begin(int32_t width, int32_t height,
                                                 TRgbFrame& given) {
  TState& s = *state_;
  if (s.Target) throw std::logic_error("image keeper: an image was begun while another is pending");
  const size_t bytes = size_t(width) * size_t(height) * 3;  // within the limits
  const bool sized = s.Image.Width == width && s.Image.Height == height &&
                     s.Image.Pixels.size() == bytes && s.Image.Pixels.Stamp() != 0;
  if (!sized) {
    s.Image = TRgbFrame{};
    s.History.fill(TKvmFrameDamage{});
  }
  s.Since = sized ? s.Image.Pixels.Stamp() : 0;
  bool holdsImage = false;
  if (sized && s.Alone(s.Image.Pixels)) {
    s.Target = &s.Image;
    holdsImage = true;
  } else {
    // A buffer someone else holds is never written. The spare kept from before (the image
    // delivered before this one, once its holders let go) serves while it is free, else the
    // caller's buffer when it does not hold the kept image.
    const bool spareFree = !s.Spare.Pixels.empty() && s.Alone(s.Spare.Pixels);
    if (!spareFree && !given.Pixels.empty() && !given.Pixels.SharesWith(s.Image.Pixels)) {
      s.Spare = std::move(given);
      given = TRgbFrame{};
    }
    s.Target = &s.Spare;
    holdsImage = sized && CatchUp(s);
  }
  TRgbFrame& target = *s.Target;
  // What the target holds if nothing is written: known only while its block stays.
  const bool stays = s.Alone(target.Pixels) && target.Pixels.size() == bytes;
  s.TargetStamp = !stays ? 0 : holdsImage ? s.Since : target.Pixels.Stamp();
  if (!stays) target.Pixels.Resize(bytes);  // a block shared with anyone is left to them
  target.Width = width;
  target.Height = height;
  target.Bgr = s.Bgr;
  target.Damage = TKvmFrameDamage{};
  uint8_t* out = target.Pixels.MutableData(s.Writer);  // no stamp until the image is named
  return TPending(&s, ++s.Serial, out, holdsImage, sized);
}

// ---- A pending image.

TKvmImageKeeper::TPending::TPending(TPending&& o) noexcept
    : state_(std::exchange(o.state_, nullptr)), serial_(o.serial_), bytes_(o.bytes_),
      holdsImage_(o.holdsImage_), repeatable_(o.repeatable_) {
  o.bytes_ = nullptr;
}

TKvmImageKeeper::TPending::~TPending() {
  if (state_ && state_->Target && state_->Serial == serial_) std::move(*this).Abandon();
}

TKvmImageKeeper::TState& TKvmImageKeeper::TPending::Live() const {
  if (!state_ || !state_->Target || state_->Serial != serial_)
    throw std::logic_error("image keeper: the image was already ended, moved or forgotten");
  return *state_;
}

uint8_t* TKvmImageKeeper::TPending::Bytes() const { return state_ ? bytes_ : nullptr; }

TRgbFrame& TKvmImageKeeper::TPending::Frame() const { return *Live().Target; }

void TKvmImageKeeper::TPending::Deliver(const TKvmPixelRect* rects, int32_t count,
                                        TRgbFrame& frame) && {
  TState& s = Live();
  TRgbFrame& target = *s.Target;
  const uint64_t stamp = KvmNewPixelStamp();
  target.Pixels.SetStamp(stamp, s.Writer);

  TKvmFrameDamage d;
  bool known = s.Since != 0 && count >= 0 && count <= KvmFrameDamageRects;
  for (int32_t i = 0; known && i < count; ++i) {
    const TKvmPixelRect& r = rects[i];
    known = 0 <= r.Left && r.Left < r.Right && r.Right <= target.Width && 0 <= r.Top &&
            r.Top < r.Bottom && r.Bottom <= target.Height;
    if (known) AddFrameDamage(d, r);
  }
  if (known) {
    d.Image = stamp;
    d.Since = s.Since;
  } else {
    d = TKvmFrameDamage{};
  }
  for (size_t i = 1; i < s.History.size(); ++i) s.History[i - 1] = s.History[i];
  s.History.back() = d;

  // The image before stays as the spare: once its holders let go, the next image needs only
  // what changed since written into it.
  if (s.Target == &s.Spare) std::swap(s.Image, s.Spare);
  s.Image.Damage = d;
  s.Target = nullptr;
  state_ = nullptr;
  bytes_ = nullptr;
  frame = s.Image;  // shares the bytes
}

bool TKvmImageKeeper::TPending::Repeat(TRgbFrame& frame, EKvmRepeat target) && {
  TState& s = Live();
  if (!repeatable_) {
    std::move(*this).Abandon();
    return false;
  }
  // Nothing new was written: the target holds what it held, or the kept image again.
  s.Target->Pixels.SetStamp(target == EKvmRepeat::Unwritten ? s.TargetStamp : s.Since, s.Writer);
  s.Target = nullptr;
  state_ = nullptr;
  bytes_ = nullptr;
  frame = s.Image;
  return true;
}

void TKvmImageKeeper::TPending::Abandon() && {
  TState& s = Live();
  state_ = nullptr;
  bytes_ = nullptr;
  s.Clear();
}
