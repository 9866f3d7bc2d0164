#include "kvm_jpeg_batch.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "kvm_wire.h"

namespace {

constexpr int32_t kDefaultThreads = 3;
constexpr int32_t kMaxThreads = KvmJpegMaxWorkers + 1;
// How often a waiting caller looks whether the worker's thread is still there.
constexpr int64_t kWaitSliceMs = 50;

int32_t ThreadCountFromEnvironment() {
  const char* text = std::getenv("VIMBRIX_JPEG_THREADS");
  int32_t count = kDefaultThreads;
  if (text && *text) {
    const char* end = text + std::strlen(text);
    int32_t value = 0;
    auto [stop, ec] = std::from_chars(text, end, value);
    if (ec == std::errc() && stop == end) count = value;
  }
  return std::clamp(count, 1, kMaxThreads);
}

std::string ExceptionText(const std::exception& e) {
  return std::string(ExceptionClassName(e)) + ": " + e.what();
}

}  // namespace

bool EncodeRegionPacket(TTurboJpegEncoder& encoder, const TRgbFrame& frame,
                        const TKvmRegion& region, int32_t quality, TKvmPacket& packet,
                        TKvmBytes& scratch) {
  packet.reset();
  if (!encoder.EncodeRegion(frame, region.X, region.Y, region.Width, region.Height, quality,
                            scratch))
    return false;
  packet = MakePacket(BuildTilePacket(uint16_t(region.X), uint16_t(region.Y),
                                      uint16_t(region.Width), uint16_t(region.Height), scratch));
  return true;
}

// ---- TKvmJpegWorker ----

std::unique_ptr<TKvmJpegWorker> TKvmJpegWorker::Create() {
  std::unique_ptr<TKvmJpegWorker> worker(new TKvmJpegWorker());
  if (!worker->Start()) throw Exception("Cannot start a JPEG worker thread.");
  return worker;
}

TKvmJpegWorker::~TKvmJpegWorker() {
  Terminate();
  WakeEvent.Set();
  WaitFor();
}

void TKvmJpegWorker::StartJob(const TRgbFrame& frame, const TKvmRegions& regions,
                              int32_t quality, int32_t firstIndex, int32_t step,
                              TKvmJpegPackets& packets) {
  Frame = frame;
  Regions = &regions;
  Packets = &packets;
  Quality = quality;
  FirstIndex = firstIndex;
  Step = step;
  Success = false;
  ErrorText_.clear();
  WakeEvent.Set();
}

bool TKvmJpegWorker::WaitDone() {
  while (!DoneEvent.Wait(kWaitSliceMs)) {
    // The thread ended without finishing the job: it will never signal. Anything it did
    // signal before ending happened before Finished() turned true.
    if (Finished()) return DoneEvent.Wait(0) && Success;
  }
  return Success;
}

void TKvmJpegWorker::Execute() {
  while (WakeEvent.Wait(-1) && !Terminated()) {
    RunJob();
    Frame.Pixels.Clear();
    Regions = nullptr;
    Packets = nullptr;
    DoneEvent.Set();
  }
  Encoder.reset();
}

void TKvmJpegWorker::RunJob() {
  try {
    if (!Encoder) Encoder = std::make_unique<TTurboJpegEncoder>();
    Success = true;
    const size_t n = Regions->size();
    for (size_t i = size_t(FirstIndex); i < n; i += size_t(Step)) {
      if (!EncodeRegionPacket(*Encoder, Frame, (*Regions)[i], Quality, (*Packets)[i], Scratch)) {
        Success = false;
        ErrorText_ = "Invalid JPEG rectangle";
        return;
      }
    }
  } catch (const std::exception& e) {
    // Nothing may leave the thread: the failure goes back to the caller as text.
    Success = false;
    ErrorText_ = ExceptionText(e);
  }
}

// ---- TParallelJpegEncoder ----

TParallelJpegEncoder::TParallelJpegEncoder()
    : Encoder(std::make_unique<TTurboJpegEncoder>()), ThreadCount_(ThreadCountFromEnvironment()) {}

TParallelJpegEncoder::~TParallelJpegEncoder() {
  for (auto& worker : Workers) worker.reset();
  Encoder.reset();
}

bool TParallelJpegEncoder::EncodeShare(const TRgbFrame& frame, const TKvmRegions& regions,
                                       int32_t quality, size_t first, size_t step,
                                       TKvmJpegPackets& packets, std::string& exceptionText) {
  try {
    for (size_t i = first; i < regions.size(); i += step) {
      if (!EncodeRegionPacket(*Encoder, frame, regions[i], quality, packets[i], Scratch))
        return false;
    }
    return true;
  } catch (const std::exception& e) {
    // Caught even when not ours: the workers still hold references into the caller's
    // arrays, so the batch must wait for them before anything leaves this call.
    exceptionText = ExceptionText(e);
    return false;
  }
}

bool TParallelJpegEncoder::EncodeBatch(const TRgbFrame& frame, const TKvmRegions& regions,
                                       int32_t quality, TKvmJpegPackets& packets) {
  const size_t n = regions.size();
  if (packets.size() != n) return false;
  if (n == 0) return true;

  // Each thread gets at least two regions: 4-5 regions use one worker, 6-7 two, 8+ three.
  size_t wanted = 0;
  if (ThreadCount_ > 1 && n >= 4) wanted = std::min(n / 2 - 1, size_t(ThreadCount_ - 1));
  while (Workers.size() < wanted) {
    try {
      Workers.push_back(TKvmJpegWorker::Create());
    } catch (const std::exception& e) {
      KvmLog(std::string("[jpeg] Background encoder unavailable: ") + e.what());
      wanted = Workers.size();
      break;
    }
  }

  const size_t step = wanted + 1;
  for (size_t k = 0; k < wanted; ++k)
    Workers[k]->StartJob(frame, regions, quality, int32_t(k + 1), int32_t(step), packets);

  std::string exceptionText;
  const bool ownOk = EncodeShare(frame, regions, quality, 0, step, packets, exceptionText);

  bool workersOk = true;
  for (size_t k = 0; k < wanted; ++k) {
    if (!Workers[k]->WaitDone()) {
      workersOk = false;
      if (!Workers[k]->ErrorText().empty()) KvmLog("[jpeg] " + Workers[k]->ErrorText());
    }
  }
  if (!exceptionText.empty()) KvmLog("[jpeg] " + exceptionText);
  if (!ownOk) return false;
  if (workersOk) return true;

  ThreadCount_ = 1;
  KvmLog("[jpeg] Falling back to sequential encoding.");
  for (size_t i = 0; i < n; ++i) {
    if (!EncodeRegionPacket(*Encoder, frame, regions[i], quality, packets[i], Scratch))
      return false;
  }
  return true;
}
