#include "kvm_turbojpeg.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A frame whose every pixel tells where it is: a misplaced rectangle cannot decode right.
TRgbFrame GradientFrame(int32_t w, int32_t h, int32_t bgr) {
  TRgbFrame f;
  EXPECT_TRUE(AllocRgbFrame(f, w, h));
  f.Bgr = bgr;
  uint8_t* p = f.Pixels.MutableData();
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x, p += 3) {
      p[0] = uint8_t(x / 3);
      p[1] = uint8_t(y / 3);
      p[2] = uint8_t((x + y) / 6);
    }
  return f;
}

TRgbFrame SolidFrame(int32_t w, int32_t h, int32_t bgr, uint8_t b0, uint8_t b1, uint8_t b2) {
  TRgbFrame f;
  EXPECT_TRUE(AllocRgbFrame(f, w, h));
  f.Bgr = bgr;
  uint8_t* p = f.Pixels.MutableData();
  for (int64_t i = 0; i < int64_t(w) * h; ++i, p += 3) {
    p[0] = b0;
    p[1] = b1;
    p[2] = b2;
  }
  return f;
}

struct Decoded {
  int width = 0, height = 0, subsamp = -1;
  std::vector<uint8_t> pixels;
};

Decoded Decode(const TKvmBytes& jpeg, int pixelFormat) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  int colorspace = 0;
  EXPECT_EQ(tjDecompressHeader3(h, data, jpeg.size(), &d.width, &d.height, &d.subsamp, &colorspace), 0);
  d.pixels.resize(size_t(d.width) * d.height * 3);
  EXPECT_EQ(tjDecompress2(h, data, jpeg.size(), d.pixels.data(), d.width, 0, d.height, pixelFormat, 0), 0);
  tjDestroy(h);
  return d;
}

// Largest per-channel difference between the decoded image and the frame's rectangle.
int MaxError(const Decoded& d, const TRgbFrame& f, int32_t x, int32_t y) {
  int worst = 0;
  for (int row = 0; row < d.height; ++row)
    for (int i = 0; i < d.width * 3; ++i) {
      int a = d.pixels[size_t(row) * d.width * 3 + i];
      int b = f.Pixels.data()[(size_t(y + row) * f.Width + x) * 3 + i];
      worst = std::max(worst, std::abs(a - b));
    }
  return worst;
}

TEST(TurboJpeg, RoundTripIs444AtThePlaceAndQualityAsked) {
  TTurboJpegEncoder enc;
  const TRgbFrame frame = GradientFrame(600, 300, 0);
  struct Case { int32_t x, y, w, h, quality, tolerance; };
  for (const Case& c : {Case{512, 0, 88, 256, 95, 6}, Case{0, 44, 512, 256, 95, 6},
                        Case{256, 256, 300, 44, 90, 8}, Case{0, 0, 600 - 88, 300, 30, 40}}) {
    SCOPED_TRACE(c.x * 1000 + c.y);
    TKvmBytes jpeg;
    ASSERT_TRUE(enc.EncodeRegion(frame, c.x, c.y, c.w, c.h, c.quality, jpeg));
    const Decoded d = Decode(jpeg, TJPF_RGB);
    EXPECT_EQ(d.subsamp, TJSAMP_444);
    EXPECT_EQ(d.width, c.w);
    EXPECT_EQ(d.height, c.h);
    EXPECT_LE(MaxError(d, frame, c.x, c.y), c.tolerance);
  }
  // The quality reaches the library: a lower quality gives a smaller image.
  TKvmBytes low, high;
  ASSERT_TRUE(enc.EncodeRegion(frame, 0, 0, 512, 256, 10, low));
  ASSERT_TRUE(enc.EncodeRegion(frame, 0, 0, 512, 256, 100, high));
  EXPECT_LT(low.size() * 2, high.size());
}

TEST(TurboJpeg, ByteOrderFollowsBgr) {
  TTurboJpegEncoder enc;
  // Bytes 0, 0, 255: red in blue-green-red order, blue otherwise (any Bgr other than 1).
  struct Case { int32_t bgr; uint8_t r, g, b; };
  for (const Case& c : {Case{1, 255, 0, 0}, Case{0, 0, 0, 255}, Case{7, 0, 0, 255}}) {
    SCOPED_TRACE(c.bgr);
    const TRgbFrame frame = SolidFrame(32, 16, c.bgr, 0, 0, 255);
    TKvmBytes jpeg;
    ASSERT_TRUE(enc.EncodeRegion(frame, 0, 0, 32, 16, 95, jpeg));
    const Decoded d = Decode(jpeg, TJPF_RGB);
    EXPECT_NEAR(d.pixels[0], c.r, 3);
    EXPECT_NEAR(d.pixels[1], c.g, 3);
    EXPECT_NEAR(d.pixels[2], c.b, 3);
  }
}

