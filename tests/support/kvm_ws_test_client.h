// Just enough of a WebSocket client to drive a server in tests: the upgrade, masked frames
// out, unmasked frames in, over a blocking socket with a 5 s receive limit.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kvm_test_net.h"

class TKvmWsTestClient {
 public:
  // Connects from 127.0.0.<from>.
  explicit TKvmWsTestClient(uint16_t port, uint8_t from = 1) : socket_(port, from) {}

  bool connected() const { return socket_.Connected(); }
  // How long one read waits for the server (5 s unless set).
  void SetReadTimeout(int seconds) { socket_.SetReceiveTimeout(seconds); }
  bool SelfConnected() const { return socket_.SelfConnected(); }
  // True while the server has neither closed nor reset the connection (nothing waits).
  bool StillOpen() const { return socket_.StillOpen(); }

  // Sends the upgrade request; returns the response head.
  std::string Upgrade(const std::string& path) {
    Send("GET /" + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
         "Sec-WebSocket-Protocol: vimbrix9\r\n\r\n");
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && socket_.Receive(&c, 1) == 1) head += c;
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

  // Reads until the server ends the connection; how it ended.
  TKvmStreamEnd ReadToEnd() {
    char buf[65536];
    while (socket_.Receive(buf, sizeof buf) > 0) {
    }
    return socket_.LastEnd();
  }

  void ShutdownWrite() { socket_.ShutdownWrite(); }

  void Send(const std::string& bytes) {
    ASSERT_EQ(socket_.Send(bytes.data(), bytes.size()), static_cast<int64_t>(bytes.size()));
  }
  // Sends all of `bytes`; false once the server has ended the connection.
  bool TrySend(const std::string& bytes) {
    for (size_t done = 0; done < bytes.size();) {
      const int64_t n = socket_.Send(bytes.data() + done, bytes.size() - done);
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
      const int64_t got = socket_.Receive(p, n);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  TKvmTestSocket socket_;
};
