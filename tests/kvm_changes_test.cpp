// Change tracking (kvm_changes): damage, the rows it covers per tile, and the keeper of a
// producer's images. The keeper in a capture, with the module and the encoder, is tested
// through the duplication binding (kvm_dxgi_binding_test).
#include "kvm_changes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kvm_frame.h"
#include "kvm_test_frames.h"

TEST(FrameDamage, RectanglesBeyondTheLimitMergeIntoTheirBoundingBox) {
  TKvmFrameDamage d;
  AddFrameDamage(d, {5, 5, 5, 9});  // empty: nothing
  EXPECT_EQ(d.Count, 0);
  for (int32_t i = 0; i < KvmFrameDamageRects; ++i) AddFrameDamage(d, {i, 2 * i, i + 1, 2 * i + 1});
  ASSERT_EQ(d.Count, KvmFrameDamageRects);
  EXPECT_EQ(d.Rects[3], (TKvmPixelRect{3, 6, 4, 7}));
  AddFrameDamage(d, {100, 0, 101, 1});
  ASSERT_EQ(d.Count, 1);
  EXPECT_EQ(d.Rects[0], (TKvmPixelRect{0, 0, 101, 2 * KvmFrameDamageRects - 1}));
}

// Damage holds only for the image it was stamped for, and only against the image it names.
TEST(FrameDamage, KnownOnlyBetweenTheTwoImagesItNames) {
  TKvmImageKeeper keeper;
  const TRgbFrame earlier = Delivered(keeper, Ramp(16, 8));
  const TKvmPixelRect changed{0, 0, 4, 4};
  const TRgbFrame later = Delivered(keeper, Ramp(16, 8, 1), &changed, 1);
  ASSERT_EQ(later.Damage.Since, earlier.Pixels.Stamp());
  EXPECT_TRUE(FrameDamageKnownFrom(later, earlier.Pixels));

  struct Case {
    const char* name;
    void (*spoil)(TRgbFrame& later, TRgbFrame& earlier);
  } cases[] = {
      {"later written since", [](TRgbFrame& l, TRgbFrame&) { l.Pixels.MutableData(); }},
      {"earlier written since", [](TRgbFrame&, TRgbFrame& e) { e.Pixels.MutableData(); }},
      {"against another image", [](TRgbFrame&, TRgbFrame& e) {
         TKvmImageKeeper other;
         e = Delivered(other, Ramp(16, 8));
       }},
      {"nothing known", [](TRgbFrame& l, TRgbFrame&) { l.Damage = TKvmFrameDamage{}; }},
      {"another size", [](TRgbFrame& l, TRgbFrame&) {  // damage forged to name both images
         TKvmImageKeeper other;
         const TKvmFrameDamage d = l.Damage;
         l = Delivered(other, Ramp(16, 9));
         l.Damage = d;
         l.Damage.Image = l.Pixels.Stamp();
       }},
  };
  for (const Case& c : cases) {
    TRgbFrame l = later, e = earlier;  // copies: a write unshares them from the originals
    ASSERT_TRUE(FrameDamageKnownFrom(l, e.Pixels)) << c.name;
    c.spoil(l, e);
    EXPECT_FALSE(FrameDamageKnownFrom(l, e.Pixels)) << c.name;
  }
}

// Per tile, the rows the damage covers, merged and clipped to the image and its grid.
TEST(FrameDamage, MarksTheRowsEachTileMustCompare) {
  TKvmFrameDamage d;
  AddFrameDamage(d, {10, 250, 20, 260});     // across the first row of tiles
  AddFrameDamage(d, {300, 100, 310, 120});   // inside tile (1, 0)
  AddFrameDamage(d, {300, 90, 301, 95});     // merges with it
  AddFrameDamage(d, {500, 500, 700, 700});   // reaches outside a 520 x 300 image
  std::vector<int32_t> top, bottom;
  MarkDamagedRows(d, 520, 300, 256, 3, 2, top, bottom);
  ASSERT_EQ(top.size(), 6u);
  const int32_t wantTop[] = {250, 90, 0, 256, 0, 0};
  const int32_t wantBottom[] = {256, 120, 0, 260, 0, 0};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(top[i], wantTop[i]) << i;
    EXPECT_EQ(bottom[i], wantBottom[i]) << i;
  }
}

