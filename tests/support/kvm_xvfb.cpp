#include "kvm_xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace {

constexpr int kFirstDisplay = 90;
constexpr int kLastDisplay = 199;
constexpr int kStartTimeoutMs = 10000;

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Spawns args with stdin/stdout/stderr on /dev/null, and readyFd (if >= 0) as fd 9.
pid_t Spawn(const std::vector<std::string>& args, int readyFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (readyFd >= 0) posix_spawn_file_actions_adddup2(&actions, readyFd, 9);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void KillAndReap(pid_t pid) {
  kill(pid, SIGTERM);
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

bool KvmOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    if (access((dirs.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

int KvmRunProgram(const std::vector<std::string>& args) {
  if (args.empty()) return -1;
  pid_t pid = Spawn(args, -1);
  if (pid <= 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TKvmXvfb::TKvmXvfb(int width, int height, int depth) {
  missing_ = !KvmOnPath("Xvfb");
  if (missing_) return;
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  for (int n = kFirstDisplay; n <= kLastDisplay && pid_ <= 0; ++n) {
    const std::string number = std::to_string(n);
    if (Exists("/tmp/.X11-unix/X" + number) || Exists("/tmp/.X" + number + "-lock")) continue;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    // -displayfd: the server writes its display number there once it accepts clients, and
    // exits (closing the pipe) when another server took the display meanwhile.
    pid_t pid = Spawn({"Xvfb", ":" + number, "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
                       "-displayfd", "9"},
                      ready[1]);
    close(ready[1]);
    std::string answer;
    if (pid > 0) {
      pollfd fd{ready[0], POLLIN, 0};
      char c;
      while (poll(&fd, 1, kStartTimeoutMs) > 0 && read(ready[0], &c, 1) == 1 && c != '\n') answer += c;
    }
    close(ready[0]);
    if (answer == number) {
      pid_ = pid;
      number_ = n;
      name_ = ":" + number;
    } else if (pid > 0) {
      KillAndReap(pid);
    }
  }
  if (pid_ <= 0) return;
  const char* old = std::getenv("DISPLAY");
  hadDisplay_ = old != nullptr;
  if (old) oldDisplay_ = old;
  setenv("DISPLAY", name_.c_str(), 1);
}

TKvmXvfb::~TKvmXvfb() { Stop(); }

TKvmXvfb& TKvmXvfb::Shared() {
  static TKvmXvfb server;
  return server;
}

void TKvmXvfb::Stop() {
  if (pid_ <= 0) return;
  KillAndReap(pid_);
  pid_ = -1;
  number_ = -1;
  name_.clear();
  if (hadDisplay_) setenv("DISPLAY", oldDisplay_.c_str(), 1);
  else unsetenv("DISPLAY");
}
