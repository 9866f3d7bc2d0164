#include "kvm_test_net.h"
#include "kvm_test_system.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

uint16_t KvmFreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool KvmLoopbackAccepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = Loopback(port);
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TKvmPortHolder::TKvmPortHolder(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socket_ = fd;
  const sockaddr_in addr = Loopback(port);
  listening_ = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
               ::listen(fd, 4) == 0;
}

TKvmPortHolder::~TKvmPortHolder() { ::close(static_cast<int>(socket_)); }

TKvmTestSocket::TKvmTestSocket(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socket_ = fd;
  const sockaddr_in addr = Loopback(port);
  connected_ = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

TKvmTestSocket::~TKvmTestSocket() { ::close(static_cast<int>(socket_)); }

int64_t TKvmTestSocket::Send(const void* data, size_t size) {
  return ::send(static_cast<int>(socket_), data, size, MSG_NOSIGNAL);
}

int64_t TKvmTestSocket::Receive(void* out, size_t size) {
  const ssize_t n = ::recv(static_cast<int>(socket_), out, size, 0);
  if (n == 0) lastEnd_ = TKvmStreamEnd::Orderly;
  if (n < 0) lastEnd_ = errno == ECONNRESET ? TKvmStreamEnd::Reset : TKvmStreamEnd::Error;
  return n;
}

void TKvmTestSocket::ShutdownWrite() { ::shutdown(static_cast<int>(socket_), SHUT_WR); }

int KvmThreadCount() {
  int count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++count;
  }
  return count;
}

int KvmProcessId() { return static_cast<int>(::getpid()); }

void KvmSetEnv(const char* name, const char* value) { ::setenv(name, value, 1); }

void KvmUnsetEnv(const char* name) { ::unsetenv(name); }

bool KvmSendStopRequest() { return ::kill(::getpid(), SIGHUP) == 0; }

bool KvmRunsUnderWine() { return false; }
