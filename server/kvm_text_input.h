// kvm_text_input: the 'X' text-input message and its strict UTF-8 decoding.
//
// The viewer that owns control types any Unicode text with one 'X' message, integers
// little-endian:
//
//   offset 0 'X', 1 version u8 (1), 2 serial u32 (not 0), 6 text length u16 (= length - 8),
//   8 the text, UTF-8, 1..1024 bytes, decoding to 1..256 code points
//
// The server answers each 'X' that carries a serial with one 'I' reply (kvm_protocol's
// BuildTextInputReply): the serial, a TKvmTextInputStatus and the number of code points
// typed. Typing itself is TKvmServer::TypeUnicodeText (kvm_text_input.cpp): it lifts the
// viewer's held modifiers (KvmTextModifierKeys) while it types, so they cannot turn the
// characters into shortcuts, and stops after KvmTextTimeLimitMs.
//
// The parser and the decoder are pure and run on any thread, without a lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kvm_wire.h"

inline constexpr uint8_t KvmTextInputVersion = 1;
// Tag, version, serial and text length.
inline constexpr size_t KvmTextInputHeaderLength = 8;
// Text limits of one message: bytes of UTF-8 and the code points they decode to.
inline constexpr size_t KvmTextMaxBytes = 1024;
inline constexpr size_t KvmTextMaxCodePoints = 256;
inline constexpr size_t KvmTextMinMessage = KvmTextInputHeaderLength + 1;
inline constexpr size_t KvmTextMaxMessage = KvmTextInputHeaderLength + KvmTextMaxBytes;
// Typing stops when more than this many milliseconds passed since it began: it bounds how
// long one message keeps the server lock.
inline constexpr uint64_t KvmTextTimeLimitMs = 500;

// The modifier keys lifted while typing, as virtual keys, in the order they are lifted and
// pressed again: Shift, Ctrl, Alt, left and right Windows keys, then the left and right
// Shift, Ctrl and Alt keys.
inline constexpr std::array<uint8_t, 11> KvmTextModifierKeys = {
    0x10, 0x11, 0x12, 0x5B, 0x5C, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5};

// The status of an 'I' reply.
enum TKvmTextInputStatus : uint8_t {
  TextTyped = 0,        // every code point was typed; the count is all of them
  TextNotExecuted = 1,  // not owner, capture not ok, input not allowed, quota short or gone
  TextInterrupted = 2,  // stopped after at least one code point, or a modifier not restored
  TextNothingTyped = 3, // stopped before the first code point, or the message was invalid
  TextSerialConflict = 4,  // neither the next serial nor the last one with identical bytes
};

// Decodes the `count` bytes of `data` from `offset` as strict UTF-8 into `codePoints`
// (replaced). True for 1..KvmTextMaxBytes bytes that lie within `data` and decode, each as
// its shortest form, to 1..KvmTextMaxCodePoints printable code points: U+0020..U+007E,
// U+00A0..U+D7FF and U+E000..U+10FFFF. False, with `codePoints` empty, for anything else:
// a control character (tab, line feed and carriage return included, U+007F and
// U+0080..U+009F too), an overlong form, a surrogate, a value above U+10FFFF, a stray or
// missing continuation byte, a sequence cut short by the end, or too many code points.
bool DecodeUtf8CodePoints(std::string_view data, size_t offset, size_t count,
                          TKvmCodePoints& codePoints);

// True for a valid 'X' message, tested in this order: at least 2 bytes and the tag 'X';
// KvmTextMinMessage..KvmTextMaxMessage bytes; version 1; serial not 0; text length field
// equal to the message length minus the header; a text DecodeUtf8CodePoints accepts.
// `serial` is the serial as read once the first three tests passed, else 0 (so an invalid
// message that carries a serial can still be answered); `codePoints` is empty whenever the
// result is false.
bool ParseTextInputMessage(std::string_view message, uint32_t& serial,
                           TKvmCodePoints& codePoints);
