// kvm_changes: what changed between the images of one source, kept in one place.
//
// A producer that knows where its images differ (the duplication binding) names every image
// it delivers with a pixel stamp (TKvmPixelBuffer::Stamp) and hands on with each frame what
// changed since the image it delivered before (TRgbFrame::Damage). A consumer that still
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
// keeper alone holds, and a buffer whose bytes may be anything else never keeps one: a block
// that did not hold image N never carries N's stamp.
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

// The producer's side. One image at a time: Begin, then exactly one of Deliver, Repeat or
// Abandon.
class TKvmImageKeeper {
 public:
  TKvmImageKeeper();
  ~TKvmImageKeeper();
  TKvmImageKeeper(TKvmImageKeeper&&) noexcept;
  TKvmImageKeeper& operator=(TKvmImageKeeper&&) noexcept;

  // Where the next image goes.
  struct TTarget {
    uint8_t* Bytes = nullptr;  // width x height x 3 bytes, exclusive to the keeper
    bool HoldsImage = false;   // they hold the kept image: only what changed need be written
    bool Repeatable = false;   // an image of this size is kept: Repeat may answer
  };

  // The image delivered last (frames handed on share its bytes); empty when none.
  const TRgbFrame& Image() const;

  // Starts the next image of width x height (within the frame limits). The kept image is
  // written in place when nobody else holds it; otherwise a spare buffer is: the keeper's own
  // (the image delivered before, once its other holders let go), else `given` (a buffer the
  // caller can spare, taken when it does not share the kept image). A spare holding one of
  // the last few images is first caught up. Another size forgets the kept image and the
  // history.
  TTarget Begin(int32_t width, int32_t height, TRgbFrame& given);
  // The producer wrote a new image into the target (with HoldsImage, at least where it
  // differs from the kept image); `rects` (`count` of them, or count < 0 when not known) say
  // where it differs from the kept image. It becomes the kept image, stamped, and `frame`
  // shares it with what changed since the image before; the image before becomes the spare.
  void Deliver(const TKvmPixelRect* rects, int32_t count, TRgbFrame& frame);
  // The producer found the kept image still current and wrote nothing (only after Begin
  // said Repeatable): `frame` shares the kept image, as delivered.
  void Repeat(TRgbFrame& frame);
  // Nothing was delivered; what the target holds is not known. Forgets everything.
  void Abandon() { Forget(); }
  // Drops the kept image, the spare and the history (a closed session, a failed capture).
  void Forget();

 private:
  // Brings the spare from the image it holds to the kept image by copying only what changed
  // in between. True when the history knows every change since the spare's image.
  bool CatchUp();

  // Behind a pointer, so that the frame's own header can include this one.
  struct TState;
  std::unique_ptr<TState> state_;
};
