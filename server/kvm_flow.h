// kvm_flow: flow control of one client's video batches.
//
// For one client and the encoder slot that serves it, the flow controller decides which
// tile packets the next batch carries, whether that batch resets the client, whether it
// carries the cursor, and it accounts every batch until the client acknowledges it.
//
// Why it works this way:
// - Versions, not frames. Every tile slot of an encoder slot carries the version of its
//   current packet. The client has confirmed a version once a batch that carried it is
//   acknowledged. A tile needs sending when its current version is neither confirmed nor
//   carried by a batch still unacknowledged, so a tile that changes several times before it
//   can go out costs one packet, and a slow client simply skips the intermediate versions.
// - A window of three unacknowledged batches ("flights"), acknowledged cumulatively. Three
//   keeps the link busy over one round trip without letting a stalled viewer pile up
//   seconds of stale video. A negative acknowledgement, a refresh request, a key frame or a
//   change of the slot's layout resets the client, and everything is sent again.
// - Bounded batches: at most 20 packets and a byte budget, chosen round-robin over the tile
//   slots, each batch starting where the previous one stopped, so every part of the screen
//   gets its turn even when one corner keeps changing.
//
// Inputs: the three arrays a slot video encoder publishes (TKvmVideo: TilePackets,
// Versions, Groups), one entry per tile slot. Groups[i] is the tile slot whose packet
// carries tile i; a tile slot s with Groups[s] == s is an owner, and only owners' packets
// are sent. Times are ticks of the monotonic millisecond counter, passed in by the caller.
//
// Threading: none inside. Every routine is called with the server lock held, so one
// client's state is changed by one thread at a time. No routine throws or does I/O.
// Cost: FlowPrepareBatch is linear in the tile-slot count and, once the state's arrays
// have grown to that count, allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "kvm_base.h"
#include "kvm_damage.h"

// Unacknowledged batches per client.
inline constexpr int32_t KvmFlowMaxFlights = 3;
// Tile packets per batch: bounds the work of one batch for the viewer's decoder.
inline constexpr int32_t KvmFlowMaxPackets = 20;
// Upper clamp of the byte budget (the lower clamp is 1).
inline constexpr int32_t KvmFlowMaxBatchBytes = 3145728;
// Smallest packet taken: a 'T' header of 9 bytes and a JPEG of at least 4.
inline constexpr uint32_t KvmFlowMinPacket = 13;
// Largest packet taken: the payload bound plus the 10-byte 'V' header.
inline constexpr uint32_t KvmFlowMaxPacket = KvmMaxPayload + 10;
// Refresh requests closer than this to the last accepted one are ignored.
inline constexpr uint64_t KvmFlowRefreshMs = 2000;
// The oldest flight is overdue when strictly older than this.
inline constexpr uint64_t KvmFlowAckTimeoutMs = 20000;

// Accounted sizes of the messages a batch adds around its packets ('H' counts its own
// length; the 'D' state message the caller puts first is not counted).
inline constexpr int32_t KvmFlowBatchEndBytes = 5;  // 'B'
inline constexpr int32_t KvmFlowSizeBytes = 5;      // 'S'
inline constexpr int32_t KvmFlowCursorBytes = 6;    // 'C'

// The decision for one batch, filled by FlowPrepareBatch. The caller sends, in this order:
// 'D', 'S' when Reset, Packets in order, 'H' when CursorShape, 'C' when CursorPos, 'B' with
// Seq. A batch reused from call to call keeps its arrays' capacity.
struct TKvmFlowBatch {
  uint32_t Seq = 0;         // batch serial, never 0 once prepared
  int32_t Bytes = 0;        // accounted size of the batch
  bool Reset = false;       // the client drops what it holds; 'S' precedes the packets
  bool CursorPos = false;   // the batch carries a 'C' cursor message
  bool CursorShape = false; // the batch carries the 'H' cursor shape message
  bool Visible = false;     // cursor visibility for 'C'
  uint16_t X = 0;           // normalized cursor position for 'C'; set only when CursorPos
  uint16_t Y = 0;
  uint32_t ShapeId = 0;     // hash of the shape carried; 0 unless CursorShape
  std::vector<int32_t> Slots;  // owner tile slots carried, in send order; 0 to 20
  // The packets of Slots, in the same order: the very packets whose versions the flight
  // recorded, shared with the encoder's arrays (never copied).
  TKvmJpegPackets Packets;
};

// One unacknowledged batch.
struct TKvmFlowFlight {
  uint32_t Seq = 0;
  uint64_t SentAt = 0;   // tick passed to FlowPrepareBatch
  int32_t Bytes = 0;     // accounted size, as in the batch
  // Per tile slot: the version the batch carried for that tile, 0 = not carried.
  TKvmVersions Versions;
  bool CursorPos = false;    // carried 'C'; Visible, X, Y hold what it said
  bool CursorShape = false;  // carried 'H'; ShapeId holds the shape's hash
  bool Visible = false;
  uint16_t X = 0;
  uint16_t Y = 0;
  uint32_t ShapeId = 0;
};

