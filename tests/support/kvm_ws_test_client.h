// Just enough of a WebSocket client to drive a server in tests: the upgrade, masked frames
// out, unmasked frames in, over a blocking socket with a 5 s receive limit.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

class TKvmWsTestClient {
 public:
  explicit TKvmWsTestClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~TKvmWsTestClient() { ::close(fd_); }

  bool connected() const { return connected_; }
  // How long one read waits for the server (5 s unless set).
  void SetReadTimeout(int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Connected to itself: a connection attempt to a port nobody listens on yet may be given
  // that very port as its own, and the two ends meet (TCP simultaneous open).
  bool SelfConnected() const {
    sockaddr_in local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    return connected_ &&
           ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
           ::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
           local.sin_port == peer.sin_port && local.sin_addr.s_addr == peer.sin_addr.s_addr;
  }
  int fd() const { return fd_; }
  // True while the server has neither closed nor reset the connection (nothing waits).
  bool StillOpen() const {
    char c;
    const ssize_t n = ::recv(fd_, &c, 1, MSG_DONTWAIT | MSG_PEEK);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  // Sends the upgrade request; returns the response head.
  std::string Upgrade(const std::string& path) {
    Send("GET /" + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Protocol: vimbrix9\r\n\r\n");
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) head += c;
    return head;
  }

  void SendFrame(uint8_t opcode, const std::string& payload) { Send(Frame(opcode, payload)); }

  // Reads one frame; false on end of stream, error or time-out.
  bool ReadFrame(uint8_t& opcode, std::string& payload) {
    uint8_t h[2];
    if (!Read(h, 2)) return false;
    opcode = h[0] & 0x0f;
    uint64_t len = h[1] & 0x7f;
    if (len == 126) {
      uint8_t e[2];
      if (!Read(e, 2)) return false;
      len = (uint64_t{e[0]} << 8) | e[1];
    } else if (len == 127) {
      uint8_t e[8];
      if (!Read(e, 8)) return false;
      len = 0;
      for (uint8_t b : e) len = (len << 8) | b;
    }
    payload.resize(len);
    return len == 0 || Read(payload.data(), len);
  }

  // Reads until the server ends the connection; the errno of the end (0 = orderly FIN).
  int ReadToEnd() {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return 0;
      if (n < 0) return errno;
    }
  }

  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  void Send(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Sends all of `bytes`; false once the server has ended the connection.
  bool TrySend(const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // One masked frame as bytes, to be sent with others in one segment.
  static std::string Frame(uint8_t opcode, const std::string& payload) {
    std::string f(1, static_cast<char>(0x80 | opcode));
    const uint8_t mask[4] = {1, 2, 3, 4};
    if (payload.size() < 126) {
      f += static_cast<char>(0x80 | payload.size());
    } else {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>(payload.size() >> 8);
      f += static_cast<char>(payload.size() & 0xff);
    }
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return f;
  }

 private:
  bool Read(void* out, size_t n) {
    char* p = static_cast<char*>(out);
    while (n > 0) {
      const ssize_t got = ::recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
};
