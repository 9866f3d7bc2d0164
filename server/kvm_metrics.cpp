#include "kvm_metrics.h"

#include "kvm_base.h"

namespace {

void AppendField(std::string& row, uint64_t value) {
  row += ',';
  row += std::to_string(value);
}

}  // namespace

std::string KvmShortWriteText(uint64_t written, uint64_t size) {
  return "short write (" + std::to_string(written) + " of " + std::to_string(size) + " bytes)";
}

TKvmMetrics::TKvmMetrics(const std::string& fileName, IKvmClock& clock)
    : clock_(clock), startedAt_(clock.NowMs()), lastRowAt_(startedAt_) {
  if (fileName.empty()) return;
  file_ = std::make_unique<TKvmMetricsFile>(fileName);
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

void TKvmMetrics::CloseFile() noexcept { file_.reset(); }

void TKvmMetrics::WriteLine(const std::string& line) {
  if (file_ != nullptr) file_->Write(line + "\r\n");
}

void TKvmMetrics::WriteRow(bool force) {
  if (file_ == nullptr) return;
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
