// kvm_changes: what changed between the images of one source, kept in one place.
//
// A producer (the duplication binding, GDI capture) names every image it delivers with a
// pixel stamp (TKvmPixelBuffer::Stamp) and hands on with each frame what changed since the
// image it delivered before (TRgbFrame::Damage), where it knows that (the duplication does;
// GDI, which reads the whole screen, does not). A consumer that still
// holds that earlier image (the slot encoder) then reads only there (FrameDamageKnownFrom,
// MarkDamagedRows). "Nothing changed" is no message of its own: the frame then carries the
// very image delivered before, stamp and damage included, so a consumer that already has
// that image knows there is nothing to do.
//
// TKvmImageKeeper is the producer's side: the image delivered last, what changed between its
// last few images, and a spare buffer. It chooses the buffer the next image is written into
// (never one someone else still holds), brings an older buffer up to the kept image by
// copying only what changed since (catch-up), and it is the only code that stamps what a
// producer writes. A stamp is set only right after an image was written into a buffer the
// keeper alone holds (or shares only with the producer's writer), and a buffer whose bytes
// may be anything else never keeps one: a block that did not hold image N never carries N's
// stamp. The order is enforced: Begin gives a pending image that only Deliver, Repeat or
// Abandon end, once.
//
// Threads: a keeper belongs to its producer's thread (the capture thread). The free
// functions are pure. Frames handed on share their bytes; the keeper never writes a buffer
// that is shared.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class TKvmPixelBuffer;
struct TRgbFrame;

// A rectangle of pixels: columns Left..Right - 1, rows Top..Bottom - 1.
struct TKvmPixelRect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  bool operator==(const TKvmPixelRect&) const = default;
};

// What changed between two images of one source, as its producer knows it: every pixel of
// image `Image` outside `Rects` equals the same pixel of image `Since` (both are pixel
// stamps). Worth anything only while the frame's pixels still carry the stamp `Image`, and
// only against pixels that carry the stamp `Since` (FrameDamageKnownFrom). Past
// KvmFrameDamageRects rectangles, they are merged into their bounding box.
inline constexpr int32_t KvmFrameDamageRects = 32;
struct TKvmFrameDamage {
  uint64_t Image = 0;  // 0: nothing is known
  uint64_t Since = 0;
  int32_t Count = 0;
  TKvmPixelRect Rects[KvmFrameDamageRects];
};

// Adds a rectangle to `damage` (an empty one adds nothing).
void AddFrameDamage(TKvmFrameDamage& damage, const TKvmPixelRect& rect);
// True when frame.Damage holds for frame's pixels and describes the change from the image
// whose pixels are `earlier`: then every pixel outside frame.Damage.Rects is equal in both.
bool FrameDamageKnownFrom(const TRgbFrame& frame, const TKvmPixelBuffer& earlier);

// Per tile of `tileSize` pixels (cols x rows, row-major) of a width x height image, the rows
// [top, bottom) that `damage` covers, clipped to the image; top == bottom: none.
void MarkDamagedRows(const TKvmFrameDamage& damage, int32_t width, int32_t height,
                     int32_t tileSize, int32_t cols, int32_t rows, std::vector<int32_t>& top,
                     std::vector<int32_t>& bottom);

// How many delivered images a keeper remembers the changes of.
inline constexpr size_t KvmKeptHistoryImages = 4;

// What a producer did with the target of an image it found unchanged (TPending::Repeat).
enum class EKvmRepeat {
  Unwritten,  // wrote nothing: the target holds what it held
  Rewritten,  // wrote the kept image again, byte for byte (a read found it unchanged)
};

// The producer's side. One image at a time: Begin gives a pending image, which ends in
// exactly one of Deliver, Repeat or Abandon; one that is dropped abandons itself.
class TKvmImageKeeper {
 public:
  class TPending;

  // Images in byte order `bgr` (TRgbFrame::Bgr). `writer`, when given, is a holder of the
  // producer's own thread that draws into the targets (a GDI surface over the frame's
  // memory; TKvmPixelBuffer names it a writer): its hold on a buffer is not counted as
  // another holder's. It must outlive the keeper.
  explicit TKvmImageKeeper(int32_t bgr = 0, const TKvmPixelBuffer* writer = nullptr);
  ~TKvmImageKeeper();
  TKvmImageKeeper(TKvmImageKeeper&&) noexcept;
  TKvmImageKeeper& operator=(TKvmImageKeeper&&) noexcept;

