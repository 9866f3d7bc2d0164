#include "kvm_log_capture.h"

#include "kvm_base.h"

TKvmLogCapture::TKvmLogCapture() {
  KvmSetLogSink([this](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
  });
}

TKvmLogCapture::~TKvmLogCapture() { KvmSetLogSink(nullptr); }

std::vector<std::string> TKvmLogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::string TKvmLogCapture::Text() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string text;
  for (const std::string& l : lines_) text.append(l).push_back('\n');
  return text;
}

bool TKvmLogCapture::Logged(std::string_view line) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const std::string& l : lines_) {
    if (l == line) return true;
  }
  return false;
}

void TKvmLogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.clear();
}
