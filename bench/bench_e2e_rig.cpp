#include "bench_e2e_rig.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The slices the painter copies start at 0..kShift-1: the picture is that much wider than
// the screen, and successive copies step by an odd amount so all kShift offsets come round.
constexpr int32_t kShift = 64;
constexpr int32_t kStep = 7;

uint32_t Mix(uint32_t v) {
  v ^= v >> 16;
  v *= 0x7feb352dU;
  v ^= v >> 15;
  v *= 0x846ca68bU;
  v ^= v >> 16;
  return v;
}

// One pixel of the desktop-like picture: a blue-grey gradient desktop with three light
// "windows" whose lines of 8 x 16 glyph cells carry 3 x 5 dot patterns.
uint32_t PicturePixel(int32_t x, int32_t y, int32_t w, int32_t h) {
  struct Window {
    int32_t x0, y0, x1, y1;
  };
  const Window windows[] = {{w / 20, h / 12, w / 2, h * 3 / 4},
                            {w * 2 / 5, h / 5, w * 19 / 20, h * 9 / 10},
                            {w / 8, h * 4 / 5, w * 3 / 5, h - 8}};
  uint32_t r = 40 + uint32_t(x) * 60 / uint32_t(w), g = 70 + uint32_t(y) * 50 / uint32_t(h),
           b = 110 + uint32_t(x + y) * 80 / uint32_t(w + h);
  for (const Window& win : windows) {
    if (x < win.x0 || x >= win.x1 || y < win.y0 || y >= win.y1) continue;
    if (y < win.y0 + 24) {  // title bar
      r = 50, g = 90, b = 160;
      continue;
    }
    r = g = b = 245;
    const int32_t col = (x - win.x0) / 8, row = (y - win.y0 - 24) / 16;
    const int32_t cx = (x - win.x0) % 8, cy = (y - win.y0 - 24) % 16;
    const uint32_t glyph = Mix(uint32_t(col) * 7919U + uint32_t(row) * 104729U + uint32_t(win.x0));
    const bool letter = (glyph & 0xF) > 2 && row % 4 != 3;  // spaces and blank lines
    if (letter && cx >= 1 && cx < 7 && cy >= 3 && cy < 13) {
      const int32_t dot = ((cy - 3) / 2) * 3 + (cx - 1) / 2;  // 5 rows of 3 dots
      if ((glyph >> (4 + dot)) & 1) r = g = b = 30;
    }
  }
  return (r << 16) | (g << 8) | b;
}

bool SetError(std::string& error, const std::string& text) {
  if (error.empty()) error = text;
  return false;
}

}  // namespace

// ---- Painter ---------------------------------------------------------------------------

TE2ePainter::TE2ePainter(const std::string& display, int32_t hz, TE2eArea area) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return;
  display_ = d;
  const int screen = DefaultScreen(d);
  width_ = DisplayWidth(d, screen);
  height_ = DisplayHeight(d, screen);
  area_ = area.Width > 0 ? area : TE2eArea{0, 0, width_, height_};
  periodUs_ = hz > 0 ? 1000000 / hz : 0;
  const int32_t pw = width_ + kShift;
  pixmap_ = XCreatePixmap(d, RootWindow(d, screen), uint32_t(pw), uint32_t(height_), 24);
  char* data = static_cast<char*>(std::malloc(size_t(pw) * size_t(height_) * 4));
  XImage* image = data ? XCreateImage(d, DefaultVisual(d, screen), 24, ZPixmap, 0, data,
                                      uint32_t(pw), uint32_t(height_), 32, 0)
                       : nullptr;
  if (!image) {
    std::free(data);
    return;
  }
  for (int32_t y = 0; y < height_; ++y) {
    for (int32_t x = 0; x < pw; ++x) XPutPixel(image, x, y, PicturePixel(x, y, pw, height_));
  }
  GC gc = DefaultGC(d, screen);
  XPutImage(d, pixmap_, gc, image, 0, 0, 0, 0, uint32_t(pw), uint32_t(height_));
  XDestroyImage(image);  // frees data
  XSync(d, False);
  thread_ = std::thread([this] { Run(); });
}

TE2ePainter::~TE2ePainter() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  Display* d = static_cast<Display*>(display_);
  if (!d) return;
  if (pixmap_) XFreePixmap(d, pixmap_);
  XCloseDisplay(d);
}

