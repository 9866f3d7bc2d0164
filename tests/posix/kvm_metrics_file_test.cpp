// The metrics file on POSIX systems: links at the name, and writes that fail.
#include "kvm_metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "kvm_base.h"
#include "kvm_log_capture.h"
#include "kvm_temp_dir.h"

namespace {

class FakeClock : public IKvmClock {
 public:
  explicit FakeClock(uint64_t start) : now(start) {}
  uint64_t NowMs() override { return now; }
  uint64_t now;
};

class MetricsFile : public ::testing::Test {
 protected:
  static std::string Read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  TKvmTempDir tmp{"kvm_metrics_file_test"};
  std::string path = tmp.File("metrics.csv");
};

const std::string kHeaderLine = std::string(TKvmMetrics::kHeader) + "\r\n";

TEST_F(MetricsFile, LinkAtTheNameIsRefusedAndNotFollowed) {
  // A link planted at the name (even one pointing nowhere) counts as an existing file;
  // its target is never created.
  const std::string target = tmp.File("target.csv");
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  EXPECT_THROW(TKvmMetrics m(path), Exception);
  struct stat st;
  EXPECT_NE(stat(target.c_str(), &st), 0);
}

// The descriptor this process holds open on `file`, or -1.
int DescriptorOf(const std::string& file) {
  int found = -1;
  DIR* d = opendir("/proc/self/fd");
  while (d != nullptr && found < 0) {
    dirent* e = readdir(d);
    if (e == nullptr) break;
    char link[PATH_MAX];
    const std::string entry = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(entry.c_str(), link, sizeof link - 1);
    if (n > 0 && std::string(link, n) == file) found = std::atoi(e->d_name);
  }
  if (d != nullptr) closedir(d);
  return found;
}

TEST_F(MetricsFile, FailedHeaderWriteRaisesAndClosesTheFile) {
  // A file-size limit of 0 lets the file be created but refuses its first byte (EFBIG once
  // SIGXFSZ is ignored), as a full disk would.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit none = saved;
  none.rlim_cur = 0;
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
  std::string what;
  try {
    TKvmMetrics m(path);
  } catch (const Exception& e) {
    what = e.what();
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(what, "Metrics file write error: " + std::string(std::strerror(EFBIG)));
  EXPECT_EQ(DescriptorOf(path), -1);
  EXPECT_EQ(Read(path), "");
}

// Points the open descriptor of `file` at /dev/full, so every later write fails with
// "no space left" exactly as a full disk would.
void MakeWritesFail(const std::string& file) {
  const int target = DescriptorOf(file);
  ASSERT_GE(target, 0) << "metrics file is not open";
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  ASSERT_EQ(dup2(full, target), target);
  close(full);
}

TEST_F(MetricsFile, FailedWriteLogsOnceAndDisablesTheFile) {
  FakeClock clock(0);
  std::string out;
  TKvmLogCapture stdoutLog;
  {
    TKvmMetrics m(path, clock);
    MakeWritesFail(path);
    m.AddCapture(true, 5);
    clock.now = 1000;
    stdoutLog.Clear();
    m.WriteRow(false);
    EXPECT_FALSE(m.Writing());
    clock.now = 5000;
    m.WriteRow(false);
    m.AddCapture(true, 5);  // counting goes on
    EXPECT_EQ(m.Counters().CaptureCalls, 2u);
    // the destructor's forced row is skipped silently too
  }
  out = stdoutLog.Text();
  EXPECT_EQ(out, "[metrics] Write failed, metrics disabled: Metrics file write error: " +
                     std::string(std::strerror(ENOSPC)) + "\n");
  EXPECT_EQ(Read(path), kHeaderLine);
}

}  // namespace
