// Change tracking (kvm_changes): damage, the rows it covers per tile, and the keeper of a
// producer's images. The keeper in a capture, with the module and the encoder, is tested
// through the duplication binding (kvm_dxgi_binding_test).
#include "kvm_changes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kvm_frame.h"
#include "kvm_test_frames.h"

namespace {

}  // namespace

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
  TRgbFrame earlier = Ramp(16, 8), later = Ramp(16, 8, 1);
  const uint64_t a = KvmNewPixelStamp(), b = KvmNewPixelStamp();
  earlier.Pixels.SetStamp(a);
  later.Pixels.SetStamp(b);
  later.Damage.Image = b;
  later.Damage.Since = a;
  AddFrameDamage(later.Damage, {0, 0, 4, 4});
  EXPECT_TRUE(FrameDamageKnownFrom(later, earlier.Pixels));

  struct Case {
    const char* name;
    void (*spoil)(TRgbFrame& later, TRgbFrame& earlier);
  } cases[] = {
      {"later written since", [](TRgbFrame& l, TRgbFrame&) { l.Pixels.MutableData(); }},
      {"earlier written since", [](TRgbFrame&, TRgbFrame& e) { e.Pixels.MutableData(); }},
      {"against another image", [](TRgbFrame&, TRgbFrame& e) { e.Pixels.SetStamp(KvmNewPixelStamp()); }},
      {"nothing known", [](TRgbFrame& l, TRgbFrame&) { l.Damage = TKvmFrameDamage{}; }},
      {"another size", [](TRgbFrame&, TRgbFrame& e) {
         const uint64_t s = e.Pixels.Stamp();
         e = Ramp(16, 9);
         e.Pixels.SetStamp(s);
       }},
  };
  for (const Case& c : cases) {
    TRgbFrame l = later, e = earlier;
    l.Pixels.MakeExclusive();
    l.Pixels.SetStamp(b);
    e.Pixels.MakeExclusive();
    e.Pixels.SetStamp(a);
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
  TKvmImageKeeper::TTarget t = keeper.Begin(4, 2, frame);
  EXPECT_FALSE(t.Repeatable);
  EXPECT_FALSE(t.HoldsImage);
  std::memset(t.Bytes, 1, 24);
  keeper.Deliver(nullptr, -1, frame);
  const uint64_t first = frame.Pixels.Stamp();
  EXPECT_NE(first, 0u);
  EXPECT_EQ(frame.Damage.Image, 0u);  // nothing known of a first image

  TRgbFrame held = frame;  // a consumer holds image 1; the caller gives a buffer of its own
  frame = Ramp(4, 2);
  const uint8_t* given = frame.Pixels.data();
  t = keeper.Begin(4, 2, frame);
  EXPECT_EQ(t.Bytes, given);
  EXPECT_TRUE(t.Repeatable);
  EXPECT_FALSE(t.HoldsImage);  // it holds no image the keeper knows
  std::memset(t.Bytes, 1, 24);
  t.Bytes[0] = 2;
  const TKvmPixelRect changed{0, 0, 1, 1};
  keeper.Deliver(&changed, 1, frame);
  const uint64_t second = frame.Pixels.Stamp();
  EXPECT_EQ(frame.Pixels.data(), given);
  EXPECT_EQ(frame.Damage.Image, second);
  EXPECT_EQ(frame.Damage.Since, first);
  EXPECT_EQ(held.Pixels.data()[0], 1);  // the held image was not written

  // Image 1's buffer comes back while image 2 is held: caught up, only the change copied.
  TRgbFrame held2 = frame;
  frame = std::move(held);
  t = keeper.Begin(4, 2, frame);
  EXPECT_TRUE(t.HoldsImage);
  EXPECT_EQ(t.Bytes[0], 2);
  keeper.Repeat(frame);  // nothing new: image 2 again
  EXPECT_TRUE(frame.Pixels.SharesWith(held2.Pixels));
  EXPECT_EQ(frame.Pixels.Stamp(), second);

  // Nobody else holds image 2: it is written in place.
  held2 = TRgbFrame{};
  frame = TRgbFrame{};
  t = keeper.Begin(4, 2, frame);
  EXPECT_TRUE(t.HoldsImage);
  EXPECT_EQ(t.Bytes, keeper.Image().Pixels.data());
  keeper.Repeat(frame);
  EXPECT_EQ(frame.Pixels.Stamp(), second);

  // Another size: nothing to repeat or catch up.
  t = keeper.Begin(2, 2, frame);
  EXPECT_FALSE(t.Repeatable);
  EXPECT_FALSE(t.HoldsImage);
  keeper.Abandon();
  EXPECT_TRUE(keeper.Image().Pixels.empty());
}
