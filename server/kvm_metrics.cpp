#include "kvm_metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kvm_base.h"

namespace {

std::string ErrorText(int err) { return std::strerror(err); }

void AppendField(std::string& row, uint64_t value) {
  row += ',';
  row += std::to_string(value);
}

}  // namespace

TKvmMetrics::TKvmMetrics(const std::string& fileName, IKvmClock& clock)
    : clock_(clock), startedAt_(clock.NowMs()), lastRowAt_(startedAt_) {
  if (fileName.empty()) return;
  // One exclusive create: the test for an existing file and the creation are the same
  // step, so no other process can slip a file (or a link) in between.
  fd_ = ::open(fileName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    const int err = errno;
    if (err == EEXIST) throw Exception("Metrics file already exists: " + fileName);
    throw Exception("Cannot create file \"" + fileName + "\": " + ErrorText(err));
  }
  try {
    WriteLine(kHeader);
  } catch (...) {
    CloseFile();
    throw;
  }
}

TKvmMetrics::~TKvmMetrics() {
  WriteRow(true);
  CloseFile();
}

void TKvmMetrics::CloseFile() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TKvmMetrics::WriteLine(const std::string& line) {
  if (fd_ < 0) return;
  const std::string bytes = line + "\r\n";
  ssize_t written;
  do {
    written = ::write(fd_, bytes.data(), bytes.size());
  } while (written < 0 && errno == EINTR);
  if (written < 0) throw Exception("Metrics file write error: " + ErrorText(errno));
  if (static_cast<size_t>(written) != bytes.size()) {
    throw Exception("Metrics file write error: short write (" + std::to_string(written) + " of " +
                    std::to_string(bytes.size()) + " bytes)");
  }
}

void TKvmMetrics::WriteRow(bool force) {
  if (fd_ < 0) return;
  bool failed = false;
  std::string failure;
  {
    std::lock_guard<std::mutex> guard(lock_);
    const uint64_t now = clock_.NowMs();
    if (!force && now - lastRowAt_ < kRowIntervalMs) return;
    lastRowAt_ = now;
    try {
      const TKvmMetricsCounters& c = counters_;
      std::string row = std::to_string(now - startedAt_);
      for (uint64_t value : {c.CaptureCalls, c.Captures, c.CaptureMs, c.PipelineCalls,
                             c.PipelineMs, c.QueuedBatches, c.QueuedBytes, c.QueueRejects,
                             c.Acks, c.AckTotalMs, c.SecurityRejects}) {
        AppendField(row, value);
      }
      WriteLine(row);
    } catch (const std::exception& e) {
      failed = true;
      failure = e.what();
      CloseFile();
    }
  }
  // Logged after the lock is left: the metrics lock stays the innermost one.
  if (failed) {
    try {
      KvmLog("[metrics] Write failed, metrics disabled: " + failure);
    } catch (...) {
    }
  }
}

void TKvmMetrics::AddCapture(bool ok, uint64_t ms) {
  std::lock_guard<std::mutex> guard(lock_);
  ++counters_.CaptureCalls;
  if (ok) ++counters_.Captures;
  counters_.CaptureMs += ms;
}

void TKvmMetrics::AddPipeline(uint64_t ms) {
  std::lock_guard<std::mutex> guard(lock_);
  ++counters_.PipelineCalls;
  counters_.PipelineMs += ms;
}

void TKvmMetrics::AddQueued(int32_t bytes, bool ok) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!ok) {
    ++counters_.QueueRejects;
    return;
  }
  ++counters_.QueuedBatches;
  if (bytes > 0) counters_.QueuedBytes += static_cast<uint64_t>(bytes);
}

void TKvmMetrics::AddAck(uint64_t ms) {
  std::lock_guard<std::mutex> guard(lock_);
  ++counters_.Acks;
  counters_.AckTotalMs += ms;
}

void TKvmMetrics::AddSecurityReject() {
  std::lock_guard<std::mutex> guard(lock_);
  ++counters_.SecurityRejects;
}

TKvmMetricsCounters TKvmMetrics::Counters() const {
  std::lock_guard<std::mutex> guard(lock_);
  return counters_;
}
