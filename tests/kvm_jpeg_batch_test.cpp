#include "kvm_jpeg_batch.h"
#include "kvm_log_capture.h"
#include "kvm_test_system.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {

// A (n x 256) x 256 frame of n single-tile regions, each with content of its own.
struct Batch {
  TRgbFrame frame;
  TKvmRegions regions;
};

Batch MakeBatch(int n) {
  Batch b;
  EXPECT_TRUE(AllocRgbFrame(b.frame, n * 256, 256));
  uint8_t* p = b.frame.Pixels.MutableData();
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < n * 256; ++x, p += 3) {
      p[0] = uint8_t(x / 2 + y);
      p[1] = uint8_t((x / 256) * 40);
      p[2] = uint8_t(y ^ (x & 0xff));
    }
  TKvmDirtyMap dirty(size_t(n), 1);
  EXPECT_TRUE(BuildDirtyRegions(dirty, n, 1, n * 256, 256, b.regions, 1));
  return b;
}

// ---- A library that records who compressed what, and fails on demand ----

enum class Fail { None, WorkersRect, WorkersThrow, WorkersInit, CallerRect, Everywhere };

struct Fake {
  std::mutex mu;
  std::thread::id caller;
  Fail fail = Fail::None;
  std::map<const unsigned char*, std::thread::id> by;  // source address -> thread
};
Fake fake;

bool OnCaller() { return std::this_thread::get_id() == fake.caller; }

TTurboJpegApi FakeApi() {
  TTurboJpegApi api = KvmTurboJpegLinkedApi();
  api.InitCompress = []() -> void* {
    if (fake.fail == Fail::WorkersInit && !OnCaller()) return nullptr;
    return tjInitCompress();
  };
  api.BufSize = [](int w, int h, int s) -> unsigned long {
    if (fake.fail == Fail::WorkersRect && !OnCaller()) return 0;
    if (fake.fail == Fail::CallerRect && OnCaller()) return 0;
    return tjBufSize(w, h, s);
  };
  api.Compress2 = [](void* h, const unsigned char* src, int w, int pitch, int ht, int pf,
                     unsigned char** out, unsigned long* size, int ss, int q, int flags) {
    {
      std::lock_guard<std::mutex> lock(fake.mu);
      fake.by[src] = std::this_thread::get_id();
    }
    if (fake.fail == Fail::Everywhere || (fake.fail == Fail::WorkersThrow && !OnCaller()))
      return -1;
    return tjCompress2(h, src, w, pitch, ht, pf, out, size, ss, q, flags);
  };
  api.GetErrorStr2 = [](void*) { return const_cast<char*>("injected failure"); };
  return api;
}

class JpegBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.caller = std::this_thread::get_id();
    fake.fail = Fail::None;
    fake.by.clear();
    KvmUnsetEnv("VIMBRIX_JPEG_THREADS");
  }
  void TearDown() override { KvmUnsetEnv("VIMBRIX_JPEG_THREADS"); }

  std::unique_ptr<TParallelJpegEncoder> Make(const char* threads) {
    if (threads) KvmSetEnv("VIMBRIX_JPEG_THREADS", threads);
    return std::make_unique<TParallelJpegEncoder>();
  }
  // Which thread compressed region i (by its source address).
  std::thread::id Owner(const Batch& b, size_t i) {
    std::lock_guard<std::mutex> lock(fake.mu);
    return fake.by[b.frame.Pixels.data() + size_t(b.regions[i].X) * 3];
  }
  bool AllOnCaller(const Batch& b) {
    for (size_t i = 0; i < b.regions.size(); ++i)
      if (Owner(b, i) != fake.caller) return false;
    return true;
  }

  TTurboJpegApi api = FakeApi();
  TKvmTurboJpegApiOverride use{api};
};

TEST_F(JpegBatch, ThreadCountFromEnvironment) {
  struct Case { const char* value; int32_t count; };
  for (const Case& c : {Case{nullptr, 3}, Case{"", 3}, Case{"2", 2}, Case{"0", 1}, Case{"9", 4},
                        Case{"abc", 3}, Case{"2x", 3}, Case{"-5", 1}, Case{"4", 4}}) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    KvmUnsetEnv("VIMBRIX_JPEG_THREADS");
    EXPECT_EQ(Make(c.value)->ThreadCount(), c.count);
  }
}

