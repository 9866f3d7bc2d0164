// kvm_base: what every unit of the server shares.
//
// - The one exception hierarchy. Every error the system raises derives from `Exception`;
//   `ClassName()` is the name the worker loops print in their log lines ("Exception",
//   "ETurboJpeg", ...).
// - Byte strings and shared read-only packets. A packet, once built, is never copied again:
//   the encoder's published arrays and every batch that carries it hold the same bytes.
// - The monotonic millisecond tick and the event log on standard output.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// The largest encoded payload of one packet (a tile's JPEG or an H.264 access unit).
inline constexpr uint32_t KvmMaxPayload = 2097152;

// A byte string, as the wire format and the messages use it.
using TKvmBytes = std::string;

// A complete message shared read-only by everyone who sends it. Null means "none".
using TKvmPacket = std::shared_ptr<const TKvmBytes>;

inline TKvmPacket MakePacket(TKvmBytes bytes) {
  return std::make_shared<const TKvmBytes>(std::move(bytes));
}

// The general error class of the system. Derived classes override ClassName().
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
  virtual const char* ClassName() const noexcept { return "Exception"; }
};

// The class name to print for any caught exception: ours print their own, others print
// a neutral name.
const char* ExceptionClassName(const std::exception& e) noexcept;

// The path a UTF-8 file name names, on every system (a narrow path would be read in the
// system's code page on Windows).
std::filesystem::path KvmPath(const std::string& utf8);

// Appends the UTF-8 form of one code point (at most U+10FFFF; the caller rejects surrogates
// and larger values beforehand).
void AppendUtf8(std::string& out, uint32_t codePoint);

// Milliseconds of a monotonic clock since an arbitrary start; never goes backwards.
uint64_t KvmTickMs() noexcept;

// Logs one whole line on standard output. Safe from any thread and with any lock held: the
// line is queued and the log's own thread writes it (kvm_log.h), so a stalled output never
// stalls the caller; lines from different threads never interleave. While the output is
// stalled for long, later lines are lost and counted. The text must not contain tokens,
// passwords, typed text or clipboard text.
void KvmLog(std::string_view line);

// How long the process waits for its last lines, in all: ample for any output that takes
// bytes, and well within the 5 s the system gives a closing console or a session that ends.
inline constexpr uint32_t kKvmLastLinesWaitMs = 2000;

// Waits for the process's last lines to be on standard output, wherever the process may end
// after it (the main block before it answers a closing console, main, and by itself at
// exit); returns whether they are. Every call waits until one deadline, kKvmLastLinesWaitMs
// after the first call, so that the process ends that long after its stop whatever standard
// output does. Never with a lock held.
bool KvmLogFlushLast();

// KvmLogFlushLast for a process that ends abnormally (a terminate handler, a signal handler,
// an unhandled-exception filter), with the same deadline: takes no lock and allocates nothing
// (kvm_log.h). Async-signal-safe.
bool KvmLogFlushOnAbort() noexcept;

// Tests: while a sink is installed, KvmLog hands each whole line (without its line end) to it
// on the caller's thread instead of queueing it for standard output, one line at a time. An
// empty sink restores standard output. Install and remove it while no other thread logs.
using TKvmLogSink = std::function<void(std::string_view line)>;
void KvmSetLogSink(TKvmLogSink sink);

// What each slot video encoder publishes, one entry per tile slot, and the flow controller
// reads: the newest message that carries the tile (null = none yet) and its version
// (0 = none). The group map that goes with them is TKvmGroupMap (kvm_damage).
using TKvmJpegPackets = std::vector<TKvmPacket>;
using TKvmVersions = std::vector<uint32_t>;
