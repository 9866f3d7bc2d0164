#include "kvm_log.h"

#include <utility>

TKvmLogger::TKvmLogger(TWrite write, size_t maxLines, size_t maxBytes, std::string_view lineEnd)
    : write_(std::move(write)),
      maxLines_(maxLines),
      maxBytes_(maxBytes),
      lineEnd_(lineEnd),
      thread_([this] { Run(); }) {}

TKvmLogger::~TKvmLogger() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  posted_.notify_one();
  thread_.join();
}

std::string TKvmLogger::LostLinesText(uint64_t lost) {
  return "[log] Lines lost while standard output was blocked: " + std::to_string(lost);
}

void TKvmLogger::Post(std::string_view line) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++postedUpTo_;
    // Sizes add up in 64 bits; a line longer than the whole bound is lost like any other.
    if (queue_.size() >= maxLines_ || uint64_t(queuedBytes_) + line.size() > maxBytes_) {
      ++lost_;
    } else {
      queue_.emplace_back(line);
      queuedBytes_ += line.size();
    }
  }
  posted_.notify_one();
}

bool TKvmLogger::Flush(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  const uint64_t target = postedUpTo_;
  return written_.wait_for(lock, wait, [&] { return writtenUpTo_ >= target; });
}

void TKvmLogger::Run() {
  std::vector<std::string> batch;
  std::string text;
  for (;;) {
    uint64_t lost = 0;
    uint64_t upTo = 0;
    {
      std::unique_lock<std::mutex> lock(mu_);
      posted_.wait(lock, [&] { return stopping_ || !queue_.empty() || lost_ > 0; });
      if (queue_.empty() && lost_ == 0) return;  // stopping, and everything is out
      batch.swap(queue_);
      queuedBytes_ = 0;
      lost = std::exchange(lost_, 0);
      upTo = postedUpTo_;
    }
    // Lines are lost only while the queue is full, and it only empties here: every line lost
    // since the last batch came after every line of this one.
    text.clear();
    for (const std::string& line : batch) text.append(line).append(lineEnd_);
    if (lost > 0) text.append(LostLinesText(lost)).append(lineEnd_);
    batch.clear();
    write_(text);
    {
      std::lock_guard<std::mutex> lock(mu_);
      writtenUpTo_ = upTo;
    }
    written_.notify_all();
  }
}
