#include "kvm_flow.h"

#include <algorithm>
#include <limits>

#include "kvm_protocol.h"

namespace {

constexpr uint8_t kPending = 1;  // Flags bit 0: this owner has a tile to send
constexpr uint8_t kTaken = 2;    // Flags bit 1: taken into this batch

// The packet of an owner may go out only when it is a whole 'T' or 'V' message within the
// size bounds; anything else is passed over without ending the scan.
bool Sendable(const TKvmPacket& packet) {
  if (!packet) return false;
  const size_t len = packet->size();
  if (len < KvmFlowMinPacket || len > KvmFlowMaxPacket) return false;
  const char kind = (*packet)[0];
  return kind == 'T' || kind == 'V';
}

// Applies a confirmed flight to what the client holds.
void Confirm(TKvmFlowState& state, const TKvmFlowFlight& flight) {
  const size_t n = std::min(flight.Versions.size(), state.Acked.size());
  const uint32_t* from = flight.Versions.data();
  uint32_t* to = state.Acked.data();
  for (size_t t = 0; t < n; ++t) {
    if (from[t] != 0) to[t] = from[t];
  }
  if (flight.CursorPos) {
    state.CursorKnown = true;
    state.CursorVisible = flight.Visible;
    state.CursorX = flight.X;
    state.CursorY = flight.Y;
  }
  if (flight.CursorShape) {
    state.ShapeKnown = true;
    state.ShapeId = flight.ShapeId;
  }
}

}  // namespace

void FlightClear(TKvmFlowFlight& flight) {
  flight.Seq = 0;
  flight.SentAt = 0;
  flight.Bytes = 0;
  flight.Versions.clear();
  flight.CursorPos = false;
  flight.CursorShape = false;
  flight.Visible = false;
  flight.X = 0;
  flight.Y = 0;
  flight.ShapeId = 0;
}

void FlowUpdateOldest(TKvmFlowState& state) {
  state.HasInFlight = state.FlightCount > 0;
  if (!state.HasInFlight) {
    state.OldestSeq = 0;
    state.OldestSentAt = 0;
    state.OldestVersions.clear();
    state.OldestCursorPos = false;
    state.OldestCursorVisible = false;
    state.OldestCursorX = 0;
    state.OldestCursorY = 0;
    return;
  }
  const TKvmFlowFlight& oldest = state.Flights[0];
  state.OldestSeq = oldest.Seq;
  state.OldestSentAt = oldest.SentAt;
  state.OldestVersions.assign(oldest.Versions.begin(), oldest.Versions.end());
  state.OldestCursorPos = oldest.CursorPos;
  state.OldestCursorVisible = oldest.Visible;
  state.OldestCursorX = oldest.X;
  state.OldestCursorY = oldest.Y;
}

void FlowClearFlights(TKvmFlowState& state) {
  for (TKvmFlowFlight& flight : state.Flights) FlightClear(flight);
  state.FlightCount = 0;
  FlowUpdateOldest(state);
}

void FlowForceReset(TKvmFlowState& state) {
  state.NeedReset = true;
  state.NextSlot = 0;
  state.CursorKnown = false;
  state.CursorVisible = false;
  state.ShapeKnown = false;
  state.ShapeId = 0;
  state.Acked.clear();
}

void FlowInit(TKvmFlowState& state) {
  state.LastSeq = 0;
  state.LastResyncAt = 0;
  state.LastAckRttMs = 0;
  state.LastAckBytes = 0;
  state.Flags.clear();
  FlowClearFlights(state);
  FlowForceReset(state);
}

void FlowRequestKeyframe(TKvmFlowState& state) { state.NeedReset = true; }

bool FlowRequestRefresh(TKvmFlowState& state, uint64_t now) {
  if (state.LastResyncAt != 0 && now - state.LastResyncAt < KvmFlowRefreshMs) return false;
  state.NeedReset = true;
  if (state.FlightCount == 0) FlowForceReset(state);
  state.LastResyncAt = now;
  return true;
}

bool FlowCanQueue(const TKvmFlowState& state) {
  return state.FlightCount < KvmFlowMaxFlights && !(state.NeedReset && state.FlightCount > 0);
}

bool FlowVersionInFlight(const TKvmFlowState& state, int32_t tileSlot, uint32_t version) {
  if (version == 0 || tileSlot < 0) return false;
  const size_t t = static_cast<size_t>(tileSlot);
  for (int32_t f = 0; f < state.FlightCount; ++f) {
    const TKvmVersions& carried = state.Flights[f].Versions;
    if (t < carried.size() && carried[t] == version) return true;
  }
  return false;
}

