#include "kvm_base.h"

#include <chrono>
#include <cstdio>
#include <mutex>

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

std::mutex& LogLock() {
  static std::mutex mu;
  return mu;
}

TKvmLogSink& LogSink() {
  static TKvmLogSink sink;  // guarded by LogLock()
  return sink;
}

}  // namespace

void KvmSetLogSink(TKvmLogSink sink) {
  std::lock_guard<std::mutex> lock(LogLock());
  LogSink() = std::move(sink);
}

void KvmLog(std::string_view line) {
  std::lock_guard<std::mutex> lock(LogLock());
  if (LogSink()) {
    LogSink()(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
