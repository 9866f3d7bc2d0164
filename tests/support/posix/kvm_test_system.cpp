#include "kvm_test_net.h"
#include "kvm_test_system.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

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

TKvmTestSocket::TKvmTestSocket(uint16_t port, uint8_t from) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  socket_ = fd;
  sockaddr_in local = Loopback(0);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + from);
  const sockaddr_in addr = Loopback(port);
  connected_ = (from == 1 || ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) &&
               ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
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

void TKvmTestSocket::SetReceiveTimeout(int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(static_cast<int>(socket_), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

bool TKvmTestSocket::StillOpen() const {
  char c;
  const ssize_t n = ::recv(static_cast<int>(socket_), &c, 1, MSG_DONTWAIT | MSG_PEEK);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

bool TKvmTestSocket::SelfConnected() const {
  sockaddr_in local{}, peer{};
  socklen_t localLength = sizeof local, peerLength = sizeof peer;
  const int fd = static_cast<int>(socket_);
  return connected_ && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
         ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
         local.sin_port == peer.sin_port && local.sin_addr.s_addr == peer.sin_addr.s_addr;
}

std::vector<TKvmStreamEnd> KvmConnectWithNoDescriptorsLeft(uint16_t port, int count) {
  std::vector<int> clients;
  for (int i = 0; i < count; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit saved{};
  ::getrlimit(RLIMIT_NOFILE, &saved);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
  ::setrlimit(RLIMIT_NOFILE, &low);
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);

  const sockaddr_in addr = Loopback(port);
  std::vector<TKvmStreamEnd> ends;
  for (int fd : clients) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      ends.push_back(TKvmStreamEnd::Error);
      continue;
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    const ssize_t n = ::recv(fd, &c, 1, 0);
    ends.push_back(n == 0                        ? TKvmStreamEnd::Orderly
                   : n < 0 && errno == ECONNRESET ? TKvmStreamEnd::Reset
                                                  : TKvmStreamEnd::Error);
  }
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  for (int fd : clients) ::close(fd);
  return ends;
}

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

void KvmPrintThreadStacks() {
  // The debugger is a child of this process's child: allowed to attach whatever the system's
  // ptrace policy (Yama) says about processes that are not descendants.
  ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const std::string command = "command -v gdb >/dev/null && timeout 60 gdb -nx -batch -p " +
                              std::to_string(::getpid()) +
                              " -ex 'thread apply all bt' </dev/null 1>&2 2>/dev/null";
  (void)std::system(command.c_str());
}
