// Flow control in steady state: between two batches every tile gets a new version, and the
// client acknowledges the oldest batch whenever the window is full, so every call prepares
// a full batch over all N tile slots. Compare with BM_EncodeFrameFullChange in the same run:
// choosing a batch must stay a tiny fraction of encoding the frame.
#include <benchmark/benchmark.h>

#include "kvm_flow.h"

namespace {

void BM_FlowPrepareBatch(benchmark::State& state) {
  const int32_t count = static_cast<int32_t>(state.range(0));
  // The flow controller decides on versions alone, so the harness only moves the versions
  // (replacing the packets too would measure reference counting, not flow control).
  TKvmJpegPackets packets;
  for (int32_t i = 0; i < count; ++i) {
    TKvmBytes bytes(20000, '\x5a');
    bytes[0] = 'T';
    packets.push_back(MakePacket(std::move(bytes)));
  }
  TKvmVersions versions(count, 1);
  TKvmGroupMap groups(count);
  for (int32_t i = 0; i < count; ++i) groups[i] = i;

  TKvmFlowState flow;
  FlowInit(flow);
  TKvmFlowBatch batch;
  uint64_t now = 1;
  int64_t batches = 0;
  for (auto _ : state) {
    for (uint32_t& v : versions) v = v == 0xFFFFFFFFu ? 1 : v + 1;
    if (flow.FlightCount == KvmFlowMaxFlights) FlowAck(flow, flow.Flights[0].Seq, now);
    const bool ok = FlowPrepareBatch(flow, packets, versions, groups, true, 100, 200, 0, 0,
                                     now, batch, 1 << 20);
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("no batch prepared");
    ++batches;
    ++now;
  }
  state.SetItemsProcessed(batches);
  state.counters["tiles"] = count;
}
BENCHMARK(BM_FlowPrepareBatch)->Arg(40)->Arg(135)->Arg(16384);

}  // namespace
