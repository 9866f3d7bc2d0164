// kvm_log: the event log's writer thread, so that logging a line never waits on the output.
//
// KvmLog (kvm_base.h) is called with the server lock, a session's lock or a client's lock
// held. Standard output can stop taking bytes for as long as someone likes: a console in which
// a click started a selection (QuickEdit on Windows; the console may sit on the very desktop
// being shared), a terminal paused with Ctrl+S, a pipe nobody reads. A caller that wrote its
// own line would stop there, and capture, encoding and input with it. So a line is only
// appended to a bounded queue, under a lock held for nothing else, and one thread of the
// logger's own writes the queue out.
//
// While the output is stalled the queue fills up to its bound; the lines beyond it are
// counted, not kept, and once the output takes bytes again one line, where the lost lines
// would have been, says how many there were:
//   "[log] Lines lost while standard output was blocked: N"
// Lines are written in the order they were posted; the output always receives whole lines.
//
// Lock order: the logger's lock is the innermost lock of the system; nothing is called under it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// The line end standard output gets: the system's own, as its text-mode C library wrote it.
#ifdef _WIN32
inline constexpr std::string_view kKvmLineEnd = "\r\n";
#else
inline constexpr std::string_view kKvmLineEnd = "\n";
#endif

// Writes `text` (whole lines) to the process's standard output, all of it unless the output
// fails or is closed, in which case the rest is dropped. Blocks while the output takes nothing.
// One file per system (posix/, windows/); never through the C library's stdout, whose lock a
// stalled write would hold while the process ends.
void KvmWriteStandardOutput(std::string_view text);

class TKvmLogger {
 public:
  // Writes whole lines, each followed by its line end. Called on the logger's thread only.
  using TWrite = std::function<void(std::string_view text)>;

  // The queue's bound: at most `maxLines` lines and `maxBytes` bytes of text wait at once.
  TKvmLogger(TWrite write, size_t maxLines, size_t maxBytes,
             std::string_view lineEnd = kKvmLineEnd);
  // Writes what is queued, then stops the thread. Waits for a write in progress, however long:
  // the process-wide logger is therefore never destroyed.
  ~TKvmLogger();
  TKvmLogger(const TKvmLogger&) = delete;
  TKvmLogger& operator=(const TKvmLogger&) = delete;

  // Queues `line` (without its line end), or counts it as lost when the queue is full. Never
  // waits on the output. Any thread.
  void Post(std::string_view line);

  // Waits until every line posted before the call has been written (or counted and reported
  // as lost), at most `wait`; returns whether it was. Any thread but the logger's.
  bool Flush(std::chrono::milliseconds wait);

  // The text of the line that reports `lost` lines.
  static std::string LostLinesText(uint64_t lost);

 private:
  void Run();

  // Constant after construction.
  const TWrite write_;
  const size_t maxLines_;
  const size_t maxBytes_;
  const std::string lineEnd_;

  std::mutex mu_;
  std::condition_variable posted_;   // a line was queued or lost, or the logger stops
  std::condition_variable written_;  // writtenUpTo_ moved
  // Guarded by mu_.
  std::vector<std::string> queue_;
  size_t queuedBytes_ = 0;
  uint64_t lost_ = 0;         // lost since the last report
  uint64_t postedUpTo_ = 0;   // lines posted so far, queued or lost
  uint64_t writtenUpTo_ = 0;  // of those, the ones written or reported
  bool stopping_ = false;

  std::thread thread_;  // last: starts once everything above exists
};
