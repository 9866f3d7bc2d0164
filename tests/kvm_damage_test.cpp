#include "kvm_damage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvm_base.h"
#include "kvm_test_frames.h"

namespace {

std::string Bytes(const TRgbFrame& f) {
  return std::string(reinterpret_cast<const char*>(f.Pixels.data()), f.Pixels.size());
}

void Poke(TRgbFrame& f, int32_t x, int32_t y, uint8_t value) {
  f.Pixels.MutableData()[(static_cast<size_t>(y) * f.Width + x) * 3 + 2] = value;
}

// A frame equal to `f` in a buffer of its own.
TRgbFrame Unshared(const TRgbFrame& f) {
  TRgbFrame c = f;
  c.Pixels.MakeExclusive();
  return c;
}

std::string Message(void (*call)()) {
  try {
    call();
  } catch (const Exception& e) {
    return e.what();
  }
  return "no exception";
}

// Region as (TileX, TileY, TilesW, TilesH, X, Y, Width, Height, FirstTile).
std::vector<int32_t> Fields(const TKvmRegion& r) {
  return {r.TileX, r.TileY, r.TilesW, r.TilesH, r.X, r.Y, r.Width, r.Height, r.FirstTile};
}

}  // namespace

TEST(RgbRegionChanged, ComparesOnlyTheRectangle) {
  const TRgbFrame a = Ramp(40, 30, 0, 7);
  TRgbFrame b = Unshared(a);
  EXPECT_FALSE(RgbRegionChanged(a, b, 0, 0, 40, 30));
  EXPECT_FALSE(RgbRegionChanged(a, a, 0, 0, 40, 30));

  Poke(b, 20, 10, 0xFF ^ a.Pixels.data()[(10 * 40 + 20) * 3 + 2]);
  struct {
    int32_t x, y, w, h;
    bool changed;
  } cases[] = {
      {0, 0, 40, 30, true},   // full frame, one span
      {20, 10, 1, 1, true},   // the pixel itself
      {0, 10, 40, 1, true},   // its row, full width
      {0, 0, 40, 10, false},  // full-width rows above it
      {0, 11, 40, 19, false}, // full-width rows below it
      {0, 0, 20, 30, false},  // columns left of it
      {21, 0, 19, 30, false}, // columns right of it
      {16, 8, 8, 8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
    EXPECT_EQ(RgbRegionChanged(a, b, c.x, c.y, c.w, c.h), c.changed);
  }
}

TEST(RgbRegionChanged, WhateverCannotBeComparedCountsAsChanged) {
  const TRgbFrame a = Ramp(8, 4, 0, 7);
  const TRgbFrame same = Unshared(a);
  struct {
    const char* name;
    int32_t x, y, w, h;
  } rects[] = {
      {"w = 0", 0, 0, 0, 4},      {"h = 0", 0, 0, 8, 0},          {"x < 0", -1, 0, 2, 2},
      {"y < 0", 0, -1, 2, 2},     {"past the right", 7, 0, 2, 1}, {"past the bottom", 0, 3, 1, 2},
      {"sum wraps", 1, 0, 0x7FFFFFFF, 1},
  };
  for (const auto& r : rects) {
    SCOPED_TRACE(r.name);
    EXPECT_TRUE(RgbRegionChanged(a, same, r.x, r.y, r.w, r.h));
  }

  TRgbFrame bgr = Unshared(a);
  bgr.Bgr = 1;
  EXPECT_TRUE(RgbRegionChanged(a, bgr, 0, 0, 8, 4)) << "equal bytes, other byte order";

  TRgbFrame shortB = Unshared(a);
  shortB.Pixels.Resize(a.Pixels.size() - 3);
  EXPECT_TRUE(RgbRegionChanged(a, shortB, 0, 0, 1, 1));

  // Both frames equally malformed: still not comparable.
  TRgbFrame badA = a;
  TRgbFrame badB = Unshared(a);
  badA.Width = badB.Width = 9;
  EXPECT_TRUE(RgbRegionChanged(badA, badB, 0, 0, 1, 1));
  TRgbFrame empty1, empty2;
  EXPECT_TRUE(RgbRegionChanged(empty1, empty2, 0, 0, 1, 1));
}

TEST(CopyRgbFrame, CopiesIntoABufferOfItsOwn) {
  TRgbFrame src = Ramp(5, 3, 0, 7);
  src.Bgr = 1;
  TRgbFrame dst = Ramp(2, 2, 0, 7);
  CopyRgbFrame(src, dst);
  EXPECT_EQ(dst.Width, 5);
  EXPECT_EQ(dst.Height, 3);
  EXPECT_EQ(dst.Bgr, 1);
  EXPECT_EQ(Bytes(dst), Bytes(src));
  EXPECT_FALSE(dst.Pixels.SharesWith(src.Pixels));

  TRgbFrame shared = src;  // a copy sharing src's bytes, then copied onto itself
  CopyRgbFrame(shared, shared);
  EXPECT_EQ(Bytes(shared), Bytes(src));
  EXPECT_FALSE(shared.Pixels.SharesWith(src.Pixels));
}

TEST(CopyRgbFrame, FailuresRaiseAndLeaveTheTargetAlone) {
  EXPECT_EQ(Message([] {
              TRgbFrame empty, dst;
              CopyRgbFrame(empty, dst);
            }),
            "Invalid capture dimensions.");
  EXPECT_EQ(Message([] {
              TRgbFrame src = Ramp(4, 4, 0, 7);
              src.Height = 5;
              TRgbFrame dst;
              CopyRgbFrame(src, dst);
            }),
            "Tampon source RGB incomplet.");
  EXPECT_EQ(Message([] {
              TRgbFrame src;  // -1 x -1 "holds" 3 bytes by the product
              src.Pixels.Resize(3);
              src.Width = src.Height = -1;
              TRgbFrame dst;
              CopyRgbFrame(src, dst);
            }),
            "Invalid capture dimensions.");

  TRgbFrame dst = Ramp(2, 2, 0, 7);
  const std::string before = Bytes(dst);
  TRgbFrame bad = Ramp(2, 2, 0, 7);
  bad.Width = 3;
  EXPECT_THROW(CopyRgbFrame(bad, dst), Exception);
  EXPECT_EQ(Bytes(dst), before);
  EXPECT_EQ(dst.Width, 2);
}

TEST(UpdatePartialCache, CopiesOnlyTheRegionsAndNeverTouchesSharedCopies) {
  const TRgbFrame src = Ramp(600, 300, 1, 7);
  TRgbFrame cache = Ramp(600, 300, 2, 7);
  const TRgbFrame encoderView = cache;  // someone else still holds the old cache
  const std::string oldCache = Bytes(cache);

  TKvmRegion r;
  r.X = 512;
  r.Y = 256;
  r.Width = 88;
  r.Height = 44;
  UpdatePartialCache(src, cache, {r});
  EXPECT_EQ(Bytes(encoderView), oldCache);
  EXPECT_FALSE(RgbRegionChanged(src, cache, 512, 256, 88, 44));
  EXPECT_TRUE(RgbRegionChanged(src, cache, 0, 0, 512, 300));
  EXPECT_FALSE(RgbRegionChanged(encoderView, cache, 0, 0, 512, 300));
  EXPECT_FALSE(RgbRegionChanged(encoderView, cache, 512, 0, 88, 256));
}

TEST(UpdatePartialCache, CacheOfAnotherShapeGetsTheWholeFrame) {
  TRgbFrame src = Ramp(10, 10, 0, 7);
  TKvmRegion outOfBounds;
  outOfBounds.X = 8;
  outOfBounds.Width = 5;
  outOfBounds.Height = 1;
  struct {
    const char* name;
    TRgbFrame cache;
  } cases[] = {{"other size", Ramp(4, 4, 0, 7)}, {"other byte order", Ramp(10, 10, 9, 7)}, {"empty", {}}};
  cases[1].cache.Bgr = 1;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdatePartialCache(src, c.cache, {outOfBounds});
    EXPECT_EQ(Bytes(c.cache), Bytes(src));
    EXPECT_EQ(c.cache.Bgr, 0);
    EXPECT_EQ(c.cache.Width, 10);
  }
}

