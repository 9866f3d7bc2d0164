#include "kvm_test_net.h"
#include "kvm_test_system.h"

#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "kvm_console_windows.h"

namespace {

// Winsock is started once for the whole test program.
struct TWinsock {
  TWinsock() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
} const g_winsock;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

SOCKET Tcp() { return ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP); }
SOCKET Native(intptr_t s) { return static_cast<SOCKET>(s); }

}  // namespace

uint16_t KvmFreeLoopbackPort() {
  const SOCKET s = Tcp();
  sockaddr_in addr = Loopback(0);
  int len = sizeof addr;
  uint16_t port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::closesocket(s);
  return port;
}

bool KvmLoopbackAccepts(uint16_t port) {
  const SOCKET s = Tcp();
  const sockaddr_in addr = Loopback(port);
  const bool ok = ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  ::closesocket(s);
  return ok;
}

TKvmPortHolder::TKvmPortHolder(uint16_t port) {
  const SOCKET s = Tcp();
  socket_ = static_cast<intptr_t>(s);
  // Exclusive, as the server's own listener is: nothing else may bind the port meanwhile.
  const BOOL on = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on), sizeof on);
  const sockaddr_in addr = Loopback(port);
  listening_ = ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
               ::listen(s, 4) == 0;
}

TKvmPortHolder::~TKvmPortHolder() { ::closesocket(Native(socket_)); }

TKvmTestSocket::TKvmTestSocket(uint16_t port, uint8_t from) {
  const SOCKET s = Tcp();
  socket_ = static_cast<intptr_t>(s);
  sockaddr_in local = Loopback(0);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + from);
  const sockaddr_in addr = Loopback(port);
  connected_ = (from == 1 || ::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) &&
               ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  const DWORD timeoutMs = 5000;
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs),
               sizeof timeoutMs);
}

TKvmTestSocket::~TKvmTestSocket() { ::closesocket(Native(socket_)); }

int64_t TKvmTestSocket::Send(const void* data, size_t size) {
  return ::send(Native(socket_), static_cast<const char*>(data), static_cast<int>(size), 0);
}

int64_t TKvmTestSocket::Receive(void* out, size_t size) {
  const int n = ::recv(Native(socket_), static_cast<char*>(out), static_cast<int>(size), 0);
  if (n == 0) lastEnd_ = TKvmStreamEnd::Orderly;
  if (n < 0) {
    lastEnd_ = WSAGetLastError() == WSAECONNRESET ? TKvmStreamEnd::Reset : TKvmStreamEnd::Error;
  }
  return n;
}

void TKvmTestSocket::ShutdownWrite() { ::shutdown(Native(socket_), SD_SEND); }

void TKvmTestSocket::SetReceiveTimeout(int seconds) {
  const DWORD timeoutMs = static_cast<DWORD>(seconds) * 1000;
  ::setsockopt(Native(socket_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs),
               sizeof timeoutMs);
}

bool TKvmTestSocket::StillOpen() const {
  const SOCKET s = Native(socket_);
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(s, &readable);
  timeval none{0, 0};
  if (::select(0, &readable, nullptr, nullptr, &none) == 0) return true;  // nothing to read yet
  char c;
  return ::recv(s, &c, 1, MSG_PEEK) > 0;
}

bool TKvmTestSocket::SelfConnected() const {
  sockaddr_in local{}, peer{};
  int localLength = sizeof local, peerLength = sizeof peer;
  const SOCKET s = Native(socket_);
  return connected_ && ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 &&
         ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
         local.sin_port == peer.sin_port && local.sin_addr.s_addr == peer.sin_addr.s_addr;
}

std::vector<TKvmStreamEnd> KvmConnectWithNoDescriptorsLeft(uint16_t, int) { return {}; }

int KvmThreadCount() {
  const DWORD self = GetCurrentProcessId();
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  int count = 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

int KvmProcessId() { return static_cast<int>(GetCurrentProcessId()); }

// The C runtime keeps its own copy of the environment, which std::getenv reads; _putenv_s
// updates both it and the process's. An empty value removes the variable there.
void KvmSetEnv(const char* name, const char* value) { _putenv_s(name, value); }

void KvmUnsetEnv(const char* name) { _putenv_s(name, ""); }

bool KvmSendStopRequest() {
  // What the console does with a Ctrl+C: it runs the process's handler routines on a new
  // thread. (Wine's own delivery through GenerateConsoleCtrlEvent loses events, so a test
  // cannot rely on it; kvm_console_test checks that the routine is the one registered.)
  std::thread([] { KvmConsoleRoutine(CTRL_C_EVENT); }).detach();
  return true;
}

bool KvmRunsUnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void KvmPrintThreadStacks() {
  if (!KvmRunsUnderWine()) return;  // Windows itself brings no debugger to count on
  // A Unix script runs Wine's debugger (kvm_wine_stacks.sh). The program's path is a Unix
  // one on drive Z:, as the test launcher's prefix maps it.
  wchar_t self[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (length == 0 || length >= MAX_PATH || std::wstring_view(self, 2) != L"Z:") return;
  std::wstring program(self + 2, length - 2);
  for (wchar_t& c : program)
    if (c == L'\\') c = L'/';
  const std::string source = KVM_SOURCE_DIR;
  const std::wstring pid = std::to_wstring(GetCurrentProcessId());
  const std::wstring done = L"/tmp/kvm-thread-stacks-" + pid;
  std::wstring command = L"Z:\\bin\\sh \"" + std::wstring(source.begin(), source.end()) +
                         L"/tests/support/windows/kvm_wine_stacks.sh\" " + pid + L" \"" +
                         program + L"\" " + done;
  // Its output goes to this program's standard error, handed down for the purpose.
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  SetHandleInformation(err, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = err;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process))
    return;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  const std::wstring doneHere = L"Z:" + done;
  for (int i = 0; i < 600 && GetFileAttributesW(doneHere.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
    Sleep(100);
  DeleteFileW(doneHere.c_str());
}