// ---- A library that fails on demand ----

struct FakeLib {
  int inits = 0, destroys = 0, compresses = 0, bufSizes = 0;
  bool nullHandle = false;
  long bufSize = -1;                // < 0: the real tjBufSize
  int compressResult = 0;           // non-zero: fail without compressing
  const char* errorText = nullptr;  // what tjGetErrorStr2 answers
  long forceSize = -1;              // >= 0: report this JPEG size
  bool moveBuffer = false;          // report another buffer address
  unsigned long lastSizeIn = 0;
  unsigned char other[16] = {};
};
FakeLib fake;
tjhandle realHandle = nullptr;

TTurboJpegApi FakeApi() {
  TTurboJpegApi api;
  api.InitCompress = [] () -> void* {
    ++fake.inits;
    if (fake.nullHandle) return nullptr;
    realHandle = tjInitCompress();
    return realHandle;
  };
  api.Destroy = [](void* h) { ++fake.destroys; return tjDestroy(h); };
  api.BufSize = [](int w, int h, int s) {
    ++fake.bufSizes;
    return fake.bufSize >= 0 ? (unsigned long)fake.bufSize : tjBufSize(w, h, s);
  };
  api.Compress2 = [](void* h, const unsigned char* src, int w, int pitch, int ht, int pf,
                     unsigned char** out, unsigned long* size, int ss, int q, int flags) {
    ++fake.compresses;
    fake.lastSizeIn = *size;
    if (fake.compressResult) return fake.compressResult;
    int rc = tjCompress2(h, src, w, pitch, ht, pf, out, size, ss, q, flags);
    if (fake.forceSize >= 0) *size = (unsigned long)fake.forceSize;
    if (fake.moveBuffer) *out = fake.other;
    return rc;
  };
  api.GetErrorStr2 = [](void*) { return const_cast<char*>(fake.errorText); };
  return api;
}

class TurboJpegFake : public ::testing::Test {
 protected:
  void SetUp() override { fake = FakeLib{}; }
  TTurboJpegApi api = FakeApi();
};

TEST_F(TurboJpegFake, ConstructionFailuresRaiseETurboJpegAndLeaveNothing) {
  {
    TTurboJpegApi missing = api;
    missing.Compress2 = nullptr;
    TKvmTurboJpegApiOverride use(missing);
    try {
      TTurboJpegEncoder enc;
      FAIL() << "constructed";
    } catch (const ETurboJpeg& e) {
      EXPECT_STREQ(e.what(), "Incomplete TurboJPEG API (tjCompress2 required).");
      EXPECT_STREQ(ExceptionClassName(e), "ETurboJpeg");
    }
    EXPECT_EQ(fake.inits, 0);
  }
  fake.nullHandle = true;
  TKvmTurboJpegApiOverride use(api);
  EXPECT_THROW(
      {
        try {
          TTurboJpegEncoder enc;
        } catch (const ETurboJpeg& e) {
          EXPECT_STREQ(e.what(), "tjInitCompress a echoue.");
          throw;
        }
      },
      ETurboJpeg);
  EXPECT_EQ(fake.destroys, 0);
}

TEST_F(TurboJpegFake, GetErrorStr2IsOptional) {
  TTurboJpegApi noError = api;
  noError.GetErrorStr2 = nullptr;
  TKvmTurboJpegApiOverride use(noError);
  TTurboJpegEncoder enc;
  EXPECT_EQ(enc.ErrorText(), "TurboJPEG error");
}