TEST(UpdatePartialCache, BadRegionRaisesBeforeAnyCopy) {
  const TRgbFrame src = Ramp(10, 10, 1, 7);
  TRgbFrame cache = Ramp(10, 10, 2, 7);
  const std::string before = Bytes(cache);
  TKvmRegion good;
  good.Width = 2;
  good.Height = 2;
  const TKvmRegion bads[] = {
      {0, 0, 1, 1, -1, 0, 2, 2, 0}, {0, 0, 1, 1, 0, -1, 2, 2, 0}, {0, 0, 1, 1, 0, 0, 0, 2, 0},
      {0, 0, 1, 1, 0, 0, 2, 0, 0},  {0, 0, 1, 1, 9, 0, 2, 2, 0},  {0, 0, 1, 1, 0, 9, 2, 2, 0},
      {0, 0, 1, 1, 1, 0, 0x7FFFFFFF, 1, 0},
  };
  for (const TKvmRegion& bad : bads) {
    try {
      UpdatePartialCache(src, cache, {good, bad});
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Region RGB hors limites.");
    }
    EXPECT_EQ(Bytes(cache), before) << "the valid region before the bad one was copied";
  }
}

TEST(UpdatePartialCache, RefusesAnUnusableSource) {
  TRgbFrame cache = Ramp(2, 2, 0, 7);
  TRgbFrame shortSrc = Ramp(2, 2, 0, 7);
  shortSrc.Pixels.Resize(11);
  TRgbFrame empty;
  for (const TRgbFrame* src : {&shortSrc, &empty}) {
    try {
      UpdatePartialCache(*src, cache, {});
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), "Invalid RGB source for the partial cache.");
    }
  }
  EXPECT_EQ(cache.Width, 2);
}

