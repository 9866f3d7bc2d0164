#include "kvm_metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvm_base.h"
#include "kvm_temp_dir.h"

namespace {

class FakeClock : public IKvmClock {
 public:
  explicit FakeClock(uint64_t start) : now(start) {}
  uint64_t NowMs() override { return now.load(); }
  std::atomic<uint64_t> now;
};

// The portable cases; posix/ and windows/ hold each system's own (links, sharing, failed
// writes).
class MetricsFile : public ::testing::Test {
 protected:
  static std::string Read(const std::string& file) {
    std::ifstream in(KvmPath(file), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The bytes on disk while the writer holds the file (which, on Windows, no one else may
  // open meanwhile: its size is read from the folder).
  static uint64_t SizeOnDisk(const std::string& file) {
    return std::filesystem::file_size(KvmPath(file));
  }
  TKvmTempDir tmp{"kvm_metrics_test"};
  std::string path = tmp.File("metrics.csv");
};

const std::string kHeaderLine = std::string(TKvmMetrics::kHeader) + "\r\n";

TEST(MetricsCounters, EachOperationCountsWithoutAFile) {
  FakeClock clock(100);
  TKvmMetrics m("", clock);
  EXPECT_FALSE(m.Writing());
  m.AddCapture(false, 40);  // a failed attempt still costs its time
  m.AddCapture(true, 15);
  m.AddPipeline(7);
  m.AddPipeline(0);
  m.AddQueued(1000, true);
  m.AddQueued(0, true);     // queued, but no bytes to add
  m.AddQueued(-5, true);    // a negative size never subtracts
  m.AddQueued(500, false);  // refused: bytes ignored
  m.AddAck(30);
  m.AddAck(12);
  m.AddSecurityReject();
  clock.now = 100000;
  m.WriteRow(true);  // no file: nothing happens

  const TKvmMetricsCounters c = m.Counters();
  EXPECT_EQ(c.CaptureCalls, 2u);
  EXPECT_EQ(c.Captures, 1u);
  EXPECT_EQ(c.CaptureMs, 55u);
  EXPECT_EQ(c.PipelineCalls, 2u);
  EXPECT_EQ(c.PipelineMs, 7u);
  EXPECT_EQ(c.QueuedBatches, 3u);
  EXPECT_EQ(c.QueuedBytes, 1000u);
  EXPECT_EQ(c.QueueRejects, 1u);
  EXPECT_EQ(c.Acks, 2u);
  EXPECT_EQ(c.AckTotalMs, 42u);
  EXPECT_EQ(c.SecurityRejects, 1u);
}

TEST(MetricsCounters, AdditionsArePlainSixtyFourBit) {
  TKvmMetrics m("");
  m.AddQueued(INT32_MAX, true);
  m.AddQueued(INT32_MAX, true);
  m.AddAck(UINT64_MAX);
  m.AddAck(2);  // wraps, no saturation
  const TKvmMetricsCounters c = m.Counters();
  EXPECT_EQ(c.QueuedBytes, 2ull * INT32_MAX);
  EXPECT_EQ(c.AckTotalMs, 1u);
}

TEST_F(MetricsFile, HeaderThenOneRowPerSecondThenAForcedLastRow) {
  FakeClock clock(5000);
  {
    TKvmMetrics m(path, clock);
    EXPECT_TRUE(m.Writing());
    EXPECT_EQ(SizeOnDisk(path), kHeaderLine.size());  // the header is on disk at once

    m.AddCapture(false, 40);
    m.AddQueued(300, false);
    clock.now = 5999;
    m.WriteRow(false);  // too early
    EXPECT_EQ(SizeOnDisk(path), kHeaderLine.size());

    clock.now = 6000;
    m.WriteRow(false);
    m.AddCapture(true, 10);
    m.AddPipeline(25);
    m.AddQueued(1207, true);
    m.AddAck(33);
    m.AddSecurityReject();
    clock.now = 6999;
    m.WriteRow(false);  // 999 ms after the last row
    clock.now = 7200;
    m.WriteRow(false);
    clock.now = 7400;  // destroyed 200 ms after the last row: still a forced row
  }
  EXPECT_EQ(Read(path), kHeaderLine +
                            "1000,1,0,40,0,0,0,0,1,0,0,0\r\n"
                            "2200,2,1,50,1,25,1,1207,1,1,33,1\r\n"
                            "2400,2,1,50,1,25,1,1207,1,1,33,1\r\n");
}

TEST_F(MetricsFile, ForcedRowIgnoresTheInterval) {
  FakeClock clock(0);
  {
    TKvmMetrics m(path, clock);
    m.WriteRow(true);
    m.WriteRow(true);
    clock.now = 999;
    m.WriteRow(false);  // measured from the last forced row: nothing
  }  // the file is read once closed (on Windows no one else may open it before)
  EXPECT_EQ(Read(path), kHeaderLine + "0,0,0,0,0,0,0,0,0,0,0,0\r\n0,0,0,0,0,0,0,0,0,0,0,0\r\n"
                                      "999,0,0,0,0,0,0,0,0,0,0,0\r\n");
}

TEST_F(MetricsFile, ExistingFileIsRefusedAndLeftUntouched) {
  { std::ofstream(KvmPath(path), std::ios::binary) << "precious"; }
  try {
    TKvmMetrics m(path);
    FAIL() << "an existing file was accepted";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), ("Metrics file already exists: " + path).c_str());
  }
  EXPECT_EQ(Read(path), "precious");
}

TEST_F(MetricsFile, UncreatableFileRaisesTheSystemError) {
  const std::string missing = tmp.File("no/such/dir.csv");
  try {
    TKvmMetrics m(missing);
    FAIL() << "a file in a missing folder was created";
  } catch (const Exception& e) {
    const std::string what = e.what();
    EXPECT_EQ(what.find("Metrics file already exists"), std::string::npos) << what;
    EXPECT_NE(what.find(missing), std::string::npos) << what;
  }
}

TEST_F(MetricsFile, ConcurrentCountingLosesNothing) {
  FakeClock clock(0);
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  {
    TKvmMetrics m(path, clock);
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < kRounds; ++i) {
          m.AddCapture(i % 2 == 0, 1);
          m.AddPipeline(2);
          m.AddQueued(10, i % 4 != 0);
          m.AddAck(3);
          m.AddSecurityReject();
        }
      });
    }
    go = true;
    for (int i = 0; i < 200; ++i) {  // the capture thread's rows, meanwhile
      clock.now += 1000;
      m.WriteRow(false);
    }
    for (auto& w : workers) w.join();
    clock.now += 1;
  }
  const std::string text = Read(path);
  const size_t lastStart = text.rfind("\r\n", text.size() - 3) + 2;
  const uint64_t n = uint64_t{kThreads} * kRounds;
  const std::string expected = std::to_string(200001) + "," + std::to_string(n) + "," +
                               std::to_string(n / 2) + "," + std::to_string(n) + "," +
                               std::to_string(n) + "," + std::to_string(2 * n) + "," +
                               std::to_string(n * 3 / 4) + "," + std::to_string(n * 3 / 4 * 10) +
                               "," + std::to_string(n / 4) + "," + std::to_string(n) + "," +
                               std::to_string(3 * n) + "," + std::to_string(n) + "\r\n";
  EXPECT_EQ(text.substr(lastStart), expected);
}

}  // namespace