  // The image delivered last (frames handed on share its bytes); empty when none.
  const TRgbFrame& Image() const;

  // Starts the next image of width x height (within the frame limits). The kept image is
  // written in place when nobody else holds it; otherwise a spare buffer is: the keeper's own
  // (the image delivered before, once its other holders let go), else `given` (a buffer the
  // caller can spare, taken when it does not share the kept image). A spare holding one of
  // the last few images is first caught up. Another size forgets the kept image and the
  // history. Throws std::logic_error while another image of this keeper is pending.
  [[nodiscard]] TPending Begin(int32_t width, int32_t height, TRgbFrame& given);
  // Drops the kept image, the spare and the history (a closed session, a failed capture). A
  // pending image is abandoned with them: ending it afterwards throws.
  void Forget();

 private:
  struct TState;
  // Brings the spare from the image it holds to the kept image by copying only what changed
  // in between. True when the history knows every change since the spare's image.
  static bool CatchUp(TState& s);

  // Behind a pointer, so that the frame's own header can include this one (a TRgbFrame held
  // here by value would need it complete). A pending image points at it: it stays where it
  // is when the keeper moves.
  std::unique_ptr<TState> state_;
};

// An image begun and not yet ended: where it goes, and the only way to end it. Move-only;
// Deliver, Repeat and Abandon consume it (call them on an rvalue: std::move(image).Deliver(...)).
// Ending one that was already ended, moved from, or forgotten by its keeper throws
// std::logic_error; dropping one that was not ended abandons it. It must end (or go) before
// its keeper is destroyed or assigned to. The keeper's thread only.
class TKvmImageKeeper::TPending {
 public:
  TPending(TPending&& o) noexcept;
  TPending(const TPending&) = delete;
  TPending& operator=(const TPending&) = delete;
  TPending& operator=(TPending&&) = delete;
  ~TPending();

  // Width x height x 3 bytes, exclusive to the keeper (and its writer); null once ended.
  uint8_t* Bytes() const;
  // The target as a frame, for a producer that writes through one (GDI capture): it may
  // write its pixels, and the writer may hold its buffer; its size, byte order and buffer
  // are the keeper's. Throws std::logic_error once ended.
  TRgbFrame& Frame() const;
  // The bytes hold the kept image: only what changed need be written.
  bool HoldsImage() const { return holdsImage_; }
  // An image of this size is kept: Repeat may answer.
  bool Repeatable() const { return repeatable_; }

  // The producer wrote a new image into the target (with HoldsImage, at least where it
  // differs from the kept image); `rects` (`count` of them, or count < 0 when not known) say
  // where it differs from the kept image. It becomes the kept image, stamped, and `frame`
  // shares it with what changed since the image before; the image before becomes the spare.
  void Deliver(const TKvmPixelRect* rects, int32_t count, TRgbFrame& frame) &&;
  // The producer found the kept image still current: `frame` shares it, as delivered, and
  // `target` says what the producer left in the target. False when Begin found no image to
  // repeat (not Repeatable): the image is abandoned and `frame` left as it is.
  [[nodiscard]] bool Repeat(TRgbFrame& frame, EKvmRepeat target = EKvmRepeat::Unwritten) &&;
  // Nothing was delivered; what the target holds is not known. The keeper forgets everything.
  void Abandon() &&;

 private:
  friend class TKvmImageKeeper;
  TPending(TState* state, uint64_t serial, uint8_t* bytes, bool holdsImage, bool repeatable)
      : state_(state), serial_(serial), bytes_(bytes), holdsImage_(holdsImage),
        repeatable_(repeatable) {}
  // The keeper's state while this image is its pending one; throws otherwise.
  TState& Live() const;

  TState* state_;  // null once ended or moved from
  uint64_t serial_;
  uint8_t* bytes_;
  bool holdsImage_;
  bool repeatable_;
};
