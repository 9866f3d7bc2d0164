// Records every log line while it lives (KvmSetLogSink), for tests of code that logs from
// several threads.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class TKvmLogCapture {
 public:
  TKvmLogCapture();
  ~TKvmLogCapture();  // removes the sink
  TKvmLogCapture(const TKvmLogCapture&) = delete;
  TKvmLogCapture& operator=(const TKvmLogCapture&) = delete;

  std::vector<std::string> Lines() const;
  // The lines as standard output would have shown them: each followed by "\n".
  std::string Text() const;
  // True when a line equal to `line` was logged.
  bool Logged(std::string_view line) const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};
