// Serving one frame to V viewers of the same encoder slot, against V = 1 in the same run:
//   BM_ServeFrame/V      one 1920 x 1080 frame with every tile changed: TKvmVideo::EncodeFrame
//                        once, then TKvmServer::QueueBatch for every viewer (batch decided
//                        under the server lock, built and queued outside it) into a transport
//                        that accepts everything, then every viewer's acknowledgements.
//                        Goal: V = 16 costs less than 1.5 x V = 1 (the frame is encoded once
//                        and its packets are shared, never copied per viewer).
//   BM_BatchLockHold/V   the part of QueueBatch done under the server lock for one batch
//                        (find the client, decide the batch, read the epoch), with V clients
//                        in the table: the lock hold time per batch.
#include <benchmark/benchmark.h>

#include <mutex>
#include <vector>

#include "kvm_flow.h"
#include "kvm_frame.h"
#include "kvm_server.h"
#include "kvm_transport.h"
#include "kvm_video.h"

namespace {

constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;

class TAcceptAll final : public IKvmTransport {
 public:
  TKvmSendStatus QueueConnectionFrames(const TKvmWsFrames& frames, uint64_t) override {
    frames_ += frames.size();
    return SendQueued;
  }
  void AbortConnection(uint64_t) override {}
  void CloseAfterQueued(uint64_t) override {}
  uint64_t frames_ = 0;
};

class TFixedClock final : public IKvmClock {
 public:
  uint64_t NowMs() override { return now_; }
  uint64_t now_ = 1000000;
};

// A desktop-like picture: gradients and lines of "text"; each seed shifts every pixel row,
// so every tile changes between two seeds.
TRgbFrame Picture(int seed) {
  TRgbFrame f;
  AllocRgbFrame(f, kWidth, kHeight);
  f.Bgr = 1;
  uint8_t* p = f.Pixels.MutableData();
  for (int32_t y = 0; y < kHeight; ++y) {
    for (int32_t x = 0; x < kWidth; ++x, p += 3) {
      const bool glyph = y % 18 < 12 && ((x * 7 + (y / 18) * 13 + seed * 5) % 11) < 4;
      p[0] = glyph ? 20 : uint8_t(100 + seed * 7 + x / 30);
      p[1] = glyph ? 20 : uint8_t(60 + y / 20);
      p[2] = glyph ? 20 : uint8_t(200 - seed * 3);
    }
  }
  return f;
}

// A server with `viewers` ready clients of slot 0 and capture ok.
void AddViewers(TKvmServer& server, int viewers) {
  for (int v = 0; v < viewers; ++v) server.AddClient(1000 + v, "192.0.2." + std::to_string(v));
  std::lock_guard<std::mutex> lock(server.Lock);
  server.CaptureOk = true;
  for (TKvmClientState& c : server.Clients) c.Authenticated = c.Ready = true;
}

void AckEverything(TKvmServer& server, TFixedClock& clock) {
  clock.now_ += 5;
  std::vector<std::pair<int64_t, uint32_t>> acks;
  {
    std::lock_guard<std::mutex> lock(server.Lock);
    for (const TKvmClientState& c : server.Clients) {
      if (c.Flow.FlightCount > 0) acks.emplace_back(c.ConnectionId, c.Flow.LastSeq);
    }
  }
  for (const auto& [id, seq] : acks) server.HandleAck(seq, id);
}

void BM_ServeFrame(benchmark::State& state) {
  const int viewers = static_cast<int>(state.range(0));
  TAcceptAll transport;
  TFixedClock clock;
  TKvmServerOptions options;
  TKvmServer server(options, &transport, &clock);
  AddViewers(server, viewers);
  TKvmVideo video("turbojpeg", "", 3, 8000);
  const TRgbFrame frames[2] = {Picture(0), Picture(1)};
  TKvmCursorShape shape;
  int i = 0;
  for (auto _ : state) {
    bool keyFrame = false;
    if (!video.EncodeFrame(frames[i++ & 1], kWidth, kHeight, 65, keyFrame)) {
      state.SkipWithError("encoding failed");
      break;
    }
    if (keyFrame) server.RequestKeyframeForSlot(0);
    server.QueueBatch(0, video.TilePackets(), video.Versions(), video.Groups(),
                      static_cast<uint16_t>(video.EncWidth()),
                      static_cast<uint16_t>(video.EncHeight()), true, 100, 200, shape);
    AckEverything(server, clock);
  }
  const auto counters = server.Metrics.Counters();
  state.counters["batches_per_frame"] =
      static_cast<double>(counters.QueuedBatches) / static_cast<double>(i ? i : 1);
  state.counters["frames_queued"] = static_cast<double>(transport.frames_);
}
BENCHMARK(BM_ServeFrame)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BatchLockHold(benchmark::State& state) {
  const int viewers = static_cast<int>(state.range(0));
  TAcceptAll transport;
  TFixedClock clock;
  TKvmServerOptions options;
  TKvmServer server(options, &transport, &clock);
  AddViewers(server, viewers);
  // The published layout of a 1920 x 1080 slot: 8 x 5 tiles in 2 x 2 regions.
  constexpr int32_t cols = 8, rows = 5;
  TKvmJpegPackets packets(cols * rows);
  TKvmVersions versions(cols * rows, 1);
  TKvmGroupMap groups(cols * rows);
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = 0; c < cols; ++c) {
      const int32_t owner = (r & ~1) * cols + (c & ~1);
      groups[r * cols + c] = owner;
      if (owner == r * cols + c) packets[owner] = MakePacket(TKvmBytes(20000, 'T'));
    }
  }
  for (int32_t s = 0; s < cols * rows; ++s) packets[s] = packets[groups[s]];
  const int64_t last = 1000 + viewers - 1;  // the client found last in the table
  TKvmFlowBatch batch;
  uint32_t epoch = 0;
  for (auto _ : state) {
    {
      std::lock_guard<std::mutex> lock(server.Lock);
      const int32_t index = server.FindClient(last);
      TKvmClientState& client = server.Clients[index];
      const bool ok = FlowPrepareBatch(client.Flow, packets, versions, groups, true, 1, 2, 0, 0,
                                       server.Now(), batch, ProfileBatchBudget(client.Profile));
      epoch = server.Epoch;
      benchmark::DoNotOptimize(ok);
      benchmark::DoNotOptimize(epoch);
    }
    state.PauseTiming();
    server.HandleAck(batch.Seq, last);
    for (uint32_t& v : versions) v = v == 0xFFFFFFFFu ? 1 : v + 1;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BatchLockHold)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond);

}  // namespace
