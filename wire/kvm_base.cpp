#include "kvm_base.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "kvm_log.h"

const char* ExceptionClassName(const std::exception& e) noexcept {
  if (auto* own = dynamic_cast<const Exception*>(&e)) return own->ClassName();
  return "Exception";
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

std::filesystem::path KvmPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

uint64_t KvmTickMs() noexcept {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

namespace {

// The log's bound: lines that wait for a stalled output. Some seconds of the busiest logging
// (a burst of connections and rejections) fit; the memory it may take stays small.
constexpr size_t kLogMaxLines = 4096;
constexpr size_t kLogMaxBytes = 1024 * 1024;

std::mutex& SinkLock() {
  static std::mutex mu;
  return mu;
}

TKvmLogSink& LogSink() {
  static TKvmLogSink sink;  // guarded by SinkLock()
  return sink;
}

std::once_flag g_loggerOnce;
std::atomic<TKvmLogger*> g_logger{nullptr};

// The logger of standard output, started by the first line. Never destroyed: the process may
// end while its thread still waits on a stalled output. A process that ends normally (main
// returns, exit) first waits for its last lines, as a C library flushes its stdout.
TKvmLogger& StandardOutputLogger() {
  std::call_once(g_loggerOnce, [] {
    g_logger.store(new TKvmLogger(KvmWriteStandardOutput, kLogMaxLines, kLogMaxBytes));
    std::atexit([] { KvmLogFlushLast(); });
  });
  return *g_logger.load();
}

}  // namespace

void KvmSetLogSink(TKvmLogSink sink) {
  std::lock_guard<std::mutex> lock(SinkLock());
  LogSink() = std::move(sink);
}

void KvmLog(std::string_view line) {
  {
    std::lock_guard<std::mutex> lock(SinkLock());
    if (LogSink()) {
      LogSink()(line);
      return;
    }
  }
  StandardOutputLogger().Post(line);
}

bool KvmLogFlushLast() {
  TKvmLogger* logger = g_logger.load();
  return logger == nullptr || logger->FlushLast(std::chrono::milliseconds(kKvmLastLinesWaitMs));
}

bool KvmLogFlushOnAbort() noexcept {
  TKvmLogger* logger = g_logger.load();
  return logger == nullptr ||
         logger->FlushLastWithoutLock(std::chrono::milliseconds(kKvmLastLinesWaitMs));
}