TEST_F(JpegBatch, SharesInterleaveAcrossTheCallerAndItsWorkers) {
  struct Case { const char* threads; int regions; size_t workers; };
  for (const Case& c : {Case{"3", 3, 0}, Case{"3", 4, 1}, Case{"3", 5, 1}, Case{"3", 6, 2},
                        Case{"3", 9, 2}, Case{"4", 8, 3}, Case{"4", 7, 2}, Case{"1", 8, 0}}) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.regions << " regions");
    auto enc = Make(c.threads);
    Batch b = MakeBatch(c.regions);
    TKvmJpegPackets packets(b.regions.size());
    ASSERT_TRUE(enc->EncodeBatch(b.frame, b.regions, 60, packets));
    EXPECT_EQ(enc->WorkerCount(), c.workers);
    const size_t step = c.workers + 1;
    std::set<std::thread::id> threads;
    for (size_t i = 0; i < b.regions.size(); ++i) {
      threads.insert(Owner(b, i));
      EXPECT_EQ(Owner(b, i), Owner(b, i % step)) << "region " << i;
      ASSERT_TRUE(packets[i]);
    }
    EXPECT_EQ(Owner(b, 0), fake.caller);
    EXPECT_EQ(threads.size(), step);  // every worker read straight from the caller's pixels
    EXPECT_TRUE(b.frame.Pixels.Exclusive());  // and let go of them at the end of its job
  }
}

TEST_F(JpegBatch, ParallelPacketsEqualSequentialAndLandWhereTheySay) {
  Batch b = MakeBatch(8);
  TKvmJpegPackets parallel(8), sequential(8);
  ASSERT_TRUE(Make("4")->EncodeBatch(b.frame, b.regions, 70, parallel));
  ASSERT_TRUE(Make("1")->EncodeBatch(b.frame, b.regions, 70, sequential));
  tjhandle dec = tjInitDecompress();
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(parallel[i] && sequential[i]);
    EXPECT_EQ(*parallel[i], *sequential[i]);
    const TKvmBytes& msg = *parallel[i];
    ASSERT_GT(msg.size(), 9u);
    auto u16 = [&](size_t at) { return uint8_t(msg[at]) | uint8_t(msg[at + 1]) << 8; };
    EXPECT_EQ(msg[0], 'T');
    EXPECT_EQ(u16(1), b.regions[i].X);
    EXPECT_EQ(u16(3), 0);
    EXPECT_EQ(u16(5), 256);
    EXPECT_EQ(u16(7), 256);
    std::vector<uint8_t> px(256 * 256 * 3);
    ASSERT_EQ(tjDecompress2(dec, reinterpret_cast<const unsigned char*>(msg.data() + 9),
                            msg.size() - 9, px.data(), 256, 0, 256, TJPF_RGB, 0),
              0);
    // The decoded tile matches the frame at the message's position, not a neighbour's.
    int64_t err = 0;
    for (int y = 0; y < 256; ++y)
      for (int x = 0; x < 256 * 3; ++x)
        err += std::abs(int(px[size_t(y) * 768 + x]) -
                        int(b.frame.Pixels.data()[size_t(y) * b.frame.Width * 3 + u16(1) * 3 + x]));
    EXPECT_LT(double(err) / px.size(), 4.0);
  }
  tjDestroy(dec);
}

TEST_F(JpegBatch, PacketArrayMustMatchTheRegions) {
  auto enc = Make("3");
  Batch b = MakeBatch(4);
  TKvmJpegPackets empty, wrong(3);
  EXPECT_TRUE(enc->EncodeBatch(b.frame, TKvmRegions{}, 60, empty));
  EXPECT_FALSE(enc->EncodeBatch(b.frame, b.regions, 60, wrong));
  EXPECT_FALSE(enc->EncodeBatch(b.frame, TKvmRegions{}, 60, wrong));
  EXPECT_EQ(enc->WorkerCount(), 0u);
  EXPECT_TRUE(fake.by.empty());
}

