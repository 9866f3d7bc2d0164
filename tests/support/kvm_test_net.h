// Loopback helpers for tests that start a real listener.
#pragma once

#include <cstdint>

// A TCP port on 127.0.0.1 that was free a moment ago (bound to port 0, then released).
uint16_t KvmFreeLoopbackPort();

// True when a TCP connection to 127.0.0.1:port is accepted.
bool KvmLoopbackAccepts(uint16_t port);

// Holds a listening socket on 127.0.0.1:port while it lives (to make that port busy).
class TKvmPortHolder {
 public:
  explicit TKvmPortHolder(uint16_t port);
  ~TKvmPortHolder();
  TKvmPortHolder(const TKvmPortHolder&) = delete;
  TKvmPortHolder& operator=(const TKvmPortHolder&) = delete;
  bool Listening() const { return listening_; }

 private:
  int fd_ = -1;
  bool listening_ = false;
};

// Threads of this process now (from /proc/self/task).
int KvmThreadCount();