void TE2ePainter::Run() {
  Display* d = static_cast<Display*>(display_);
  const int screen = DefaultScreen(d);
  GC gc = DefaultGC(d, screen);
  const Window root = RootWindow(d, screen);
  int32_t offset = 0;
  Clock::time_point next = Clock::now();
  while (!stop_.load()) {
    offset = (offset + kStep) % kShift;
    XCopyArea(d, pixmap_, root, gc, offset + area_.X, area_.Y, uint32_t(area_.Width),
              uint32_t(area_.Height), area_.X, area_.Y);
    XSync(d, False);  // paced by the X server, never queued ahead of it
    paints_.fetch_add(1, std::memory_order_relaxed);
    next += std::chrono::microseconds(periodUs_);
    const Clock::time_point now = Clock::now();
    if (next < now) next = now;  // behind: do not try to catch up in a burst
    std::this_thread::sleep_until(next);
  }
}

// ---- Raw capture -----------------------------------------------------------------------

double E2eRawCaptureRate(const std::string& display, double seconds) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return 0;
  double rate = 0;
  const int screen = DefaultScreen(d);
  const int32_t w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  XShmSegmentInfo info{};
  XImage* image = XShmQueryExtension(d) ? XShmCreateImage(d, DefaultVisual(d, screen), 24,
                                                          ZPixmap, nullptr, &info, uint32_t(w),
                                                          uint32_t(h))
                                        : nullptr;
  if (image) {
    info.shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * size_t(h), IPC_CREAT | 0600);
    info.shmaddr = image->data =
        info.shmid >= 0 ? static_cast<char*>(shmat(info.shmid, nullptr, 0)) : nullptr;
    info.readOnly = False;
    if (info.shmid >= 0) shmctl(info.shmid, IPC_RMID, nullptr);  // freed once both detach
    if (image->data != reinterpret_cast<char*>(-1) && image->data && XShmAttach(d, &info)) {
      uint64_t reads = 0;
      const Clock::time_point start = Clock::now();
      const auto span = std::chrono::duration<double>(seconds);
      while (Clock::now() - start < span) {
        if (!XShmGetImage(d, RootWindow(d, screen), image, 0, 0, AllPlanes)) break;
        ++reads;
      }
      rate = double(reads) / std::chrono::duration<double>(Clock::now() - start).count();
      XShmDetach(d, &info);
      XSync(d, False);
    }
    if (image->data && image->data != reinterpret_cast<char*>(-1)) shmdt(image->data);
    image->data = nullptr;
    XDestroyImage(image);
  }
  XCloseDisplay(d);
  return rate;
}

// ---- Viewer ----------------------------------------------------------------------------

TE2eViewer::TE2eViewer(uint16_t port, const std::string& token) {
  thread_ = std::thread([this, port, token] { Run(port, token); });
}

TE2eViewer::~TE2eViewer() { Stop(); }

void TE2eViewer::Stop() {
  {
    std::lock_guard<std::mutex> lock(fdLock_);
    stopping_ = true;
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);  // ends a blocking read; the thread closes it
  }
  if (thread_.joinable()) thread_.join();
}

