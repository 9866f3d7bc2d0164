// Loopback helpers for tests that start a real listener, the same on every system
// (support/posix/ and support/windows/ hold the two halves, kvm_test_system.cpp).
#pragma once

#include <cstddef>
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
  intptr_t socket_;
  bool listening_ = false;
};

// How a stream ended for the reading side.
enum class TKvmStreamEnd { Orderly, Reset, Error };

// A blocking TCP client connected to 127.0.0.1:port, whose receives give up after 5 s.
class TKvmTestSocket {
 public:
  explicit TKvmTestSocket(uint16_t port);
  ~TKvmTestSocket();
  TKvmTestSocket(const TKvmTestSocket&) = delete;
  TKvmTestSocket& operator=(const TKvmTestSocket&) = delete;

  bool Connected() const { return connected_; }
  // Bytes sent, or -1.
  int64_t Send(const void* data, size_t size);
  // Bytes received (> 0), 0 at the end of the stream, -1 on an error or the time-out
  // (LastEnd() tells which).
  int64_t Receive(void* out, size_t size);
  // Why the last Receive returned 0 or -1.
  TKvmStreamEnd LastEnd() const { return lastEnd_; }
  void ShutdownWrite();

 private:
  intptr_t socket_;
  bool connected_ = false;
  TKvmStreamEnd lastEnd_ = TKvmStreamEnd::Orderly;
};