bool FlowPrepareBatch(TKvmFlowState& state, const TKvmJpegPackets& packets,
                      const TKvmVersions& versions, const TKvmGroupMap& groups, bool visible,
                      uint16_t x, uint16_t y, uint32_t shapeId, int32_t shapeLen,
                      uint64_t now, TKvmFlowBatch& batch, int32_t maxBytes) {
  batch.Seq = 0;
  batch.Bytes = 0;
  batch.Reset = false;
  batch.CursorPos = false;
  batch.CursorShape = false;
  batch.Visible = false;
  batch.X = 0;
  batch.Y = 0;
  batch.ShapeId = 0;
  batch.Slots.clear();
  batch.Packets.clear();

  const int64_t budget = std::clamp<int64_t>(maxBytes, 1, KvmFlowMaxBatchBytes);

  const size_t size = packets.size();
  if (size == 0 || size > static_cast<size_t>(std::numeric_limits<int32_t>::max()) ||
      versions.size() != size || groups.size() != size) {
    return false;
  }
  const int32_t count = static_cast<int32_t>(size);

  if (!FlowCanQueue(state)) return false;
  if (state.Acked.size() != size) state.NeedReset = true;  // the layout changed
  if (state.NeedReset && state.FlightCount > 0) return false;

  if (state.NeedReset) {
    state.Acked.assign(size, 0);
    state.NextSlot = 0;
    state.CursorKnown = false;
    state.CursorVisible = false;
    state.ShapeKnown = false;
    state.ShapeId = 0;
    batch.Reset = true;
    state.NeedReset = false;
  }

  // The new flight is built in place, in the first free entry; it only counts once
  // FlightCount covers it, so the in-flight tests below never see it.
  TKvmFlowFlight& flight = state.Flights[state.FlightCount];
  FlightClear(flight);
  flight.Versions.assign(size, 0);
  state.Flags.assign(size, 0);

  // Pending owners: a tile whose current version the client neither holds nor will hold
  // once the outstanding flights are acknowledged marks its owner.
  // (FlowVersionInFlight, with the flights' arrays looked up once instead of per tile.)
  const uint32_t* current = versions.data();
  const uint32_t* acked = state.Acked.data();
  const int32_t* group = groups.data();
  uint8_t* flags = state.Flags.data();
  const uint32_t* carriedBy[KvmFlowMaxFlights];
  size_t carriedLen[KvmFlowMaxFlights];
  const int32_t flights = state.FlightCount;
  for (int32_t f = 0; f < flights; ++f) {
    carriedBy[f] = state.Flights[f].Versions.data();
    carriedLen[f] = state.Flights[f].Versions.size();
  }
  for (int32_t i = 0; i < count; ++i) {
    const int32_t g = group[i];
    const uint32_t v = current[i];
    if (g < 0 || g >= count || acked[i] == v) continue;
    bool inFlight = false;
    for (int32_t f = 0; f < flights && v != 0 && !inFlight; ++f) {
      inFlight = static_cast<size_t>(i) < carriedLen[f] && carriedBy[f][i] == v;
    }
    if (!inFlight) flags[g] |= kPending;
  }

  // Round-robin choice from where the previous batch stopped. The first candidate is always
  // taken; the batch ends at the first candidate that would break the packet count or the
  // byte budget, so tile slots are served strictly in turn.
  if (state.NextSlot < 0 || state.NextSlot >= count) state.NextSlot = 0;
  const int32_t start = state.NextSlot;
  int32_t taken = 0;
  int64_t sum = 0;
  for (int32_t k = 0; k < count; ++k) {
    const int32_t s = start + k < count ? start + k : start + k - count;
    if (group[s] != s || current[s] == 0 || flags[s] == 0 || !Sendable(packets[s])) continue;
    const int64_t len = static_cast<int64_t>(packets[s]->size());
    if (taken == KvmFlowMaxPackets) break;
    if (taken > 0 && sum + len > budget) break;
    batch.Slots.push_back(s);
    batch.Packets.push_back(packets[s]);
    flags[s] |= kTaken;
    ++taken;
    sum += len;
    state.NextSlot = s + 1 < count ? s + 1 : 0;
  }

  // The flight records every tile the chosen packets cover, confirmed ones included.
  if (taken > 0) {
    uint32_t* carried = flight.Versions.data();
    for (int32_t i = 0; i < count; ++i) {
      const int32_t g = group[i];
      if (g >= 0 && g < count && (flags[g] & kTaken) != 0) carried[i] = current[i];
    }
  }

  // What the client will hold once every outstanding flight is acknowledged.
  bool posKnown = state.CursorKnown;
  bool posVisible = state.CursorVisible;
  uint16_t posX = state.CursorX;
  uint16_t posY = state.CursorY;
  bool shapeKnown = state.ShapeKnown;
  uint32_t expectedShape = state.ShapeId;
  for (int32_t f = 0; f < state.FlightCount; ++f) {
    const TKvmFlowFlight& older = state.Flights[f];
    if (older.CursorPos) {
      posKnown = true;
      posVisible = older.Visible;
      posX = older.X;
      posY = older.Y;
    }
    if (older.CursorShape) {
      shapeKnown = true;
      expectedShape = older.ShapeId;
    }
  }

  batch.CursorShape = visible && shapeId != 0 && (!shapeKnown || expectedShape != shapeId) &&
                      shapeLen > static_cast<int32_t>(KvmFlowMinPacket);
  if (batch.CursorShape) batch.ShapeId = shapeId;
  // A hidden cursor the client already expects hidden is not sent again, wherever it moved.
  batch.CursorPos = batch.CursorShape || !posKnown || posVisible != visible ||
                    (visible && (posX != x || posY != y));
  batch.Visible = visible;
  if (batch.CursorPos) {
    batch.X = x;
    batch.Y = y;
    flight.Visible = visible;
    flight.X = x;
    flight.Y = y;
  }
  flight.CursorPos = batch.CursorPos;
  flight.CursorShape = batch.CursorShape;
  flight.ShapeId = batch.ShapeId;

  if (taken == 0 && !batch.Reset && !batch.CursorPos) {
    FlightClear(flight);
    return false;
  }

  state.LastSeq = NextSerial(state.LastSeq);
  batch.Seq = state.LastSeq;
  flight.Seq = state.LastSeq;
  flight.SentAt = now;

  int64_t bytes = sum + KvmFlowBatchEndBytes;
  if (batch.Reset) bytes += KvmFlowSizeBytes;
  if (batch.CursorPos) bytes += KvmFlowCursorBytes;
  if (batch.CursorShape) bytes += shapeLen;
  batch.Bytes = static_cast<int32_t>(std::min<int64_t>(bytes, std::numeric_limits<int32_t>::max()));
  flight.Bytes = batch.Bytes;

  ++state.FlightCount;
  FlowUpdateOldest(state);
  return true;
}

