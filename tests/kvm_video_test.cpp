#include "kvm_video.h"
#include "kvm_log_capture.h"
#include "kvm_test_frames.h"
#include "kvm_test_system.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

namespace {

// ---- Adaptive levels ----------------------------------------------------------------------

TEST(ProfileLevels, SettingsTable) {
  struct Case { int32_t level, w, h, q, fps; TKvmProfileSettings out; };
  const Case cases[] = {
      {0, 1920, 1080, 65, 0, {1920, 1080, 65, 0}},
      {1, 1920, 1080, 65, 0, {1440, 810, 55, 30}},
      {1, 1920, 1080, 50, 3, {1440, 810, 50, 1}},
      {1, 1920, 1080, 65, 1, {1440, 810, 55, 1}},
      {1, 1920, 1080, 65, 60, {1440, 810, 55, 30}},
      {1, 1, 1, 65, 60, {1, 1, 55, 30}},
      {2, 1920, 1080, 65, 0, {960, 540, 35, 10}},
      {2, 1920, 1080, 65, 60, {960, 540, 35, 3}},
      {2, 1920, 1080, 20, 2, {960, 540, 20, 2}},
      {2, 1, 1, 65, 60, {1, 1, 35, 3}},
      {3, 1920, 1080, 65, 60, {1920, 1080, 65, 60}},
      {-1, 1920, 1080, 65, 60, {1920, 1080, 65, 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " fps " << c.fps);
    const TKvmProfileSettings s = ProfileSettings(c.level, c.w, c.h, c.q, c.fps);
    EXPECT_EQ(s.Width, c.out.Width);
    EXPECT_EQ(s.Height, c.out.Height);
    EXPECT_EQ(s.Quality, c.out.Quality);
    EXPECT_EQ(s.Fps, c.out.Fps);
  }
}

TEST(ProfileLevels, AveragesAndSmallSamples) {
  TKvmProfileState s;
  ProfileInit(s);
  EXPECT_FALSE(ProfileOnAck(s, 4095, true, 100, 700));
  EXPECT_EQ(s.RttEwmaMs, 0u);
  EXPECT_EQ(ProfileBatchBudget(s), 1048576);
  EXPECT_FALSE(ProfileOnAck(s, 4096, true, 100, 700));
  EXPECT_EQ(s.RttEwmaMs, 700u);  // the first sample is the average
  EXPECT_EQ(s.ThroughputEwma, 4096u * 1000 / 700);
  ProfileOnAck(s, 4096, true, 200, 100);
  EXPECT_EQ(s.RttEwmaMs, 550u);  // (2100 + 100) div 4

  struct Case { uint64_t latency; uint64_t rtt; uint64_t throughput; };
  for (const Case& c : {Case{0, 1, 10000000}, Case{30000, 20000, 500}}) {
    TKvmProfileState t;
    ProfileOnAck(t, 10000, false, 1, c.latency);
    EXPECT_EQ(t.RttEwmaMs, c.rtt);
    EXPECT_EQ(t.ThroughputEwma, c.throughput);
  }
}

TEST(ProfileLevels, SlowViewerDropsAtMostOneLevelPer5s) {
  TKvmProfileState s;
  EXPECT_FALSE(ProfileOnAck(s, 10000, true, 1000, 700));
  EXPECT_FALSE(ProfileOnAck(s, 10000, true, 1100, 700));
  EXPECT_TRUE(ProfileOnAck(s, 10000, true, 1200, 700));
  EXPECT_EQ(s.Level, 1);
  EXPECT_EQ(s.LastChangeAt, 1200u);
  for (uint64_t t : {1300, 1400, 1500, 6100}) EXPECT_FALSE(ProfileOnAck(s, 10000, true, t, 700));
  EXPECT_EQ(s.SlowCount, 4);  // counted while held back
  EXPECT_TRUE(ProfileOnAck(s, 10000, true, 6200, 700));
  EXPECT_EQ(s.Level, 2);
  for (uint64_t t = 20000; t < 20010; ++t) EXPECT_FALSE(ProfileOnAck(s, 10000, true, t * 100, 700));
  EXPECT_EQ(s.Level, 2);
  // A tick before the last change does not hold a change back.
  TKvmProfileState back;
  back.LastChangeAt = 9000;
  back.SlowCount = 2;
  back.RttEwmaMs = 900;
  EXPECT_TRUE(ProfileOnAck(back, 10000, true, 10, 900));
}

TEST(ProfileLevels, FastViewerClimbsAfterTwelveAndNeverAboveZero) {
  TKvmProfileState s;
  s.Level = 2;
  for (int i = 0; i < 11; ++i) EXPECT_FALSE(ProfileOnAck(s, 10000, true, 100 + i, 100));
  EXPECT_TRUE(ProfileOnAck(s, 10000, true, 200, 100));
  EXPECT_EQ(s.Level, 1);
  TKvmProfileState top;
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(ProfileOnAck(top, 10000, true, 100 + i, 100));
  EXPECT_EQ(top.Level, 0);
  // A latency in the middle band clears both counts.
  ProfileOnAck(top, 10000, true, 500, 1000);  // average (300 + 1000) div 4 = 325
  EXPECT_EQ(top.SlowCount + top.FastCount, 0);
}

TEST(ProfileLevels, WithoutAdjustTheLevelStays) {
  TKvmProfileState s;
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(ProfileOnAck(s, 10000, false, 100 * i, 5000));
  EXPECT_EQ(s.Level, 0);
  EXPECT_EQ(s.RttEwmaMs, 5000u);
}

TEST(ProfileLevels, BatchBudget) {
  struct Case { uint64_t throughput; int32_t budget; };
  for (const Case& c : {Case{0, 1048576}, Case{1000000, 524288}, Case{4000000, 1000000},
                        Case{10000000, 2097152}}) {
    TKvmProfileState s;
    s.ThroughputEwma = c.throughput;
    EXPECT_EQ(ProfileBatchBudget(s), c.budget);
  }
}

// ---- Slot video encoder -------------------------------------------------------------------

// A desktop-like image: a plain background, two windows with title bars and lines of
// "text". Different seeds move the windows and change the text.
TRgbFrame Desktop(int32_t w, int32_t h, int seed, int32_t bgr = 1) {
  TRgbFrame f;
  EXPECT_TRUE(AllocRgbFrame(f, w, h));
  f.Bgr = bgr;
  uint8_t* p = f.Pixels.MutableData();
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x, p += 3) {
      uint8_t v[3] = {90, 60, uint8_t(30 + y * 60 / h)};
      const int32_t wx = (seed * 37) % 200, wy = (seed * 53) % 120;
      if (x > 40 + wx && x < w / 2 + wx && y > 30 + wy && y < h - 60) {
        const bool title = y < 56 + wy;
        const bool glyph = ((x / 3 + y / 11 + seed) % 7 < 3) && (y % 16 < 10);
        const uint8_t c = title ? 200 : glyph ? 20 : 240;
        v[0] = v[1] = v[2] = c;
      }
      p[0] = v[0];
      p[1] = v[1];
      p[2] = v[2];
    }
  return f;
}

// A deep copy: the same image in a buffer of its own, as the next capture would deliver it.
TRgbFrame Clone(const TRgbFrame& f) {
  TRgbFrame c = f;
  c.Pixels.MakeExclusive();
  return c;
}

void Paint(TRgbFrame& f, int32_t x, int32_t y, int32_t w, int32_t h, uint8_t value) {
  uint8_t* p = f.Pixels.MutableData();
  for (int32_t row = y; row < y + h; ++row)
    std::memset(p + (size_t(row) * f.Width + x) * 3, value, size_t(w) * 3);
}

// Marks one pixel of tile (col, row).
void Touch(TRgbFrame& f, int32_t col, int32_t row) { Paint(f, col * 256 + 7, row * 256 + 9, 1, 1, 0x5a); }

// What the flow controller relies on after every true result.
void ExpectPublishedLayout(const TKvmVideo& v) {
  const size_t cols = size_t(v.EncWidth() + 255) / 256, rows = size_t(v.EncHeight() + 255) / 256;
  ASSERT_EQ(v.TilePackets().size(), cols * rows);
  ASSERT_EQ(v.Versions().size(), cols * rows);
  ASSERT_EQ(v.Groups().size(), cols * rows);
  for (size_t i = 0; i < cols * rows; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(v.TilePackets()[i]);
    EXPECT_NE(v.Versions()[i], 0u);
    const int32_t g = v.Groups()[i];
    ASSERT_TRUE(g >= 0 && size_t(g) < cols * rows);
    EXPECT_EQ(v.Groups()[size_t(g)], g);
    EXPECT_EQ(v.TilePackets()[i].get(), v.TilePackets()[size_t(g)].get());
  }
}

// Records the source address of every compression and fails on demand.
struct Recorder {
  std::mutex mu;
  std::vector<const unsigned char*> sources;
  bool fail = false;
};
Recorder rec;

TTurboJpegApi RecordingApi() {
  TTurboJpegApi api = KvmTurboJpegLinkedApi();
  api.Compress2 = [](void* h, const unsigned char* src, int w, int pitch, int ht, int pf,
                     unsigned char** out, unsigned long* size, int ss, int q, int flags) {
    {
      std::lock_guard<std::mutex> lock(rec.mu);
      rec.sources.push_back(src);
    }
    if (rec.fail) return -1;
    return tjCompress2(h, src, w, pitch, ht, pf, out, size, ss, q, flags);
  };
  return api;
}

class Video : public ::testing::Test {
 protected:
  void SetUp() override {
    rec.sources.clear();
    rec.fail = false;
    KvmUnsetEnv("VIMBRIX_FINE_DAMAGE");
    KvmSetEnv("VIMBRIX_JPEG_THREADS", "4");
  }
  void TearDown() override {
    KvmUnsetEnv("VIMBRIX_FINE_DAMAGE");
    KvmUnsetEnv("VIMBRIX_JPEG_THREADS");
  }
  // Encodes and, on success, checks the published layout.
  bool Encode(TKvmVideo& v, const TRgbFrame& f, bool& key, int32_t maxW = 1920,
              int32_t maxH = 1080, int32_t quality = 65) {
    const bool ok = v.EncodeFrame(f, maxW, maxH, quality, key);
    if (ok) ExpectPublishedLayout(v);
    return ok;
  }
  static size_t TilesIn(const TKvmRegions& regions) {
    size_t n = 0;
    for (const auto& r : regions) n += size_t(r.TilesW * r.TilesH);
    return n;
  }

