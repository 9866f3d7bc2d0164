// The metrics file on POSIX systems: open(2) with O_EXCL, so a link at the name is refused too.
#include "kvm_metrics_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kvm_base.h"

TKvmMetricsFile::TKvmMetricsFile(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) throw Exception("Metrics file already exists: " + name);
    throw Exception("Cannot create file \"" + name + "\": " + std::strerror(err));
  }
  handle_ = fd;
}

TKvmMetricsFile::~TKvmMetricsFile() { ::close(static_cast<int>(handle_)); }

void TKvmMetricsFile::Write(const std::string& bytes) {
  ssize_t written;
  do {
    written = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) throw Exception("Metrics file write error: " + std::string(std::strerror(errno)));
  if (static_cast<size_t>(written) != bytes.size()) {
    throw Exception("Metrics file write error: " + KvmShortWriteText(written, bytes.size()));
  }
}
