// The pieces of the end-to-end benchmarks (bench_e2e.cpp): a screen that keeps changing, a
// viewer that acknowledges every batch at once, the raw capture rate of a display, and the
// real program run as a child process.
//
// Everything talks to a real X server by its name (an Xvfb the benchmark started) on
// connections of its own, never on the x11 platform's per-thread connections, and to the
// server over loopback only.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Keeps the whole screen of `display` changing: a desktop-like picture (gradients, lines of
// glyph-like marks, a few window frames) wider than the screen is kept in a pixmap on the X
// server, and a thread copies a different horizontal slice of it over the root window
// `hz` times a second, so every tile differs from one copy to the next and the X server
// does the copying (no image crosses the connection per frame).
// An area of the screen; a width of 0 stands for the whole screen.
struct TE2eArea {
  int32_t X = 0, Y = 0, Width = 0, Height = 0;
};

class TE2ePainter {
 public:
  // `area`: only that part of the screen changes (the same slices, cut to it).
  TE2ePainter(const std::string& display, int32_t hz, TE2eArea area = {});
  ~TE2ePainter();  // stops and joins the thread, frees the pixmap
  TE2ePainter(const TE2ePainter&) = delete;
  TE2ePainter& operator=(const TE2ePainter&) = delete;

  bool Running() const { return thread_.joinable(); }
  uint64_t Paints() const { return paints_.load(std::memory_order_relaxed); }

 private:
  void Run();

  void* display_ = nullptr;  // Display*, used by the thread only once it started
  unsigned long pixmap_ = 0;
  int32_t width_ = 0;
  int32_t height_ = 0;
  TE2eArea area_;
  int32_t periodUs_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> paints_{0};
  std::thread thread_;
};

// Full-screen XShmGetImage reads of `display` per second over `seconds`, on a connection of
// its own: the rate no capture path can beat. 0 when the display or MIT-SHM is unusable.
double E2eRawCaptureRate(const std::string& display, double seconds);

// A WebSocket viewer on ws://127.0.0.1:<port>/kvm (subprotocol "vimbrix9") that sends
// "AUTH <token> jpeg" and then, on its own thread, reads every message and answers each
// 'B' with its 'A' at once, counting what arrives.
class TE2eViewer {
 public:
  TE2eViewer(uint16_t port, const std::string& token);
  ~TE2eViewer();  // Stop()
  TE2eViewer(const TE2eViewer&) = delete;
  TE2eViewer& operator=(const TE2eViewer&) = delete;

  // Shuts the socket down and joins the thread. Idempotent.
  void Stop();

  // Counters since the connection, updated as messages arrive. Any thread.
  uint64_t Batches() const { return batches_.load(std::memory_order_relaxed); }
  uint64_t TilePixels() const { return tilePixels_.load(std::memory_order_relaxed); }
  uint64_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }
  bool Failed() const { return failed_.load(); }
  // Why the viewer stopped early; "" when it ran until Stop(). Read after Stop().
  const std::string& Error() const { return error_; }

 private:
  void Run(uint16_t port, std::string token);

  std::mutex fdLock_;         // guards fd_ and stopping_
  int fd_ = -1;               // the open socket, for Stop() to shut down; -1 when none
  bool stopping_ = false;
  std::atomic<uint64_t> batches_{0};
  std::atomic<uint64_t> tilePixels_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<bool> failed_{false};
  std::string error_;  // written by the thread before it ends
  std::thread thread_;
};

// Waits until every viewer has received at least `batches` batches; false (at once when
// one failed) after `timeoutMs`.
bool E2eWaitForBatches(const std::vector<TE2eViewer*>& viewers, uint64_t batches,
                       int32_t timeoutMs);

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t E2eFreePort();

// What the kernel has counted for a process so far (/proc/<pid>/stat).
struct TE2eUsage {
  double CpuSeconds = 0;     // user + system time (time on a processor, to the nanosecond)
  uint64_t MinorFaults = 0;  // page faults served without I/O (fresh or shared pages)
};

// The usage of any process of this user, `pid`; zero when it cannot be read. The processor
// time is the sum over its live threads (their schedstat, in nanoseconds), so it leaves out
// threads that already ended: measure programs whose threads live as long as they do.
TE2eUsage E2eProcessUsage(pid_t pid);

// The real program, build/app/vimbrix-server beside this benchmark's build/bench/ (or the
// file VIMBRIX_BENCH_PROGRAM names, to measure another build in the same rig), run with
// `args` and `env` added to the environment, its output discarded; killed (SIGTERM, then
// SIGKILL after 5 s) and reaped on destruction.
class TE2eProgram {
 public:
  TE2eProgram(const std::vector<std::string>& args, const std::vector<std::string>& env);
  ~TE2eProgram();
  TE2eProgram(const TE2eProgram&) = delete;
  TE2eProgram& operator=(const TE2eProgram&) = delete;

  // The program's path, whether or not it exists.
  static std::string Path();
  pid_t Pid() const { return pid_; }
  // True once something accepts TCP connections on 127.0.0.1:port, false when the program
  // ended or `timeoutMs` passed first.
  bool WaitListening(uint16_t port, int32_t timeoutMs);
  // Its resident memory in bytes (VmRSS), 0 when it cannot be read.
  uint64_t ResidentBytes() const;
  // Its processor time and page faults so far (E2eProcessUsage); zero once it ended.
  TE2eUsage Usage() const;

 private:
  pid_t pid_ = -1;
};
