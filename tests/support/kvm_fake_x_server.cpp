#include "kvm_fake_x_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "kvm_wait.h"

namespace {

constexpr int kFirstDisplay = 600;
constexpr int kLastDisplay = 699;
constexpr int kIdleTimeoutMs = 10000;  // a client silent this long is dropped

// Core request opcodes the server answers.
constexpr uint8_t kGetProperty = 20;
constexpr uint8_t kGetInputFocus = 43;
constexpr uint8_t kCreateGC = 55;
constexpr uint8_t kFreeGC = 60;
constexpr uint8_t kQueryExtension = 98;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v));
  out.push_back(uint8_t(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, uint16_t(v));
  Put16(out, uint16_t(v >> 16));
}

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// The connection setup reply, little-endian: one 1024x768 screen whose root has one
// depth-24 TrueColor visual, one pixmap format (24 bits in 32).
std::vector<uint8_t> SetupReply() {
  std::vector<uint8_t> body;
  Put32(body, 1);            // release
  Put32(body, 0x00200000);   // resource id base
  Put32(body, 0x001fffff);   // resource id mask
  Put32(body, 0);            // motion buffer size
  Put16(body, 4);            // vendor length
  Put16(body, 0xffff);       // maximum request length
  body.push_back(1);         // screens
  body.push_back(1);         // pixmap formats
  body.push_back(0);         // image byte order: LSB first
  body.push_back(0);         // bitmap bit order: LSB first
  body.push_back(32);        // bitmap scanline unit
  body.push_back(32);        // bitmap scanline pad
  body.push_back(8);         // min keycode
  body.push_back(255);       // max keycode
  Put32(body, 0);            // pad
  for (char c : {'F', 'a', 'k', 'e'}) body.push_back(uint8_t(c));
  body.insert(body.end(), {24, 32, 32, 0, 0, 0, 0, 0});  // depth, bits per pixel, pad
  Put32(body, 0x100);        // root window
  Put32(body, 0x20);         // default colormap
  Put32(body, 0xffffff);     // white pixel
  Put32(body, 0);            // black pixel
  Put32(body, 0);            // current input mask
  Put16(body, 1024);         // width, height, millimetres
  Put16(body, 768);
  Put16(body, 270);
  Put16(body, 203);
  Put16(body, 1);            // min, max installed maps
  Put16(body, 1);
  Put32(body, 0x21);         // root visual
  body.insert(body.end(), {0, 0, 24, 1});  // backing store, save unders, depth, depths
  body.insert(body.end(), {24, 0});        // depth 24, pad
  Put16(body, 1);                          // visuals
  Put32(body, 0);                          // pad
  Put32(body, 0x21);                       // visual id
  body.insert(body.end(), {4, 8});         // TrueColor, bits per RGB
  Put16(body, 256);                        // colormap entries
  Put32(body, 0xff0000);
  Put32(body, 0x00ff00);
  Put32(body, 0x0000ff);
  Put32(body, 0);                          // pad

  std::vector<uint8_t> reply = {1, 0};     // success, no reason
  Put16(reply, 11);                        // protocol 11.0
  Put16(reply, 0);
  Put16(reply, uint16_t(body.size() / 4));
  reply.insert(reply.end(), body.begin(), body.end());
  return reply;
}

bool WriteAll(int fd, const std::vector<uint8_t>& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

TKvmFakeXServer::TKvmFakeXServer(int dropAtRequest) : dropAt_(dropAtRequest) {
  if (pipe(wake_) != 0) return;
  for (int n = kFirstDisplay; n <= kLastDisplay; ++n) {
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
    if (Exists(path) || Exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, path.data(), path.size());  // abstract: leading NUL
    const socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size());
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd, 4) == 0) {
      listener_ = fd;
      // Formatted, then moved in: g++ 12 at -O3 warns wrongly (-Wrestrict) about the copy
      // inside a string's insert or append here.
      char display[16];
      std::snprintf(display, sizeof display, ":%d", n);
      name_ = std::string(display);
      thread_ = std::thread([this] { Run(); });
      return;
    }
    close(fd);
  }
}

TKvmFakeXServer::~TKvmFakeXServer() {
  stopping_ = true;
  if (wake_[1] >= 0 && write(wake_[1], "s", 1) < 0) {
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : {listener_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

void TKvmFakeXServer::DropClient() {
  dropRequests_.fetch_add(1);
  if (write(wake_[1], "d", 1) < 0) return;
  if (!KvmWaitUntil([&] { return dropRequests_.load() == 0; }))
    ADD_FAILURE() << "the fake X server did not drop its client";
}

void TKvmFakeXServer::Run() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) {
      char drained[16];
      if (read(wake_[0], drained, sizeof drained) < 0) {
      }
      if (stopping_) return;
      dropRequests_ = 0;  // no client to drop
    }
    if (fds[0].revents & POLLIN) {
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      connections_.fetch_add(1);
      requests_ = 0;
      Serve(client);
      close(client);
      if (dropRequests_.load() > 0) {
        drops_.fetch_add(1);
        dropRequests_ = 0;
      }
      if (stopping_) return;
    }
  }
}

void TKvmFakeXServer::Serve(int client) {
  // Reads exactly `size` bytes; false when the client closed or went silent, or when a drop
  // or a stop was asked for.
  auto read_all = [&](uint8_t* out, size_t size) {
    while (size > 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      const int ready = poll(fds, 2, kIdleTimeoutMs);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      if (fds[1].revents) {
        char drained[16];
        if (read(wake_[0], drained, sizeof drained) < 0) {
        }
        if (stopping_ || dropRequests_.load() > 0) return false;
      }
      if (!fds[0].revents) continue;
      const ssize_t n = read(client, out, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      out += n;
      size -= size_t(n);
    }
    return true;
  };

  uint8_t prefix[12];
  if (!read_all(prefix, sizeof prefix)) return;
  if (prefix[0] != 'l') {  // only little-endian clients are understood
    drops_.fetch_add(1);
    return;
  }
  const size_t auth = ((Get16(prefix + 6) + 3u) & ~3u) + ((Get16(prefix + 8) + 3u) & ~3u);
  std::vector<uint8_t> skipped(auth);
  if (!read_all(skipped.data(), skipped.size())) return;
  if (dropAt_ == DropAtSetup || !WriteAll(client, SetupReply())) {
    drops_.fetch_add(1);
    return;
  }

  for (;;) {
    uint8_t head[4];
    if (!read_all(head, sizeof head)) return;
    const size_t length = size_t(Get16(head + 2)) * 4;
    std::vector<uint8_t> rest(length >= 4 ? length - 4 : 0);
    // A zero length is a big request, which this server never enabled.
    if (length < 4 || !read_all(rest.data(), rest.size())) {
      drops_.fetch_add(1);
      return;
    }
    const int number = requests_.fetch_add(1) + 1;
    if (number == dropAt_) {
      drops_.fetch_add(1);
      return;
    }
    std::vector<uint8_t> reply(32, 0);
    reply[0] = 1;  // a reply
    reply[2] = uint8_t(number);
    reply[3] = uint8_t(number >> 8);
    switch (head[0]) {
      case kQueryExtension:  // not present: byte 8 stays 0
      case kGetProperty:     // no such property: format 0, type None, no bytes
        break;
      case kGetInputFocus:
        reply[1] = 1;  // revert to PointerRoot
        reply[8] = 1;  // focus PointerRoot
        break;
      case kCreateGC:
      case kFreeGC:
        continue;  // no reply
      default:
        drops_.fetch_add(1);
        return;
    }
    if (!WriteAll(client, reply)) return;
  }
}
