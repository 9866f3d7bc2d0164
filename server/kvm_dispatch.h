// kvm_dispatch: everything a viewer sends.
//
// TKvmServer::HandleFrame (kvm_dispatch.cpp) sorts each incoming frame by opcode: a close
// frame removes the client, a text frame is an AUTH attempt (kvm_admission), a binary frame
// is a command. A command other than a clipboard request pays its quota first (so invalid
// frames cost quota too), is parsed by its first byte at its exact length, refreshes the
// viewer's activity and goes to its handler; an error a handler raises is answered "ERR
// INPUT" and the connection stays open. Nothing of a command's payload, and no token, is
// ever printed: the lines show lengths, the id, the first byte and the 'X' header fields.
//
// Commands, by first byte, and their exact lengths:
//   'A' 5 ack, 'N' 5 nack, 'R' 1 refresh, 'P' 1 keep-alive, 'G' 1 take control,
//   'L' 1 release control, 'Z' 1 release held inputs, 'J' 1 lock, 'Q' 1 secure attention,
//   'K' 4 key, 'M' 7 pointer, 'W' 3 wheel, 'Y' 4 or 5 shortcut, 'X' 9..1032 text,
//   'c' clipboard request (its own limits, kvm_clipboard_protocol).
//
// Threads: the transport calls HandleFrame on the connection's own thread, one frame at a
// time; it holds no lock itself and queues every reply with no lock held.
#pragma once

#include <cstdint>

#include "kvm_server.h"
#include "kvm_text_input.h"

// Longest text frame examined as an AUTH message.
inline constexpr uint32_t KvmMaxTextFrame = 272;
// Longest binary command other than a clipboard request: an 'X' with 1024 bytes of text.
inline constexpr uint32_t KvmMaxCommandFrame = 1032;
