// kvm_xvfb: a private X server (Xvfb) for the tests of the x11 platform services.
//
// The server is started on the first free display from :90 up (no TCP, no reset when its
// last client leaves), DISPLAY is pointed at it once it accepts connections, and it is
// killed (DISPLAY restored) when the object is destroyed. A test skips only when the Xvfb
// binary is missing:
//
//   TKvmXvfb& xvfb = TKvmXvfb::Shared();
//   if (xvfb.Missing()) GTEST_SKIP() << "Xvfb is not installed";
//   ASSERT_TRUE(xvfb.Running());
//
// Set DISPLAY (Shared() or a constructor) before any thread calls KvmX11Display(): a
// thread's connection is opened once, on first use. Not thread-safe: construct and destroy
// from the test's main thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class TKvmXvfb {
 public:
  // Starts Xvfb with one screen of width x height x depth. Check Missing()/Running().
  explicit TKvmXvfb(int width = 1920, int height = 1080, int depth = 24);
  ~TKvmXvfb();
  TKvmXvfb(const TKvmXvfb&) = delete;
  TKvmXvfb& operator=(const TKvmXvfb&) = delete;

  // One 1920x1080x24 server for the whole test process, started on first call and stopped
  // at exit.
  static TKvmXvfb& Shared();

  bool Missing() const { return missing_; }          // no Xvfb binary on PATH
  bool Running() const { return pid_ > 0; }          // started and accepting connections
  const std::string& Name() const { return name_; }  // ":90", or empty when not running
  int Number() const { return number_; }             // 90, or -1

  // Stops the server now (the destructor does the same); DISPLAY gets its old value back.
  void Stop();

 private:
  bool missing_ = false;
  pid_t pid_ = -1;
  int number_ = -1;
  std::string name_;
  bool hadDisplay_ = false;
  std::string oldDisplay_;
};

// True when an executable of that name is on PATH.
bool KvmOnPath(const std::string& program);

// Runs a program (searched on PATH) with DISPLAY as it is now, its output discarded, and
// waits for it. Returns its exit status, or -1 when it could not be run or was killed.
int KvmRunProgram(const std::vector<std::string>& args);