// One client's flow-control state; lives in the client record, guarded by the server lock.
struct TKvmFlowState {
  bool NeedReset = false;    // the next batch must be a reset batch
  bool HasInFlight = false;  // summary: FlightCount > 0
  int32_t NextSlot = 0;      // tile slot where the next round-robin scan starts
  uint32_t LastSeq = 0;      // serial of the last prepared batch; 0 before the first
  uint32_t OldestSeq = 0;    // summary: serial of the oldest flight, 0 when none
  uint64_t OldestSentAt = 0; // summary: send tick of the oldest flight, 0 when none
  uint64_t LastResyncAt = 0; // tick of the last accepted refresh request, 0 = never
  int32_t FlightCount = 0;   // unacknowledged batches, 0 to 3
  // The unacknowledged batches, oldest first; entries from FlightCount on are cleared.
  std::array<TKvmFlowFlight, KvmFlowMaxFlights> Flights;
  int64_t LastAckRttMs = 0;  // latency of the last accepted acknowledgement
  int32_t LastAckBytes = 0;  // accounted size of the batch last acknowledged
  // Per tile slot: the version the client confirmed, 0 = none. Its length is the
  // tile-slot count of the last reset.
  TKvmVersions Acked;
  TKvmVersions OldestVersions;  // summary: copy of the oldest flight's Versions
  // Per tile slot, work area of FlowPrepareBatch: bit 0 = this owner has a tile to send,
  // bit 1 = taken into this batch.
  std::vector<uint8_t> Flags;
  // The cursor and shape the client has confirmed.
  bool CursorKnown = false;
  bool CursorVisible = false;
  uint16_t CursorX = 0;
  uint16_t CursorY = 0;
  bool ShapeKnown = false;
  uint32_t ShapeId = 0;
  // Summary: the oldest flight's cursor message (cleared when none).
  bool OldestCursorPos = false;
  bool OldestCursorVisible = false;
  uint16_t OldestCursorX = 0;
  uint16_t OldestCursorY = 0;
};

// Every field 0 or false; Versions emptied (its capacity is kept for reuse).
void FlightClear(TKvmFlowFlight& flight);
// Refreshes the summary fields from the oldest flight (or clears them when none).
void FlowUpdateOldest(TKvmFlowState& state);
// Drops every flight.
void FlowClearFlights(TKvmFlowState& state);
// The next batch resets the client: NeedReset, NextSlot 0, cursor and shape unknown,
// Acked emptied. The flights stay.
void FlowForceReset(TKvmFlowState& state);
// A new client: serials, refresh time and acknowledgement figures at 0, no flights, a
// reset pending. The first batch is then a reset batch with serial 1.
void FlowInit(TKvmFlowState& state);
// A key frame: the next batch after the outstanding flights drain is a reset batch.
void FlowRequestKeyframe(TKvmFlowState& state);
// A client's refresh request at tick `now`. Ignored (false) within KvmFlowRefreshMs of the
// last accepted one. Accepted: the reset happens at once when nothing is in flight, else
// once the flights drain.
bool FlowRequestRefresh(TKvmFlowState& state, uint64_t now);
// True when another batch may be prepared: fewer than three flights and no reset waiting
// for flights to drain.
bool FlowCanQueue(const TKvmFlowState& state);
// True when `version` is not 0 and some outstanding flight carried it at `tileSlot`.
bool FlowVersionInFlight(const TKvmFlowState& state, int32_t tileSlot, uint32_t version);

// Decides and records the next batch. `packets`, `versions` and `groups` are the slot's
// published arrays; (visible, x, y) the cursor; shapeId the hash of the shape whose 'H'
// message the caller built (0 when that message is empty) and shapeLen its length; now the
// tick; maxBytes the byte budget (clamped to 1..KvmFlowMaxBatchBytes; the first packet is
// always taken whatever its size).
// True: `batch` holds the decision and a flight was recorded under a new serial. False
// (nothing recorded, no serial used): empty or mismatched arrays, a full window, a reset
// waiting for flights to drain, or nothing to send. A refusal may still set NeedReset (the
// tile-slot count changed), refill Flags and move an out-of-range NextSlot to 0.
bool FlowPrepareBatch(TKvmFlowState& state, const TKvmJpegPackets& packets,
                      const TKvmVersions& versions, const TKvmGroupMap& groups, bool visible,
                      uint16_t x, uint16_t y, uint32_t shapeId, int32_t shapeLen,
                      uint64_t now, TKvmFlowBatch& batch, int32_t maxBytes);

// Cumulative acknowledgement of `seq` at tick `now`: that flight and every older one are
// confirmed and retired; LastAckRttMs and LastAckBytes describe the acknowledged batch.
// False, changing nothing, for 0 or a serial not outstanding (repeated, late or foreign).
bool FlowAck(TKvmFlowState& state, uint32_t seq, uint64_t now);
// Undoes the newest flight when `seq` is its serial (the caller could not queue it); with
// wasReset the next batch resets the client again. The serial is not reused. False
// otherwise.
bool FlowRollback(TKvmFlowState& state, uint32_t seq, bool wasReset);
// Negative acknowledgement of an outstanding `seq`: every flight is dropped and the next
// batch resets the client. False, changing nothing, for a serial not outstanding.
bool FlowNack(TKvmFlowState& state, uint32_t seq);
// True when the oldest flight is strictly older than KvmFlowAckTimeoutMs at `now`.
bool FlowAckTimedOut(const TKvmFlowState& state, uint64_t now);