TEST_F(JpegBatch, FailedWorkerFallsBackToSequentialForGood) {
  struct Case { Fail fail; const char* line; };
  for (const Case& c : {Case{Fail::WorkersRect, "[jpeg] Invalid JPEG rectangle\n"},
                        Case{Fail::WorkersThrow, "[jpeg] ETurboJpeg: injected failure\n"},
                        Case{Fail::WorkersInit, "[jpeg] ETurboJpeg: tjInitCompress a echoue.\n"}}) {
    SCOPED_TRACE(c.line);
    fake.fail = c.fail;
    auto enc = Make("4");
    Batch b = MakeBatch(8);
    TKvmJpegPackets packets(8);
    TKvmLogCapture stdoutLog;
    const bool ok = enc->EncodeBatch(b.frame, b.regions, 60, packets);
    const std::string log = stdoutLog.Text();
    ASSERT_TRUE(ok);
    const size_t failed = log.find(c.line);
    ASSERT_NE(failed, std::string::npos) << log;
    EXPECT_NE(log.find("[jpeg] Falling back to sequential encoding.\n", failed), std::string::npos);
    EXPECT_EQ(enc->ThreadCount(), 1);
    for (auto& p : packets) EXPECT_TRUE(p && p->size() > 9);
    EXPECT_TRUE(AllOnCaller(b));  // the whole batch again on the calling thread

    fake.fail = Fail::None;
    fake.by.clear();
    ASSERT_TRUE(enc->EncodeBatch(b.frame, b.regions, 60, packets));
    EXPECT_TRUE(AllOnCaller(b));
  }
}

TEST_F(JpegBatch, CallerFailureAnswersFalseAndKeepsTheThreadCount) {
  struct Case { Fail fail; bool exceptionLine; };
  for (const Case& c : {Case{Fail::CallerRect, false}, Case{Fail::Everywhere, true}}) {
    fake.fail = c.fail;
    auto enc = Make("3");
    Batch b = MakeBatch(6);
    TKvmJpegPackets packets(6);
    TKvmLogCapture stdoutLog;
    EXPECT_FALSE(enc->EncodeBatch(b.frame, b.regions, 60, packets));
    const std::string log = stdoutLog.Text();
    EXPECT_EQ(log.find("[jpeg] ETurboJpeg: injected failure\n") != std::string::npos,
              c.exceptionLine);
    EXPECT_EQ(log.find("Falling back"), std::string::npos);
    EXPECT_EQ(enc->ThreadCount(), 3);
  }
}

TEST_F(JpegBatch, WorkerCreationIsRetriedByTheNextBatch) {
  auto enc = Make("2");
  Batch b = MakeBatch(4);
  TKvmJpegPackets packets(4);
  TKvmThread::failNextStarts = 1;
  TKvmLogCapture stdoutLog;
  ASSERT_TRUE(enc->EncodeBatch(b.frame, b.regions, 60, packets));
  const std::string log = stdoutLog.Text();
  EXPECT_EQ(log.rfind("[jpeg] Background encoder unavailable: ", 0), 0u) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
  EXPECT_EQ(enc->WorkerCount(), 0u);
  EXPECT_TRUE(AllOnCaller(b));
  EXPECT_EQ(enc->ThreadCount(), 2);

  fake.by.clear();
  ASSERT_TRUE(enc->EncodeBatch(b.frame, b.regions, 60, packets));
  EXPECT_EQ(enc->WorkerCount(), 1u);
  EXPECT_NE(Owner(b, 1), fake.caller);
}

TEST_F(JpegBatch, AnEndedWorkerCountsAsFailedInsteadOfHanging) {
  auto enc = Make("2");
  Batch b = MakeBatch(4);
  TKvmJpegPackets packets(4);
  ASSERT_TRUE(enc->EncodeBatch(b.frame, b.regions, 60, packets));
  ASSERT_EQ(enc->WorkerCount(), 1u);
  enc->Worker(0).Terminate();  // its thread ends at the next wake-up, without a result
  TKvmLogCapture stdoutLog;
  EXPECT_TRUE(enc->EncodeBatch(b.frame, b.regions, 60, packets));
  const std::string log = stdoutLog.Text();
  EXPECT_EQ(log, "[jpeg] Falling back to sequential encoding.\n");
  EXPECT_EQ(enc->ThreadCount(), 1);
  for (auto& p : packets) EXPECT_TRUE(p);
}

}  // namespace