  TTurboJpegApi api = RecordingApi();
  TKvmTurboJpegApiOverride use{api};
};

TEST_F(Video, FirstFrameThenTheSameImageAgain) {
  TKvmVideo v("turbojpeg", "", 3, 8000);
  const TRgbFrame frame = Desktop(1920, 1080, 1);
  bool key = false;
  ASSERT_TRUE(Encode(v, frame, key));
  EXPECT_TRUE(key);
  EXPECT_EQ(v.EncWidth(), 1920);
  EXPECT_EQ(v.EncHeight(), 1080);
  EXPECT_EQ(v.TilePackets().size(), 40u);
  for (uint32_t version : v.Versions()) EXPECT_EQ(version, 1u);
  EXPECT_EQ(v.LastRegions().size(), 12u);  // span 2: 4 x 3 regions of up to 2 x 2 tiles
  // The frame reached every thread without a copy and is kept, shared, as the last image.
  const uint8_t* base = frame.Pixels.data();
  for (const unsigned char* src : rec.sources)
    EXPECT_TRUE(src >= base && src < base + frame.Pixels.size());
  EXPECT_TRUE(v.PreviousImage().Pixels.SharesWith(frame.Pixels));

  const TKvmJpegPackets before = v.TilePackets();
  rec.sources.clear();
  ASSERT_TRUE(Encode(v, Clone(frame), key));
  EXPECT_FALSE(key);
  EXPECT_TRUE(rec.sources.empty());
  EXPECT_TRUE(v.LastRegions().empty());
  EXPECT_EQ(v.TilePackets(), before);
  for (uint32_t version : v.Versions()) EXPECT_EQ(version, 1u);
}

TEST_F(Video, SpanRule) {
  struct Case { const char* fine; int32_t w, h; int changed; bool singleTiles; };
  const Case cases[] = {
      {nullptr, 1920, 1080, 5, true},  {nullptr, 1920, 1080, 6, false},
      {"1", 1920, 1080, 1, true},      {"", 1920, 1080, 1, true},
      {"0", 1920, 1080, 1, false},     {"00", 1920, 1080, 1, true},
      {nullptr, 1280, 720, 1, false},
      // 16 tiles (8 x 2) is the smallest grid with the rule, and 16 / 8 = 2 tiles its limit.
      {nullptr, 2048, 512, 2, true},   {nullptr, 2048, 512, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.fine ? c.fine : "(unset)") << " " << c.w << "x" << c.h
                                    << " changed " << c.changed);
    if (c.fine) KvmSetEnv("VIMBRIX_FINE_DAMAGE", c.fine);
    else KvmUnsetEnv("VIMBRIX_FINE_DAMAGE");
    TKvmVideo v("turbojpeg", "", 3, 8000);
    EXPECT_EQ(v.FineDamage(), !(c.fine && std::string(c.fine) == "0"));
    TRgbFrame f = Desktop(c.w, c.h, 2);
    bool key;
    ASSERT_TRUE(Encode(v, f, key, c.w, c.h));
    // Changed tiles on the diagonal of the 2 x 2 blocks, each in a block of its own.
    for (int i = 0; i < c.changed; ++i) Touch(f, (2 * i) % 8, (2 * (i / 4)) % 5);
    ASSERT_TRUE(Encode(v, f, key, c.w, c.h));
    EXPECT_FALSE(key);
    bool anyLarger = false;
    for (const auto& r : v.LastRegions()) anyLarger |= r.TilesW * r.TilesH > 1;
    EXPECT_EQ(anyLarger, !c.singleTiles);
    // Each touched tile brings its whole old 2 x 2 group along.
    size_t expanded = 0;
    for (uint32_t version : v.Versions()) expanded += version == 2;
    EXPECT_EQ(TilesIn(v.LastRegions()), expanded);
    EXPECT_GE(expanded, size_t(c.changed));
  }
}

