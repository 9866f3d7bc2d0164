// The metrics file on Windows: created with CREATE_NEW under its UTF-16 name, shared with no
// one while the writer holds it.
#include "kvm_metrics.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>

#include "kvm_base.h"
#include "kvm_temp_dir.h"
#include "kvm_wide.h"

namespace {

class MetricsFile : public ::testing::Test {
 protected:
  static std::string Read(const std::string& file) {
    std::ifstream in(KvmPath(file), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Opens `file` as another program would, for reading only; the error code, or 0.
  static DWORD OpenError(const std::string& file) {
    const HANDLE h = CreateFileW(KvmWide(file).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(h);
    return 0;
  }
  TKvmTempDir tmp{"kvm_metrics_file_test"};
};

const std::string kHeaderLine = std::string(TKvmMetrics::kHeader) + "\r\n";

TEST_F(MetricsFile, NoOneElseOpensTheFileWhileTheWriterHoldsIt) {
  const std::string path = tmp.File("metrics.csv");
  {
    TKvmMetrics m(path);
    EXPECT_EQ(OpenError(path), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  }
  EXPECT_EQ(OpenError(path), 0u);
  EXPECT_EQ(Read(path).rfind(kHeaderLine, 0), 0u);
}

TEST_F(MetricsFile, NamesOutsideTheCodePageAreCreatedAndRefusedUnderTheirOwnName) {
  // Not representable in the ANSI code page: a narrow (code page) call would create another
  // name, or fail.
  const std::string name = tmp.File("m\xc3\xa9triques-\xe6\x97\xa5\xe6\x9c\xac.csv");
  { TKvmMetrics m(name); }
  WIN32_FILE_ATTRIBUTE_DATA data;
  ASSERT_TRUE(GetFileAttributesExW(KvmWide(name).c_str(), GetFileExInfoStandard, &data));
  const std::string written = Read(name);
  EXPECT_EQ(written.rfind(kHeaderLine, 0), 0u);

  try {
    TKvmMetrics again(name);
    FAIL() << "an existing file was accepted";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), ("Metrics file already exists: " + name).c_str());
  }
  EXPECT_EQ(Read(name), written);
}

TEST_F(MetricsFile, AFolderAtTheNameIsRefusedWithTheSystemText) {
  const std::string path = tmp.File("folder.csv");
  ASSERT_TRUE(CreateDirectoryW(KvmWide(path).c_str(), nullptr));
  try {
    TKvmMetrics m(path);
    FAIL() << "a folder was taken for the metrics file";
  } catch (const Exception& e) {
    // CREATE_NEW on a folder: "already exists" or "access denied", depending on the system.
    const std::string what = e.what();
    EXPECT_NE(what.find(path), std::string::npos) << what;
  }
}

}  // namespace