bool FlowAck(TKvmFlowState& state, uint32_t seq, uint64_t now) {
  if (seq == 0) return false;
  int32_t hit = -1;
  for (int32_t f = 0; f < state.FlightCount; ++f) {
    if (state.Flights[f].Seq == seq) {
      hit = f;
      break;
    }
  }
  if (hit < 0) return false;

  const TKvmFlowFlight& acked = state.Flights[hit];
  state.LastAckBytes = acked.Bytes;
  state.LastAckRttMs =
      (now != 0 && now >= acked.SentAt) ? static_cast<int64_t>(now - acked.SentAt) : 0;

  for (int32_t f = 0; f <= hit; ++f) Confirm(state, state.Flights[f]);

  // The newer flights move to the front; swapping keeps every Versions buffer for reuse.
  const int32_t kept = state.FlightCount - (hit + 1);
  for (int32_t f = 0; f < kept; ++f) std::swap(state.Flights[f], state.Flights[hit + 1 + f]);
  for (int32_t f = kept; f < KvmFlowMaxFlights; ++f) FlightClear(state.Flights[f]);
  state.FlightCount = kept;
  FlowUpdateOldest(state);
  return true;
}

bool FlowRollback(TKvmFlowState& state, uint32_t seq, bool wasReset) {
  if (seq == 0 || state.FlightCount == 0) return false;
  TKvmFlowFlight& newest = state.Flights[state.FlightCount - 1];
  if (newest.Seq != seq) return false;
  FlightClear(newest);
  --state.FlightCount;
  FlowUpdateOldest(state);
  if (wasReset) FlowForceReset(state);
  return true;
}

bool FlowNack(TKvmFlowState& state, uint32_t seq) {
  if (seq == 0) return false;
  for (int32_t f = 0; f < state.FlightCount; ++f) {
    if (state.Flights[f].Seq == seq) {
      FlowClearFlights(state);
      FlowForceReset(state);
      return true;
    }
  }
  return false;
}

bool FlowAckTimedOut(const TKvmFlowState& state, uint64_t now) {
  if (state.FlightCount <= 0) return false;
  const uint64_t sentAt = state.Flights[0].SentAt;
  return now >= sentAt && now - sentAt > KvmFlowAckTimeoutMs;
}