TEST_F(Video, ATouchedTileReencodesItsWholeGroup) {
  for (const char* fine : {"0", "1"}) {
    SCOPED_TRACE(fine);
    KvmSetEnv("VIMBRIX_FINE_DAMAGE", fine);
    TKvmVideo v("turbojpeg", "", 3, 8000);
    TRgbFrame f = Desktop(1920, 1080, 3);
    bool key;
    ASSERT_TRUE(Encode(v, f, key));
    const TKvmJpegPackets before = v.TilePackets();
    Touch(f, 3, 1);  // tile 11, in the group owned by tile 2 (tiles 2, 3, 10, 11)
    ASSERT_TRUE(Encode(v, f, key));
    for (size_t t = 0; t < 40; ++t) {
      const bool inGroup = t == 2 || t == 3 || t == 10 || t == 11;
      EXPECT_EQ(v.Versions()[t], inGroup ? 2u : 1u) << t;
      EXPECT_EQ(v.TilePackets()[t] == before[t], !inGroup) << t;
    }
    if (std::string(fine) == "0") {
      ASSERT_EQ(v.LastRegions().size(), 1u);
      EXPECT_EQ(v.LastRegions()[0].FirstTile, 2);
      EXPECT_EQ(v.Groups()[11], 2);
    } else {
      EXPECT_EQ(v.LastRegions().size(), 4u);
      EXPECT_EQ(v.Groups()[11], 11);
      EXPECT_NE(v.TilePackets()[11], v.TilePackets()[10]);
    }
  }
}

