// The log's writer thread: lines reach the output whole and in order, a stalled output never
// holds up the callers, the queue's bound is kept, and the lines lost beyond it are reported
// once the output moves again.
#include "kvm_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Long enough that a flush that should succeed never runs out of time, even on a loaded machine.
constexpr auto kNoTimeOut = 10min;

// An output that the test can stall: while closed, a write waits until it opens.
class TStallableOutput {
 public:
  explicit TStallableOutput(bool open = true) : open_(open) {}

  TKvmLogger::TWrite Writer() {
    return [this](std::string_view text) {
      std::unique_lock<std::mutex> lock(mu_);
      ++writesStarted_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      text_.append(text);
    };
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until the logger's thread is inside a write (and, while closed, held there).
  void WaitForWrite(int count = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return writesStarted_ >= count; });
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_;
  int writesStarted_ = 0;
  std::string text_;
};

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(Logger, WritesWholeLinesInOrderWithTheirLineEnds) {
  TStallableOutput output;
  TKvmLogger log(output.Writer(), 100, 1 << 20, "\r\n");
  log.Post("[a] first");
  log.Post("");
  log.Post("[b] third, with ümlauts");
  ASSERT_TRUE(log.Flush(kNoTimeOut));
  EXPECT_EQ(output.Text(), "[a] first\r\n\r\n[b] third, with ümlauts\r\n");
}

TEST(Logger, AStalledOutputHoldsNoCallerAndLosesOnlyWhatExceedsTheBound) {
  TStallableOutput output(false);
  TKvmLogger log(output.Writer(), 3, 1 << 20, "\n");
  log.Post("L0");
  output.WaitForWrite();  // the thread holds L0 and waits on the output
  // Each of these returns while the output is stalled (else this test would never end).
  for (int i = 1; i <= 10; ++i) log.Post("L" + std::to_string(i));
  EXPECT_FALSE(log.Flush(0ms));  // nothing more has been written
  output.Open();
  ASSERT_TRUE(log.Flush(kNoTimeOut));
  log.Post("L11");  // once the output moves, lines are queued again
  ASSERT_TRUE(log.Flush(kNoTimeOut));
  // L0 was being written, L1 to L3 waited in the queue, L4 to L10 were lost.
  EXPECT_EQ(output.Text(), Lines({"L0", "L1", "L2", "L3", TKvmLogger::LostLinesText(7), "L11"}));
  EXPECT_EQ(TKvmLogger::LostLinesText(7), "[log] Lines lost while standard output was blocked: 7");
}

TEST(Logger, TheByteBoundCountsTooAndALineLongerThanItIsLost) {
  const struct {
    size_t maxBytes;
    std::vector<std::string> posted;  // while the output is stalled
    std::string written;              // after "first", once it moves
  } cases[] = {
      {10, {"12345", "12345"}, Lines({"12345", "12345"})},  // exactly full
      // The middle one does not fit; the next, shorter one still does.
      {10, {"12345", "123456", "1234"}, Lines({"12345", "1234", TKvmLogger::LostLinesText(1)})},
      {10, {"12345678901"}, Lines({TKvmLogger::LostLinesText(1)})},  // longer than the bound
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.posted.size());
    TStallableOutput output(false);
    TKvmLogger log(output.Writer(), 100, c.maxBytes, "\n");
    log.Post("first");
    output.WaitForWrite();
    for (const std::string& line : c.posted) log.Post(line);
    output.Open();
    ASSERT_TRUE(log.Flush(kNoTimeOut));
    EXPECT_EQ(output.Text(), "first\n" + c.written);
  }
}

TEST(Logger, ALossIsReportedEvenWhenNoLineFollowsIt) {
  TStallableOutput output(false);
  TKvmLogger log(output.Writer(), 1, 1 << 20, "\n");
  log.Post("a");
  output.WaitForWrite();
  log.Post("b");
  log.Post("c");  // lost, and nothing comes after it
  output.Open();
  ASSERT_TRUE(log.Flush(kNoTimeOut));
  EXPECT_EQ(output.Text(), Lines({"a", "b", TKvmLogger::LostLinesText(1)}));
}

TEST(Logger, DestructionWritesWhatIsStillQueued) {
  TStallableOutput output(false);
  {
    TKvmLogger log(output.Writer(), 10, 1 << 20, "\n");
    log.Post("a");
    output.WaitForWrite();
    log.Post("b");
    output.Open();
  }
  EXPECT_EQ(output.Text(), Lines({"a", "b"}));
}

TEST(Logger, FlushWithNothingPostedIsImmediate) {
  TStallableOutput output(false);  // a write would never end
  TKvmLogger log(output.Writer(), 10, 100, "\n");
  EXPECT_TRUE(log.Flush(0ms));
  output.Open();  // lets the destructor end
}

}  // namespace
