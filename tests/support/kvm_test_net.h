// Loopback helpers for tests that start a real listener, the same on every system
// (support/posix/ and support/windows/ hold the two halves, kvm_test_system.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

// A blocking TCP client connected to 127.0.0.1:port, whose receives give up after 5 s. It
// connects from 127.0.0.<from> (another address of the loopback network for from != 1).
class TKvmTestSocket {
 public:
  explicit TKvmTestSocket(uint16_t port, uint8_t from = 1);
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
  // How long one Receive waits (5 s unless set).
  void SetReceiveTimeout(int seconds);
  // True while the peer has neither closed nor reset the stream; never waits.
  bool StillOpen() const;
  // Connected to itself: a connection attempt to a port nobody listens on yet may be given
  // that very port as its own, and the two ends meet (TCP simultaneous open).
  bool SelfConnected() const;

 private:
  intptr_t socket_;
  bool connected_ = false;
  TKvmStreamEnd lastEnd_ = TKvmStreamEnd::Orderly;
};

// Connects `count` clients to 127.0.0.1:port while this process has no descriptor left, and
// returns how each connection ended for the client (waiting up to 10 s each). Empty where the
// system has no per-process descriptor limit to exhaust (Windows).
std::vector<TKvmStreamEnd> KvmConnectWithNoDescriptorsLeft(uint16_t port, int count);
