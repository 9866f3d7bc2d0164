// kvm_protocol: small protocol routines the server's parts share.
//
// - How every 32-bit serial, packet version and state epoch advances (0 means "none" and is
//   never produced).
// - The token bucket behind the connection rate and each client's quotas.
// - The constant-time comparison of authentication tokens.
// - The loopback test of the listen address and the log texts of the session states.
// - The builders of the 'D', 'I' and 'V' messages (layouts below; the others are in
//   kvm_wire):
//     'D' 7       1 capture flag u8 (1 works), 2 session state u8 (0..5), 3 epoch u32
//     'I' 8       1 serial u32 of the answered 'X', 5 status u8, 6 code points typed u16
//     'V' 10 + n  1 format u8 (always 1), 2 width u16, 4 height u16, 6 n u32, 10 H.264 payload
//
// Everything here except the bucket is pure and runs on any thread. A bucket belongs to its
// owner and is changed without locking: callers hold the server lock (or run before any
// other thread exists).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kvm_base.h"

inline constexpr size_t KvmStateMessageLength = 7;
inline constexpr size_t KvmTextInputReplyLength = 8;
inline constexpr size_t KvmVideoHeaderLength = 10;
// The smallest H.264 payload a 'V' carries (one start code and a NAL header byte).
inline constexpr uint32_t KvmMinVideoPayload = 5;
// Tokens compared by ConstantTimeEqual are at most this long.
inline constexpr size_t KvmMaxTokenLength = 256;
// A bucket counts at most this much idle time as refill, however long it was idle.
inline constexpr uint64_t KvmBucketMaxRefillMs = 60000;

// 4294967295 gives 1; any other value x gives x + 1. Never 0.
uint32_t NextSerial(uint32_t current);

// A rate limiter in thousandths of a token, integers only. All fields and all arithmetic on
// them are unsigned 64-bit.
struct TKvmTokenBucket {
  uint64_t Tokens = 0;      // available, in thousandths of a token
  uint64_t Capacity = 0;    // burst x 1000
  uint64_t RatePerSec = 0;  // tokens per second = thousandths per millisecond
  uint64_t LastTick = 0;    // millisecond tick of the last refill
};

// A full bucket of `burst` tokens refilled at `rate` tokens per second from tick `now`.
void BucketInit(TKvmTokenBucket& bucket, uint32_t burst, uint32_t rate, uint64_t now);
// Refills for the milliseconds since LastTick (none when the tick went backwards, at most
// KvmBucketMaxRefillMs, never beyond Capacity), sets LastTick to now, then takes `cost`
// tokens when they are there. A refused take keeps its refill. A cost of 0 always succeeds;
// a cost above the burst never does.
bool BucketTake(TKvmTokenBucket& bucket, uint32_t cost, uint64_t now);

// True when a and b are equal and not empty. False at once when either is longer than
// KvmMaxTokenLength; otherwise always KvmMaxTokenLength rounds, so the time taken does not
// tell where the strings differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// True for "127.0.0.1", "::1" or "[::1]", ignoring ASCII case and any leading or trailing
// characters of code 32 or below. "localhost" and the rest of 127/8 are not loopback here.
bool IsLoopbackHost(std::string_view host);

// The log text of a session state code; codes other than 1..5 give the unknown-state text.
const char* SessionStateText(uint8_t state);

// Write 2 or 4 bytes little-endian in place; nothing when the bytes do not all exist.
void PutU16LE(TKvmBytes& data, size_t offset, uint16_t value);
void PutU32LE(TKvmBytes& data, size_t offset, uint32_t value);

// The three values are copied unchanged.
TKvmBytes BuildStateMessage(uint8_t captureOk, uint8_t sessionState, uint32_t epoch);
TKvmBytes BuildTextInputReply(uint32_t serial, uint8_t status, uint16_t count);
// Empty unless width and height are each even and 2..32768, width x height is at most
// 67,108,864 (the frame limit) and the payload is KvmMinVideoPayload..KvmMaxPayload bytes.
TKvmBytes BuildVideoPacket(uint16_t width, uint16_t height, std::string_view payload);