TEST(ExpandDirtyByGroups, Table) {
  struct {
    const char* name;
    TKvmDirtyMap dirty;
    TKvmGroupMap groups;
    TKvmDirtyMap want;
  } cases[] = {
      {"one dirty member flags its group", {0, 0, 0, 1}, {0, 0, 2, 0}, {1, 1, 0, 1}},
      {"own groups stay as they are", {1, 0, 1, 0}, {0, 1, 2, 3}, {1, 0, 1, 0}},
      {"out of range ignored both ways", {1, 0, 0}, {-1, 3, 0}, {1, 0, 0}},
      {"member out of range is not flagged", {1, 0, 0}, {0, 7, 0}, {1, 0, 1}},
      {"lengths differ: nothing", {1, 0}, {0, 0, 0}, {1, 0}},
      {"empty", {}, {}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpandDirtyByGroups(c.dirty, c.groups);
    EXPECT_EQ(c.dirty, c.want);
  }
}

TEST(BuildDirtyRegions, MergesGreedilyRightThenDown) {
  using R = std::vector<std::vector<int32_t>>;
  struct {
    const char* name;
    int32_t cols, rows, width, height, span;
    TKvmDirtyMap dirty;
    R want;
  } cases[] = {
      {"2x2 all dirty, span 2", 2, 2, 512, 512, 2, {1, 1, 1, 1}, {{0, 0, 2, 2, 0, 0, 512, 512, 0}}},
      {"2x2 all dirty, span 1",
       2, 2, 512, 512, 1, {1, 1, 1, 1},
       {{0, 0, 1, 1, 0, 0, 256, 256, 0},
        {1, 0, 1, 1, 256, 0, 256, 256, 1},
        {0, 1, 1, 1, 0, 256, 256, 256, 2},
        {1, 1, 1, 1, 256, 256, 256, 256, 3}}},
      {"right first, then a lone tile below",
       2, 2, 512, 512, 2, {1, 1, 1, 0},
       {{0, 0, 2, 1, 0, 0, 512, 256, 0}, {0, 1, 1, 1, 0, 256, 256, 256, 2}}},
      {"down when the right is clean",
       2, 2, 512, 512, 2, {1, 0, 1, 1},
       {{0, 0, 1, 2, 0, 0, 256, 512, 0}, {1, 1, 1, 1, 256, 256, 256, 256, 3}}},
      {"three in a row", 3, 1, 768, 256, 2, {1, 1, 1},
       {{0, 0, 2, 1, 0, 0, 512, 256, 0}, {2, 0, 1, 1, 512, 0, 256, 256, 2}}},
      {"edge tiles cut at 600 x 300",
       3, 2, 600, 300, 2, {0, 0, 1, 0, 0, 1},
       {{2, 0, 1, 2, 512, 0, 88, 300, 2}}},
      {"row 1 height 44", 3, 2, 600, 300, 2, {0, 0, 0, 1, 1, 0},
       {{0, 1, 2, 1, 0, 256, 512, 44, 3}}},
      {"span 0 is 1", 2, 1, 512, 1, 0, {1, 1},
       {{0, 0, 1, 1, 0, 0, 256, 1, 0}, {1, 0, 1, 1, 256, 0, 256, 1, 1}}},
      {"negative span is 1", 1, 2, 1, 512, -3, {1, 1},
       {{0, 0, 1, 1, 0, 0, 1, 256, 0}, {0, 1, 1, 1, 0, 256, 1, 256, 1}}},
      {"span 5 is 2", 3, 3, 768, 768, 5, {1, 1, 1, 1, 1, 1, 1, 1, 1},
       {{0, 0, 2, 2, 0, 0, 512, 512, 0},
        {2, 0, 1, 2, 512, 0, 256, 512, 2},
        {0, 2, 2, 1, 0, 512, 512, 256, 6},
        {2, 2, 1, 1, 512, 512, 256, 256, 8}}},
      {"nothing dirty", 2, 2, 512, 512, 2, {0, 0, 0, 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TKvmRegions regions(3);  // stale content must go
    ASSERT_TRUE(BuildDirtyRegions(c.dirty, c.cols, c.rows, c.width, c.height, regions, c.span));
    R got;
    for (const TKvmRegion& r : regions) got.push_back(Fields(r));
    EXPECT_EQ(got, c.want);
  }
}

TEST(BuildDirtyRegions, RefusesAGridThatDoesNotMatchTheFrame) {
  struct {
    const char* name;
    int32_t cols, rows, width, height;
    size_t tiles;
  } cases[] = {
      {"too few columns", 2, 2, 600, 300, 4},
      {"too many rows", 3, 3, 600, 300, 9},
      {"map length", 3, 2, 600, 300, 5},
      {"width 0", 0, 1, 0, 10, 0},
      {"height 0", 1, 0, 10, 0, 0},
      {"side too large", 129, 1, 32769, 1, 129},
      {"too many pixels", 33, 33, 8193, 8193, 33 * 33},
      {"negative", -1, -1, -10, -10, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TKvmRegions regions(2);
    EXPECT_FALSE(
        BuildDirtyRegions(TKvmDirtyMap(c.tiles, 1), c.cols, c.rows, c.width, c.height, regions, 2));
    EXPECT_TRUE(regions.empty());
  }
}

TEST(BuildDirtyRegions, EveryDirtyTileLandsInExactlyOneRegion) {
  // A fixed pseudo-random map over a 7 x 5 grid with a ragged edge.
  const int32_t cols = 7, rows = 5, width = 6 * 256 + 10, height = 4 * 256 + 1;
  TKvmDirtyMap dirty(cols * rows);
  uint32_t s = 12345;
  for (auto& d : dirty) {
    s = s * 1103515245 + 12345;
    d = (s >> 16) & 1;
  }
  for (int32_t span : {1, 2}) {
    TKvmRegions regions;
    ASSERT_TRUE(BuildDirtyRegions(dirty, cols, rows, width, height, regions, span));
    std::vector<int> covered(dirty.size(), 0);
    int32_t lastFirst = -1;
    for (const TKvmRegion& r : regions) {
      EXPECT_GT(r.FirstTile, lastFirst) << "regions must be in scan order";
      lastFirst = r.FirstTile;
      EXPECT_LE(r.TilesW, span);
      EXPECT_LE(r.TilesH, span);
      for (int32_t y = r.TileY; y < r.TileY + r.TilesH; ++y) {
        for (int32_t x = r.TileX; x < r.TileX + r.TilesW; ++x) ++covered[y * cols + x];
      }
    }
    for (size_t i = 0; i < dirty.size(); ++i) EXPECT_EQ(covered[i], dirty[i] ? 1 : 0) << i;
  }
}
