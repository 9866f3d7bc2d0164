// The clipboard back-end on a real X server (Xvfb, started here) against a real X client,
// xclip. Skipped only when the Xvfb binary is missing.
#include "kvm_x11_clipboard.h"

#include <gtest/gtest.h>
// Xlib after GoogleTest: its macros (None, Bool) would break GoogleTest's own names.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kvm_base.h"
#include "kvm_clipboard_win.h"
#include "kvm_platform.h"
#include "kvm_wait.h"
#include "kvm_xvfb.h"

extern char** environ;

namespace {

// A child process with optional pipes to its standard input and from its standard output;
// everything else goes to /dev/null.
struct Child {
  pid_t pid = -1;
  int in = -1;   // write end of its stdin, or -1
  int out = -1;  // read end of its stdout, or -1
};

Child Spawn(const std::vector<std::string>& args, bool pipeIn, bool pipeOut) {
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
  if (pipeIn && pipe2(inPipe, O_CLOEXEC) != 0) return {};
  if (pipeOut && pipe2(outPipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipeIn) posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (pipeOut) posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child child;
  if (posix_spawnp(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (pipeIn) close(inPipe[0]), child.in = inPipe[1];
  if (pipeOut) close(outPipe[1]), child.out = outPipe[0];
  return child;
}

class X11ClipboardTest : public ::testing::Test {
 protected:
  // The test's own small X server; DISPLAY names it while it runs.
  static TKvmXvfb& Server() {
    static TKvmXvfb server(320, 240);
    return server;
  }
  static void SetUpTestSuite() { Server(); }
  static void TearDownTestSuite() { Server().Stop(); }

  void SetUp() override {
    if (Server().Missing()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(Server().Running()) << "Xvfb did not start";
    api_ = std::make_unique<TKvmX11Clipboard>(Server().Name());
    TKvmPlatform platform;
    platform.Clipboard = api_.get();
    scope_ = std::make_unique<TKvmPlatformScope>(platform);
    backend_ = std::make_unique<TKvmWindowsClipboard>();
    ASSERT_TRUE(backend_->IsAvailable());
  }

  void TearDown() override {
    backend_.reset();
    scope_.reset();
    api_.reset();
  }

  // Pumps the back-end until `done` holds (false when the wait's limit passed first).
  bool PumpUntil(const std::function<bool()>& done) {
    return KvmWaitUntil([&] {
      if (done()) return true;
      backend_->PumpMessages();
      return false;
    });
  }

  // Runs xclip on the CLIPBOARD selection, pumping the back-end meanwhile so that it can
  // answer; feeds `input` and returns what xclip printed.
  std::string Xclip(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {"xclip", "-selection", "clipboard"});
    const bool in = std::find(args.begin(), args.end(), "-i") != args.end();
    Child child = Spawn(args, in, !in);
    EXPECT_GT(child.pid, 0);
    if (child.pid <= 0) return "";
    if (in) {
      for (size_t done = 0; done < input.size();) {
        ssize_t n = write(child.in, input.data() + done, input.size() - done);
        if (n <= 0) break;
        done += size_t(n);
      }
      close(child.in);
    }
    std::string output;
    bool open = !in;
    // Reads what has come until the end of xclip's output.
    EXPECT_TRUE(PumpUntil([&] {
      for (pollfd fd{child.out, POLLIN, 0}; open && poll(&fd, 1, 0) > 0;) {
        char buffer[65536];
        const ssize_t n = read(child.out, buffer, sizeof buffer);
        if (n > 0) output.append(buffer, size_t(n));
        open = n > 0;
      }
      return !open;
    })) << "xclip's output did not end; it wrote [" << output << "]";
    if (child.out >= 0) close(child.out);
    int status = 0;
    EXPECT_TRUE(PumpUntil([&] { return waitpid(child.pid, &status, WNOHANG) == child.pid; }))
        << "xclip did not end";
    return output;
  }

  // Copies `input` with xclip (taking the selection from whoever had it) and waits until the
  // back-end has seen the owner change.
  void CopyWithXclip(const std::string& input, std::vector<std::string> args = {}) {
    const int64_t before = backend_->SequenceNumber();
    args.push_back("-i");
    Xclip(args, input);
    ASSERT_TRUE(PumpUntil([&] { return backend_->SequenceNumber() != before; }))
        << "xclip never took the selection";
  }

  std::unique_ptr<TKvmX11Clipboard> api_;
  std::unique_ptr<TKvmPlatformScope> scope_;
  std::unique_ptr<TKvmWindowsClipboard> backend_;
};

TEST_F(X11ClipboardTest, AnotherClientPastesWhatTheServerSet) {
  struct Case {
    std::string text, pasted;
  } cases[] = {
      {"hello", "hello"},
      {"a\r\nb\rc\n", "a\nb\nc\n"},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC", 
       "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC"},
      {"", ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(backend_->SetText(c.text), ClipOk);
    EXPECT_EQ(Xclip({"-o"}), c.pasted) << c.text;
  }
  ASSERT_EQ(backend_->SetText("caf\xC3\xA9 \xE2\x82\xAC"), ClipOk);
  EXPECT_EQ(Xclip({"-o", "-t", "STRING"}), "caf\xE9 ?");
  std::string targets = Xclip({"-o", "-t", "TARGETS"});
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;
  EXPECT_NE(targets.find("STRING"), std::string::npos) << targets;
  EXPECT_EQ(Xclip({"-o", "-t", "image/png"}), "");  // refused
}

TEST_F(X11ClipboardTest, ServerReadsWhatAnotherClientCopied) {
  struct Case {
    std::string copied, read;
  } cases[] = {
      {"plain", "plain"},
      {"x\r\ny\rz\n", "x\ny\nz\n"},
      {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80", "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80"},
      {std::string(65536, 'a'), std::string(65536, 'a')},
  };
  for (const auto& c : cases) {
    CopyWithXclip(c.copied);
    TKvmBytes text;
    EXPECT_EQ(backend_->GetText(text), ClipOk) << c.copied.size();
    EXPECT_EQ(text, c.read);
  }
  // An owner that offers only Latin-1 STRING is read through it.
  CopyWithXclip("caf\xE9", {"-t", "STRING"});
  TKvmBytes text;
  EXPECT_EQ(backend_->GetText(text), ClipOk);
  EXPECT_EQ(text, "caf\xC3\xA9");
}

TEST_F(X11ClipboardTest, ReadRefusals) {
  struct Case {
    const char* name;
    std::string copied;
    std::vector<std::string> args;
    TKvmClipStatus status;
  } cases[] = {
      {"a picture only", std::string("\x89PNG\r\n\x1A\n", 8), {"-t", "image/png"}, ClipNoText},
      {"65,537 bytes", std::string(65537, 'a'), {}, ClipTooLarge},
      {"3 MiB, sent incrementally", std::string(3 << 20, 'b'), {}, ClipTooLarge},
      {"not UTF-8", "bad \xC0\xAF", {}, ClipInvalid},
  };
  for (const auto& c : cases) {
    CopyWithXclip(c.copied, c.args);
    TKvmBytes text = "stale";
    EXPECT_EQ(backend_->GetText(text), c.status) << c.name;
    EXPECT_EQ(text, "") << c.name;
  }
}

TEST_F(X11ClipboardTest, SequenceNumberCountsOwnerChanges) {
  const int64_t start = backend_->SequenceNumber();
  EXPECT_NE(start, 0);
  ASSERT_EQ(backend_->SetText("ours"), ClipOk);
  ASSERT_TRUE(PumpUntil([&] { return backend_->SequenceNumber() != start; }));
  const int64_t ours = backend_->SequenceNumber();
  CopyWithXclip("theirs");
  EXPECT_NE(backend_->SequenceNumber(), ours);
}

TEST_F(X11ClipboardTest, NoOwnerMeansNoText) {
  ASSERT_EQ(backend_->SetText("going away"), ClipOk);
  backend_.reset();  // the window and its selection go
  backend_ = std::make_unique<TKvmWindowsClipboard>();
  TKvmBytes text = "stale";
  EXPECT_EQ(backend_->GetText(text), ClipNoText);
  EXPECT_EQ(text, "");
}

// An owner that never answers: the read gives up after its bounded wait.
TEST_F(X11ClipboardTest, SilentOwnerFailsInBoundedTime) {
  ::Display* other = XOpenDisplay(Server().Name().c_str());
  ASSERT_NE(other, nullptr);
  Window window = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(other, XInternAtom(other, "CLIPBOARD", False), window, CurrentTime);
  XSync(other, False);
  const uint64_t start = KvmTickMs();
  TKvmBytes text;
  EXPECT_EQ(backend_->GetText(text), ClipFailed);
  const uint64_t elapsed = KvmTickMs() - start;
  EXPECT_GE(elapsed, KvmX11ConvertTimeoutMs);
  EXPECT_LT(elapsed, KvmX11ConvertTimeoutMs + 1500);
  XCloseDisplay(other);
  // The owner gone, the clipboard is usable again.
  ASSERT_EQ(backend_->SetText("back"), ClipOk);
  EXPECT_EQ(backend_->GetText(text), ClipOk);
  EXPECT_EQ(text, "back");
}

// The display goes away under an open clipboard window: the calls fail, the process lives.
TEST(KvmX11Clipboard, LostDisplayFailsTheCalls) {
  if (!KvmOnPath("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
  TKvmXvfb lost(320, 240);
  ASSERT_TRUE(lost.Running());
  TKvmX11Clipboard api(lost.Name());
  TKvmPlatform platform;
  platform.Clipboard = &api;
  TKvmPlatformScope scope(platform);
  TKvmWindowsClipboard backend;
  ASSERT_TRUE(backend.IsAvailable());
  ASSERT_EQ(backend.SetText("before"), ClipOk);
  lost.Stop();
  backend.PumpMessages();  // the first read finds the connection closed
  TKvmBytes text;
  EXPECT_NE(backend.GetText(text), ClipOk);
  EXPECT_EQ(text, "");
  EXPECT_NE(backend.SetText("after"), ClipOk);
}

TEST(KvmX11Clipboard, UnreachableDisplayMeansUnavailable) {
  const char* saved = std::getenv("DISPLAY");
  const std::string savedDisplay = saved ? saved : "";
  for (const char* name : {":4321", ""}) {
    if (*name == '\0') unsetenv("DISPLAY");
    TKvmX11Clipboard api(name);
    TKvmPlatform platform;
    platform.Clipboard = &api;
    TKvmPlatformScope scope(platform);
    TKvmWindowsClipboard backend;
    EXPECT_FALSE(backend.IsAvailable()) << name;
    TKvmBytes text;
    EXPECT_EQ(backend.GetText(text), ClipUnavailable) << name;
    EXPECT_EQ(backend.SetText("x"), ClipUnavailable) << name;
    EXPECT_EQ(backend.SequenceNumber(), 0) << name;
  }
  if (saved) setenv("DISPLAY", savedDisplay.c_str(), 1);
}

}  // namespace