// The keeper writes its image in place while nobody else holds it, else into a spare that is
// caught up first; an unchanged image is the kept one again; a size change forgets it all.
TEST(ImageKeeper, WritesOnlyBuffersItAloneHoldsAndNamesEachImage) {
  TKvmImageKeeper keeper;
  TRgbFrame frame;
  TKvmImageKeeper::TPending t = keeper.Begin(4, 2, frame);
  EXPECT_FALSE(t.Repeatable());
  EXPECT_FALSE(t.HoldsImage());
  std::memset(t.Bytes(), 1, 24);
  std::move(t).Deliver(nullptr, -1, frame);
  const uint64_t first = frame.Pixels.Stamp();
  EXPECT_NE(first, 0u);
  EXPECT_EQ(frame.Damage.Image, 0u);  // nothing known of a first image

  TRgbFrame held = frame;  // a consumer holds image 1; the caller gives a buffer of its own
  frame = Ramp(4, 2);
  const uint8_t* given = frame.Pixels.data();
  TKvmImageKeeper::TPending t2 = keeper.Begin(4, 2, frame);
  EXPECT_EQ(t2.Bytes(), given);
  EXPECT_TRUE(t2.Repeatable());
  EXPECT_FALSE(t2.HoldsImage());  // it holds no image the keeper knows
  std::memset(t2.Bytes(), 1, 24);
  t2.Bytes()[0] = 2;
  const TKvmPixelRect changed{0, 0, 1, 1};
  std::move(t2).Deliver(&changed, 1, frame);
  const uint64_t second = frame.Pixels.Stamp();
  EXPECT_EQ(frame.Pixels.data(), given);
  EXPECT_EQ(frame.Damage.Image, second);
  EXPECT_EQ(frame.Damage.Since, first);
  EXPECT_EQ(held.Pixels.data()[0], 1);  // the held image was not written

  // Image 1's buffer comes back while image 2 is held: caught up, only the change copied.
  TRgbFrame held2 = frame;
  frame = std::move(held);
  TKvmImageKeeper::TPending t3 = keeper.Begin(4, 2, frame);
  EXPECT_TRUE(t3.HoldsImage());
  EXPECT_EQ(t3.Bytes()[0], 2);
  ASSERT_TRUE(std::move(t3).Repeat(frame));  // nothing new: image 2 again
  EXPECT_TRUE(frame.Pixels.SharesWith(held2.Pixels));
  EXPECT_EQ(frame.Pixels.Stamp(), second);

  // Nobody else holds image 2: it is written in place.
  held2 = TRgbFrame{};
  frame = TRgbFrame{};
  TKvmImageKeeper::TPending t4 = keeper.Begin(4, 2, frame);
  EXPECT_TRUE(t4.HoldsImage());
  EXPECT_EQ(t4.Bytes(), keeper.Image().Pixels.data());
  ASSERT_TRUE(std::move(t4).Repeat(frame));
  EXPECT_EQ(frame.Pixels.Stamp(), second);

  // Another size: nothing to repeat or catch up.
  TKvmImageKeeper::TPending t5 = keeper.Begin(2, 2, frame);
  EXPECT_FALSE(t5.Repeatable());
  EXPECT_FALSE(t5.HoldsImage());
  std::move(t5).Abandon();
  EXPECT_TRUE(keeper.Image().Pixels.empty());
}