TEST_F(TurboJpegFake, InvalidArgumentsAnswerFalseWithoutTheLibrary) {
  TKvmTurboJpegApiOverride use(api);
  TTurboJpegEncoder enc;
  const TRgbFrame frame = GradientFrame(600, 600, 1);
  TRgbFrame shortFrame = frame;
  shortFrame.Height = 599;  // pixel string one row too long for the size: not exact
  TRgbFrame oneByteShort;
  ASSERT_TRUE(AllocRgbFrame(oneByteShort, 600, 600));
  oneByteShort.Pixels.Resize(600 * 600 * 3 - 1);
  struct Case { const TRgbFrame* f; int32_t x, y, w, h, q; bool ok; };
  const Case cases[] = {
      {&frame, 0, 0, 512, 512, 50, true},    {&frame, 0, 0, 513, 1, 50, false},
      {&frame, 0, 0, 1, 513, 50, false},     {&frame, 0, 0, 8, 8, 0, false},
      {&frame, 0, 0, 8, 8, 101, false},      {&frame, 0, 0, 8, 8, 1, true},
      {&frame, 0, 0, 8, 8, 100, true},       {&frame, 88, 88, 512, 512, 50, true},
      {&frame, 89, 88, 512, 512, 50, false}, {&frame, 88, 89, 512, 512, 50, false},
      {&frame, -1, 0, 8, 8, 50, false},      {&frame, 0, -1, 8, 8, 50, false},
      {&frame, 0, 0, 0, 8, 50, false},       {&frame, 0, 0, 8, 0, 50, false},
      {&shortFrame, 0, 0, 8, 8, 50, false},  {&oneByteShort, 0, 0, 8, 8, 50, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h << " q" << c.q);
    const int before = fake.compresses + fake.bufSizes;
    TKvmBytes jpeg = "stale";
    EXPECT_EQ(enc.EncodeRegion(*c.f, c.x, c.y, c.w, c.h, c.q, jpeg), c.ok);
    EXPECT_EQ(jpeg.empty(), !c.ok);
    if (!c.ok) {
      EXPECT_EQ(fake.compresses + fake.bufSizes, before);
    }
  }
}

TEST_F(TurboJpegFake, OutOfLimitResultsAnswerFalse) {
  TKvmTurboJpegApiOverride use(api);
  TTurboJpegEncoder enc;
  const TRgbFrame frame = GradientFrame(64, 64, 0);
  TKvmBytes jpeg;
  for (long size : {0l, long(KvmMaxPayload) + 1}) {
    fake.bufSize = size;
    EXPECT_FALSE(enc.EncodeRegion(frame, 0, 0, 64, 64, 50, jpeg));
    EXPECT_EQ(fake.compresses, 0);
  }
  fake.bufSize = -1;
  for (long size : {0l, 3l, long(KvmMaxPayload) + 1}) {
    fake.forceSize = size;
    EXPECT_FALSE(enc.EncodeRegion(frame, 0, 0, 64, 64, 50, jpeg));
    EXPECT_TRUE(jpeg.empty());
  }
  fake.forceSize = -1;
  fake.moveBuffer = true;
  EXPECT_FALSE(enc.EncodeRegion(frame, 0, 0, 64, 64, 50, jpeg));
  fake.moveBuffer = false;
  EXPECT_TRUE(enc.EncodeRegion(frame, 0, 0, 64, 64, 50, jpeg));
}

TEST_F(TurboJpegFake, CompressErrorRaisesTheLibraryTextAndTheEncoderStaysUsable) {
  TKvmTurboJpegApiOverride use(api);
  {
    TTurboJpegEncoder enc;
    const TRgbFrame frame = GradientFrame(64, 64, 0);
    TKvmBytes jpeg;
    struct Case { const char* text; const char* expected; };
    for (const Case& c : {Case{"Corrupt", "Corrupt"}, Case{nullptr, "TurboJPEG error"}}) {
      fake.compressResult = -1;
      fake.errorText = c.text;
      try {
        enc.EncodeRegion(frame, 0, 0, 64, 64, 50, jpeg);
        ADD_FAILURE() << "no exception";
      } catch (const ETurboJpeg& e) {
        EXPECT_STREQ(e.what(), c.expected);
      }
    }
    fake.compressResult = 0;
    EXPECT_TRUE(enc.EncodeRegion(frame, 0, 0, 64, 64, 50, jpeg));
    EXPECT_EQ(fake.inits, 1);
  }
  EXPECT_EQ(fake.destroys, 1);
}

TEST_F(TurboJpegFake, BufferGrowsOnlyAndIsPassedWhole) {
  TKvmTurboJpegApiOverride use(api);
  TTurboJpegEncoder enc;
  const TRgbFrame frame = GradientFrame(512, 512, 0);
  TKvmBytes jpeg;
  ASSERT_TRUE(enc.EncodeRegion(frame, 0, 0, 512, 512, 50, jpeg));
  const size_t large = enc.BufferLength();
  EXPECT_EQ(large, tjBufSize(512, 512, TJSAMP_444));
  ASSERT_TRUE(enc.EncodeRegion(frame, 0, 0, 16, 16, 50, jpeg));
  EXPECT_EQ(enc.BufferLength(), large);
  EXPECT_EQ(fake.lastSizeIn, large);
  // The smaller image still decodes: the size the library reported is what we kept.
  EXPECT_EQ(Decode(jpeg, TJPF_RGB).width, 16);
}

}  // namespace