void TE2eViewer::Run(uint16_t port, std::string token) {
  namespace beast = boost::beast;
  namespace websocket = beast::websocket;
  namespace http = beast::http;
  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  // Stop() may shut the socket down until it is forgotten here, before `ws` closes it.
  struct TForget {
    TE2eViewer& viewer;
    ~TForget() {
      std::lock_guard<std::mutex> lock(viewer.fdLock_);
      viewer.fd_ = -1;
    }
  } forget{*this};
  try {
    ws.next_layer().connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port));
    {
      std::lock_guard<std::mutex> lock(fdLock_);
      if (stopping_) return;
      fd_ = ws.next_layer().native_handle();
    }
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
      req.set(http::field::sec_websocket_protocol, "vimbrix9");
    }));
    ws.read_message_max(8u << 20);
    ws.handshake("127.0.0.1:" + std::to_string(port), "/kvm");
    ws.text(true);
    ws.write(boost::asio::buffer("AUTH " + token + " jpeg"));
    ws.binary(true);
    beast::flat_buffer buffer;
    unsigned char ack[5] = {'A', 0, 0, 0, 0};
    for (;;) {
      buffer.clear();
      ws.read(buffer);
      const auto* p = static_cast<const unsigned char*>(buffer.data().data());
      const size_t n = buffer.size();
      bytes_.fetch_add(n, std::memory_order_relaxed);
      if (ws.got_text()) {
        const std::string text(reinterpret_cast<const char*>(p), n);
        if (text.rfind("OK", 0) != 0 && text.rfind("MONITOR_LAYOUT", 0) != 0) {
          SetError(error_, "refused: " + text);
          failed_ = true;
          return;
        }
        continue;
      }
      if (n >= 9 && p[0] == 'T') {
        const uint32_t w = p[5] | (p[6] << 8), h = p[7] | (p[8] << 8);
        tilePixels_.fetch_add(uint64_t(w) * h, std::memory_order_relaxed);
      } else if (n == 5 && p[0] == 'B') {
        std::memcpy(ack + 1, p + 1, 4);  // the serial, as it came
        ws.write(boost::asio::buffer(ack, sizeof ack));
        batches_.fetch_add(1, std::memory_order_relaxed);
      }
    }
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lock(fdLock_);
    if (!stopping_) {
      SetError(error_, e.what());
      failed_ = true;
    }
  }
}

bool E2eWaitForBatches(const std::vector<TE2eViewer*>& viewers, uint64_t batches,
                       int32_t timeoutMs) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    bool all = true;
    for (const TE2eViewer* v : viewers) {
      if (v->Failed()) return false;
      all = all && v->Batches() >= batches;
    }
    if (all) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

uint16_t E2eFreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

// ---- The real program ------------------------------------------------------------------

std::string TE2eProgram::Path() {
  const char* other = std::getenv("VIMBRIX_BENCH_PROGRAM");
  if (other && *other) return other;
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "vimbrix-server";
  std::string path(self, size_t(n));
  path.erase(path.rfind('/') + 1);  // .../build/bench/
  return path + "../app/vimbrix-server";
}

TE2eProgram::TE2eProgram(const std::vector<std::string>& args,
                         const std::vector<std::string>& env) {
  const std::string path = Path();
  std::vector<std::string> argStore{path};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (std::string& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore(env);
  for (char** e = environ; *e; ++e) envStore.emplace_back(*e);  // first entry of a name wins
  for (std::string& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

TE2eProgram::~TE2eProgram() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const Clock::time_point end = Clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() >= end) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool TE2eProgram::WaitListening(uint16_t port, int32_t timeoutMs) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (pid_ > 0 && Clock::now() < end) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

uint64_t TE2eProgram::ResidentBytes() const {
  if (pid_ <= 0) return 0;
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    uint64_t kb = 0;
    fields >> kb;
    return kb * 1024;
  }
  return 0;
}

TE2eUsage TE2eProgram::Usage() const { return pid_ > 0 ? E2eProcessUsage(pid_) : TE2eUsage{}; }

TE2eUsage E2eProcessUsage(pid_t pid) {
  TE2eUsage usage;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::ifstream file(proc + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold blanks.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return usage;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  // From the state (field 3): minflt is field 10, utime 14, stime 15.
  if (f.size() < 13) return usage;
  const double tick = double(sysconf(_SC_CLK_TCK));
  usage.MinorFaults = std::strtoull(f[7].c_str(), nullptr, 10);
  usage.CpuSeconds = double(std::strtoull(f[11].c_str(), nullptr, 10) +
                            std::strtoull(f[12].c_str(), nullptr, 10)) / tick;
  // The same in nanoseconds, thread by thread: the clock ticks above are 10 ms each, a
  // large step against an idle program's few milliseconds a second.
  double ns = 0;
  bool read = false;
  if (DIR* tasks = opendir((proc + "/task").c_str())) {
    while (dirent* entry = readdir(tasks)) {
      if (entry->d_name[0] == '.') continue;
      std::ifstream sched(proc + "/task/" + entry->d_name + "/schedstat");
      double onCpu = 0;
      if (sched >> onCpu) {
        ns += onCpu;
        read = true;
      }
    }
    closedir(tasks);
  }
  if (read) usage.CpuSeconds = ns / 1e9;
  return usage;
}