// One changed pixel on the last row or column of a tile, of a band or of the frame is seen,
// whichever path of the comparison reads it: the whole-row shortcut while the band is
// clean, the tile by tile one after a row differed.
TEST_F(Video, AChangedPixelOnAnyTileEdgeIsSeen) {
  // 600 x 300: tiles 256, 256 and 88 wide in two bands 256 and 44 high.
  const struct {
    int32_t x, y;
    size_t tile;
  } cases[] = {
      {255, 0, 0},   {0, 255, 0},   {255, 255, 0}, {256, 0, 1},   {511, 100, 1},
      {512, 255, 2}, {599, 0, 2},   {599, 255, 2}, {0, 256, 3},   {0, 299, 3},
      {300, 299, 4}, {599, 256, 5}, {599, 299, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
    TKvmVideo v("turbojpeg", "", 3, 8000);
    const TRgbFrame base = Desktop(600, 300, 6);
    bool key;
    ASSERT_TRUE(Encode(v, base, key));
    TRgbFrame changed = Clone(base);
    changed.Pixels.MutableData()[(size_t(c.y) * 600 + size_t(c.x)) * 3 + 1] ^= 0x01;
    ASSERT_TRUE(Encode(v, changed, key));
    EXPECT_FALSE(key);
    EXPECT_EQ(v.Versions()[c.tile], 2u);
    EXPECT_FALSE(v.LastRegions().empty());
  }
}

TEST_F(Video, EdgeTilesAreCutAtTheImageEdge) {
  KvmSetEnv("VIMBRIX_FINE_DAMAGE", "0");
  TKvmVideo v("turbojpeg", "", 3, 8000);
  bool key;
  ASSERT_TRUE(Encode(v, Desktop(1000, 600, 4), key, 1920, 1080));
  EXPECT_EQ(v.TilePackets().size(), 12u);
  tjhandle dec = tjInitDecompress();
  for (const TKvmRegion& r : v.LastRegions()) {
    EXPECT_EQ(r.Width, r.TileX + r.TilesW == 4 ? 256 * (r.TilesW - 1) + 232 : 256 * r.TilesW);
    EXPECT_EQ(r.Height, r.TileY + r.TilesH == 3 ? 256 * (r.TilesH - 1) + 88 : 256 * r.TilesH);
    // The packet's JPEG has exactly the region's size.
    const TKvmBytes& msg = *v.TilePackets()[size_t(r.FirstTile)];
    int w = 0, h = 0, ss = 0, cs = 0;
    ASSERT_EQ(tjDecompressHeader3(dec, reinterpret_cast<const unsigned char*>(msg.data() + 9),
                                  msg.size() - 9, &w, &h, &ss, &cs), 0);
    EXPECT_EQ(w, r.Width);
    EXPECT_EQ(h, r.Height);
  }
  tjDestroy(dec);
}

TEST_F(Video, QualityOrSizeChangeResetsTheLayout) {
  TKvmVideo v("turbojpeg", "", 3, 8000);
  const TRgbFrame f = Desktop(1920, 1080, 5);
  bool key;
  ASSERT_TRUE(Encode(v, f, key));
  ASSERT_TRUE(Encode(v, f, key, 1920, 1080, 50));  // a new quality, same image
  EXPECT_TRUE(key);
  EXPECT_EQ(TilesIn(v.LastRegions()), 40u);
  for (uint32_t version : v.Versions()) EXPECT_EQ(version, 1u);

  // A larger capture scaled into the same maximum keeps the layout...
  const TRgbFrame big = Desktop(2560, 1440, 5);
  ASSERT_TRUE(Encode(v, big, key, 1920, 1080, 50));
  EXPECT_FALSE(key);
  EXPECT_EQ(v.EncWidth(), 1920);
  // ...and a smaller maximum resets it, even when that encoding fails.
  rec.fail = true;
  EXPECT_FALSE(v.EncodeFrame(big, 1280, 1280, 50, key));
  EXPECT_TRUE(key);
  EXPECT_EQ(v.EncWidth(), 1280);
  EXPECT_EQ(v.EncHeight(), 720);
  rec.fail = false;
  ASSERT_TRUE(Encode(v, big, key, 1280, 1280, 50));
  EXPECT_TRUE(key);  // the first complete encoding since the reset
  for (uint32_t version : v.Versions()) EXPECT_EQ(version, 1u);
  ASSERT_TRUE(Encode(v, big, key, 1280, 1280, 50));
  EXPECT_FALSE(key);
  EXPECT_TRUE(v.LastRegions().empty());
}

TEST_F(Video, ByteOrderChangeReencodesEverythingWithoutReset) {
  TKvmVideo v("turbojpeg", "", 3, 8000);
  TRgbFrame f = Desktop(1024, 512, 6, 1);
  bool key;
  ASSERT_TRUE(Encode(v, f, key, 1920, 1080));
  TRgbFrame swapped = Clone(f);
  swapped.Bgr = 0;  // the same bytes, read in the other order
  ASSERT_TRUE(Encode(v, swapped, key, 1920, 1080));
  EXPECT_FALSE(key);
  for (uint32_t version : v.Versions()) EXPECT_EQ(version, 2u);
  EXPECT_EQ(v.PreviousImage().Bgr, 0);
}

TEST_F(Video, FailedEncodingPublishesNothing) {
  TKvmVideo v("turbojpeg", "", 3, 8000);
  TRgbFrame f = Desktop(1920, 1080, 7);
  bool key;
  ASSERT_TRUE(Encode(v, f, key));
  const TKvmJpegPackets packets = v.TilePackets();
  const TKvmVersions versions = v.Versions();
  Paint(f, 0, 0, 1920, 300, 1);
  rec.fail = true;
  TKvmLogCapture stdoutLog;
  EXPECT_FALSE(v.EncodeFrame(f, 1920, 1080, 65, key));
  EXPECT_FALSE(key);
  EXPECT_EQ(v.TilePackets(), packets);
  EXPECT_EQ(v.Versions(), versions);
  rec.fail = false;
  // The same tiles still compare as changed and are encoded on the next call.
  ASSERT_TRUE(Encode(v, f, key));
  EXPECT_EQ(v.Versions()[0], 2u);
  EXPECT_EQ(v.Versions()[39], 1u);
  EXPECT_EQ(std::memcmp(v.PreviousImage().Pixels.data(), f.Pixels.data(), f.Pixels.size()), 0);

  // Frames that cannot be encoded answer false without throwing.
  TRgbFrame broken = f;
  broken.Height = 1079;  // pixel string no longer matches the size
  EXPECT_FALSE(v.EncodeFrame(broken, 1920, 1080, 65, key));
  EXPECT_FALSE(v.EncodeFrame(TRgbFrame{}, 1920, 1080, 65, key));
  EXPECT_FALSE(key);
}

TEST_F(Video, SteadyStateCopiesNoPixelsOutsideScaling) {
  TKvmVideo v("turbojpeg", "", 3, 8000);
  // Native size: the last encoded image is the frame itself, whether a few tiles or all
  // of them changed, and a refilled frame leaves it intact.
  const TRgbFrame a = Desktop(1920, 1080, 8), b = Desktop(1920, 1080, 9);
  TRgbFrame f = Clone(a);
  bool key;
  for (int i = 0; i < 4; ++i) {
    if (i == 2) f = Clone(b);
    if (i == 3) Touch(f, 5, 3);  // written in place: the frame unshares, Previous stays
    const TRgbFrame before = v.PreviousImage();
    ASSERT_TRUE(Encode(v, f, key));
    EXPECT_TRUE(v.PreviousImage().Pixels.SharesWith(f.Pixels)) << i;
    if (i == 3) {
      EXPECT_EQ(std::memcmp(before.Pixels.data(), b.Pixels.data(), b.Pixels.size()), 0);
      EXPECT_EQ(v.LastRegions().size(), 4u);  // the touched tile's group only
    }
  }
  // Scaled frames: the scaled image and the previous one trade buffers, so two buffers
  // serve every call, and the previous image is always what a fresh scaling gives.
  const TRgbFrame big[2] = {Desktop(2560, 1440, 1), Desktop(2560, 1440, 2)};
  std::set<const uint8_t*> buffers;
  for (int i = 0; i < 5; ++i) {
    const TRgbFrame& src = big[i % 2 == 0 ? 0 : 1];
    ASSERT_TRUE(Encode(v, src, key, 1600, 900));
    if (i > 0) buffers.insert(v.PreviousImage().Pixels.data());
    TRgbFrame expect;
    TKvmScaleMap map;
    ASSERT_TRUE(ScaleRgbFrameToFit(src, 1600, 900, expect, map));
    ASSERT_EQ(v.PreviousImage().Pixels.size(), expect.Pixels.size());
    EXPECT_EQ(std::memcmp(v.PreviousImage().Pixels.data(), expect.Pixels.data(),
                          expect.Pixels.size()), 0);
  }
  EXPECT_EQ(buffers.size(), 2u);
}

// When the capture says what changed since the image encoded last, only that is compared:
// a change it does not name is not looked for (the capture vouches there is none), and what
// it names is still compared exactly. Damage that does not hold for both images is ignored.
TEST_F(Video, KnownDamageLimitsTheComparison) {
  const TRgbFrame base = Desktop(1920, 1080, 4);
  struct Case {
    const char* name;
    bool named;      // the damage names tile (5, 3)'s change
    bool holds;      // the damage holds for the two images
    size_t regions;  // regions encoded
  } cases[] = {
      {"holds", true, true, 4},  // the group of tile (5, 3): tiles (4..5, 2..3)
      {"names nothing that changed", false, true, 0},
      {"for another image", true, false, 8},  // both groups
  };
  for (const Case& c : cases) {
    TKvmVideo v("turbojpeg", "", 3, 8000);
    bool key = false;
    TKvmImageKeeper capture(base.Bgr);
    TRgbFrame first = Delivered(capture, base);
    ASSERT_TRUE(Encode(v, first, key)) << c.name;
    // Damage for another image: it holds since an image the encoder never saw.
    if (!c.holds) Delivered(capture, base);

    // Tiles (5, 3) and (1, 1) change; only the first is in the damage.
    TRgbFrame touched = Clone(base);
    Touch(touched, 5, 3);
    Touch(touched, 1, 1);
    const TKvmPixelRect changed{5 * 256 + 7, 3 * 256 + 9, 5 * 256 + 8, 3 * 256 + 10};
    const TKvmPixelRect elsewhere{3 * 256, 2 * 256, 3 * 256 + 40, 2 * 256 + 40};
    TRgbFrame next = Delivered(capture, touched, c.named ? &changed : &elsewhere, 1);
    ASSERT_NE(next.Damage.Image, 0u) << c.name;
    rec.sources.clear();
    ASSERT_TRUE(Encode(v, next, key)) << c.name;
    ASSERT_EQ(v.LastRegions().size(), c.regions) << c.name;
    if (!c.holds) continue;
    for (const TKvmRegion& r : v.LastRegions()) {
      EXPECT_TRUE(r.TileX >= 4 && r.TileX + r.TilesW <= 6 && r.TileY >= 2 && r.TileY + r.TilesH <= 4)
          << c.name;
    }
  }
}

TEST_F(Video, CreationSettings) {
  struct Case { int32_t fps, stored; };
  for (const Case& c : {Case{0, 60}, Case{75, 60}, Case{59, 59}, Case{-3, 60}, Case{1, 1}}) {
    TKvmVideo v("turbojpeg", "", c.fps, 8000);
    EXPECT_EQ(v.Fps(), c.stored);
    EXPECT_FALSE(v.UseH264());
    EXPECT_EQ(v.EncWidth(), 0);
    EXPECT_TRUE(v.TilePackets().empty());
    EXPECT_EQ(v.JpegEncoder().ThreadCount(), 4);
  }
}

TEST_F(Video, H264FallsBackToJpegOnlyInAutoMode) {
  const TRgbFrame f = Desktop(640, 480, 9);
  bool key;
  TKvmVideo autoVideo("auto", "", 30, 8000);
  EXPECT_TRUE(autoVideo.UseH264());
  TKvmLogCapture stdoutLog;
  ASSERT_TRUE(Encode(autoVideo, f, key));
  EXPECT_EQ(stdoutLog.Text(),
            "[codec] Falling back to TurboJPEG: H264 is not included in this standalone build "
            "(rebuild with --with-codec). JPEG is available.\n");
  EXPECT_TRUE(key);
  EXPECT_FALSE(autoVideo.UseH264());
  EXPECT_EQ(autoVideo.TilePackets().size(), 6u);

  TKvmVideo named("h264_nvenc", "", 30, 8000);
  EXPECT_THROW(named.EncodeFrame(f, 1920, 1080, 65, key), Exception);
  EXPECT_TRUE(named.UseH264());
  TRgbFrame tiny;
  ASSERT_TRUE(AllocRgbFrame(tiny, 1, 1));
  try {
    named.EncodeFrame(tiny, 1920, 1080, 65, key);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Dimensions source H.264 invalides");
  }
}

}  // namespace
