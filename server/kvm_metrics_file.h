// kvm_metrics_file: the metrics CSV file's system half (posix/ or windows/, chosen by the build).
//
// The file is created exclusively: the test for an existing name and the creation are one
// step, so an existing file (or a link, even a dangling one) is refused and left untouched,
// and no other process can slip one in between. It is opened for reading and writing, is not
// inherited by child processes and, on Windows, is shared with no other process while open.
#pragma once

#include <cstdint>
#include <string>

class TKvmMetricsFile {
 public:
  // Creates `name` (UTF-8). Throws Exception "Metrics file already exists: " and the name
  // when it exists, else "Cannot create file \"<name>\": " and the system's text.
  explicit TKvmMetricsFile(const std::string& name);
  ~TKvmMetricsFile();
  TKvmMetricsFile(const TKvmMetricsFile&) = delete;
  TKvmMetricsFile& operator=(const TKvmMetricsFile&) = delete;

  // Writes `bytes` in one write. Throws Exception "Metrics file write error: " and the
  // system's text on a failed write, or the counts on a short one.
  void Write(const std::string& bytes);

 private:
  intptr_t handle_;  // a descriptor (POSIX) or a HANDLE (Windows)
};

// The text of a short write, on every system.
std::string KvmShortWriteText(uint64_t written, uint64_t size);