// What a producer left in the target of a repeated image decides the stamp the buffer keeps:
// what it held when nothing was written, the kept image's when the same image was written
// again. A buffer written with anything else never keeps a stamp.
TEST(ImageKeeper, ARepeatedImageLeavesItsTargetNamedForWhatItHolds) {
  TKvmImageKeeper keeper;
  TRgbFrame frame;
  TKvmImageKeeper::TPending a = keeper.Begin(4, 2, frame);
  std::memset(a.Bytes(), 3, 24);
  std::move(a).Deliver(nullptr, -1, frame);
  const TRgbFrame held = frame;  // held: the next images go to a spare
  const uint64_t image = held.Pixels.Stamp();

  TRgbFrame spare = Ramp(4, 2);
  const uint8_t* spareBytes = spare.Pixels.data();
  TKvmImageKeeper::TPending b = keeper.Begin(4, 2, spare);
  ASSERT_EQ(b.Bytes(), spareBytes);
  ASSERT_TRUE(std::move(b).Repeat(frame, EKvmRepeat::Unwritten));
  EXPECT_EQ(frame.Pixels.Stamp(), image);
  // The spare holds the ramp still: unnamed, so it is not taken for the kept image.
  TKvmImageKeeper::TPending c = keeper.Begin(4, 2, spare);
  ASSERT_EQ(c.Bytes(), spareBytes);
  EXPECT_FALSE(c.HoldsImage());
  std::memcpy(c.Bytes(), held.Pixels.data(), 24);
  ASSERT_TRUE(std::move(c).Repeat(frame, EKvmRepeat::Rewritten));
  // Now it holds the kept image: the next image needs nothing caught up.
  TKvmImageKeeper::TPending d = keeper.Begin(4, 2, spare);
  ASSERT_EQ(d.Bytes(), spareBytes);
  EXPECT_TRUE(d.HoldsImage());
}

// The order cannot be broken silently: a pending image ends once, by its own hand; one that
// is dropped abandons itself; Repeat says so when there is nothing to repeat; a second image
// cannot begin while one is pending; an image the keeper forgot cannot be delivered.
TEST(ImageKeeper, MisuseIsRefusedAloud) {
  TKvmImageKeeper keeper;
  TRgbFrame frame;
  {
    TKvmImageKeeper::TPending first = keeper.Begin(4, 2, frame);
    std::memset(first.Bytes(), 1, 24);
    EXPECT_THROW((void)keeper.Begin(4, 2, frame), std::logic_error);
    TKvmImageKeeper::TPending moved = std::move(first);
    EXPECT_EQ(first.Bytes(), nullptr);  // moved from: ended here
    EXPECT_THROW(std::move(first).Deliver(nullptr, -1, frame), std::logic_error);
    EXPECT_FALSE(std::move(moved).Repeat(frame));  // no image of this size was kept
    EXPECT_TRUE(frame.Pixels.empty());             // left as it was
    EXPECT_THROW(std::move(moved).Abandon(), std::logic_error);
  }

  TKvmImageKeeper::TPending delivered = keeper.Begin(4, 2, frame);
  std::memset(delivered.Bytes(), 1, 24);
  std::move(delivered).Deliver(nullptr, -1, frame);
  EXPECT_THROW(std::move(delivered).Deliver(nullptr, -1, frame), std::logic_error);
  EXPECT_NE(keeper.Image().Pixels.Stamp(), 0u);

  { TKvmImageKeeper::TPending dropped = keeper.Begin(4, 2, frame); }
  EXPECT_TRUE(keeper.Image().Pixels.empty());  // abandoned: nothing is vouched for

  TKvmImageKeeper::TPending forgotten = keeper.Begin(4, 2, frame);
  keeper.Forget();
  EXPECT_THROW(std::move(forgotten).Deliver(nullptr, -1, frame), std::logic_error);
  TKvmImageKeeper::TPending next = keeper.Begin(4, 2, frame);  // a new one may begin
  EXPECT_THROW(std::move(forgotten).Abandon(), std::logic_error);
  std::move(next).Abandon();
}
