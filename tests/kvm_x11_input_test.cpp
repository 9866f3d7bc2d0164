// The session, cursor and input services on a real X server (the shared Xvfb), driven
// through the input unit as the server drives it, and checked from a test window that
// records what an X client receives. Skipped only when the Xvfb binary is missing.
#include "kvm_x11_cursor.h"
#include "kvm_x11_input.h"
#include "kvm_x11_session.h"

#include <gtest/gtest.h>
// Xlib after GoogleTest: its macros (None, Bool) would break GoogleTest's own names.
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/keysym.h>
#include <signal.h>
#include <unistd.h>

#include "kvm_x11_screen.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kvm_base.h"
#include "kvm_input_win.h"
#include "kvm_monitors.h"
#include "kvm_platform.h"
#include "kvm_wait.h"
#include "kvm_x11_display.h"
#include "kvm_xvfb.h"

namespace {

// The shared test server's screen.
constexpr int kScreenW = 1920;
constexpr int kScreenH = 1080;

// One event as the test window received it.
struct Received {
  int Type = 0;
  unsigned Detail = 0;  // button or keycode
  unsigned State = 0;   // modifier and button mask before the event
  int X = 0, Y = 0;     // root position
  KeySym Sym = 0;       // keys: as XLookupString gives it
  std::string Text;     // keys: the Latin-1 text
};

// A window over the whole screen on its own connection, with the keyboard focus, that
// records pointer and key events.
class TestWindow {
 public:
  explicit TestWindow(const std::string& display) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                       PointerMotionMask | StructureNotifyMask;
    win_ = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, kScreenW, kScreenH, 0,
                         CopyFromParent, InputOutput, CopyFromParent,
                         CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(dpy_, win_);
    XEvent e;
    do XNextEvent(dpy_, &e);
    while (e.type != MapNotify);
    XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime);
    // Like any client that has handled a key before: Xlib loads its keyboard map now and
    // asks for XKB's change notices from then on.
    XKeysymToKeycode(dpy_, XK_a);
    XSync(dpy_, False);
  }
  ~TestWindow() {
    if (dpy_) XCloseDisplay(dpy_);
  }
  ::Display* Dpy() const { return dpy_; }
  Window Win() const { return win_; }

  // Everything received so far (the server has handled all injected input by then: every
  // SendInput ends with a round trip).
  std::vector<Received> Take() {
    XSync(dpy_, False);
    std::vector<Received> out;
    while (XPending(dpy_)) {
      XEvent e;
      XNextEvent(dpy_, &e);
      Received r;
      r.Type = e.type;
      switch (e.type) {
        case MappingNotify:
          XRefreshKeyboardMapping(&e.xmapping);
          ++mappingNotices_;
          continue;
        case KeyPress:
        case KeyRelease: {
          char text[16] = {};
          int n = XLookupString(&e.xkey, text, sizeof text, &r.Sym, nullptr);
          r.Text.assign(text, size_t(n > 0 ? n : 0));
          r.Detail = e.xkey.keycode;
          r.State = e.xkey.state;
          break;
        }
        case ButtonPress:
        case ButtonRelease:
          r.Detail = e.xbutton.button;
          r.State = e.xbutton.state;
          r.X = e.xbutton.x_root;
          r.Y = e.xbutton.y_root;
          break;
        case MotionNotify:
          r.X = e.xmotion.x_root;
          r.Y = e.xmotion.y_root;
          break;
        default:
          continue;
      }
      out.push_back(r);
    }
    return out;
  }

  // The keyboard map change notices received so far.
  int MappingNotices() const { return mappingNotices_; }

  std::vector<Received> Keys() {
    std::vector<Received> keys;
    for (const Received& r : Take())
      if (r.Type == KeyPress || r.Type == KeyRelease) keys.push_back(r);
    return keys;
  }

 private:
  ::Display* dpy_ = nullptr;
  Window win_ = 0;
  int mappingNotices_ = 0;
};

// The code point a key press reads as: Latin-1 keysyms are their own code point, Unicode
// keysyms 0x01000000 + code point; 0 for anything else.
uint32_t CodePointOf(KeySym sym) {
  if ((sym >= 0x20 && sym <= 0x7E) || (sym >= 0xA0 && sym <= 0xFF)) return uint32_t(sym);
  if (sym >= 0x1000100 && sym <= 0x110FFFF) return uint32_t(sym - 0x1000000);
  return 0;
}

// The code points of the presses of other keys than modifiers among `keys`.
std::vector<uint32_t> TypedText(const std::vector<Received>& keys) {
  std::vector<uint32_t> out;
  for (const Received& k : keys)
    if (k.Type == KeyPress && !IsModifierKey(k.Sym)) out.push_back(CodePointOf(k.Sym));
  return out;
}

// The server's whole core keyboard map.
std::vector<KeySym> KeyboardMap(::Display* dpy) {
  int minCode = 0, maxCode = 0, per = 0;
  XDisplayKeycodes(dpy, &minCode, &maxCode);
  KeySym* map = XGetKeyboardMapping(dpy, KeyCode(minCode), maxCode - minCode + 1, &per);
  std::vector<KeySym> out(map, map + size_t(maxCode - minCode + 1) * size_t(per));
  XFree(map);
  return out;
}

// The highest keycode of the server's map without any keysym; 0 when there is none.
int EmptyKeycode(::Display* dpy) {
  int minCode = 0, maxCode = 0;
  XDisplayKeycodes(dpy, &minCode, &maxCode);
  const std::vector<KeySym> map = KeyboardMap(dpy);
  const size_t per = map.size() / size_t(maxCode - minCode + 1);
  for (int code = maxCode; code >= minCode; --code) {
    auto row = map.begin() + ptrdiff_t(size_t(code - minCode) * per);
    if (std::all_of(row, row + ptrdiff_t(per), [](KeySym s) { return s == NoSymbol; }))
      return code;
  }
  return 0;
}

// Sets (or, with nullopt, removes) environment variables while it lives.
class EnvScope {
 public:
  EnvScope(std::initializer_list<std::pair<const char*, std::optional<std::string>>> vars) {
    for (const auto& [name, value] : vars) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) setenv(name, value->c_str(), 1);
      else unsetenv(name);
    }
  }
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      if (value) setenv(name.c_str(), value->c_str(), 1);
      else unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A line of /proc/<pid>/status, such as "SigIgn:\t0000000000001000"; empty when missing.
std::string ProcStatus(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return line.substr(field.size() + 1);
  return {};
}

bool ProcessGone(int pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// The process ids of this process's children, from /proc.
std::set<int> Children() {
  std::set<int> out;
  const std::string self = std::to_string(getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    if (ProcStatus(std::stoi(name), "PPid") == "\t" + self) out.insert(std::stoi(name));
  }
  return out;
}

// The normalized coordinate that lands on pixel p of an axis of `size` pixels.
uint16_t Norm(int p, int size) { return uint16_t((int64_t(p) * 65535 + size - 2) / (size - 1)); }

class X11InputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TKvmXvfb& xvfb = TKvmXvfb::Shared();
    if (xvfb.Missing()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(xvfb.Running()) << "Xvfb did not start";
    UseInput(KvmX11SpareHoldMs, 255);
    KvmMonitorUnit().Reset();
    KvmInputUnit().Reset();
    std::string err;
    ASSERT_TRUE(SelectMonitor(0, err)) << err;
    window_ = std::make_unique<TestWindow>(TKvmXvfb::Shared().Name());
    ASSERT_NE(window_->Dpy(), nullptr);
  }

  // Replaces the input service by one with these spare keycode settings.
  void UseInput(uint64_t spareHoldMs, size_t maxSpares) {
    scope_.reset();
    input_ = std::make_unique<TKvmX11Input>(
        std::vector<TKvmX11Locker>{{{"/bin/true", "true"}}}, spareHoldMs, maxSpares);
    TKvmPlatform p;
    p.Display = &screen_;
    p.Session = &session_;
    p.Cursor = &cursor_;
    p.Input = input_.get();
    scope_ = std::make_unique<TKvmPlatformScope>(p);
  }

  void TearDown() override {
    window_.reset();
    scope_.reset();
    input_.reset();
    KvmInputUnit().Reset();
    KvmMonitorUnit().Reset();
  }

  // Presses and releases a key through the unit; returns the key events received.
  std::vector<Received> Tap(uint16_t vk) {
    InjectKey(true, vk);
    InjectKey(false, vk);
    return window_->Keys();
  }

  TKvmX11Screen screen_;
  TKvmX11Session session_;
  TKvmX11Cursor cursor_;
  std::unique_ptr<TKvmX11Input> input_;
  std::unique_ptr<TKvmPlatformScope> scope_;
  std::unique_ptr<TestWindow> window_;
};

// --- Pointer ---------------------------------------------------------------------------

TEST_F(X11InputTest, PointerMovesToThePixelAndButtonsArriveThere) {
  // The unit's buttons: 1 left, 2 right, 3 middle; X numbers middle 2 and right 3.
  const struct {
    uint8_t Button;
    unsigned XButton;
    int X, Y;
  } cases[] = {{1, 1, 0, 0}, {2, 3, 639, 479}, {3, 2, 321, 17}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Button);
    uint16_t nx = Norm(c.X, kScreenW), ny = Norm(c.Y, kScreenH);
    InjectPointerEvent(0, 0, nx, ny);
    int32_t x = -1, y = -1;
    ASSERT_TRUE(cursor_.GetCursorPos(x, y));
    EXPECT_EQ(x, c.X);
    EXPECT_EQ(y, c.Y);
    InjectPointerEvent(1, c.Button, nx, ny);
    InjectPointerEvent(2, c.Button, nx, ny);
    std::vector<Received> got = window_->Take();
    std::vector<Received> buttons;
    for (const Received& r : got)
      if (r.Type == ButtonPress || r.Type == ButtonRelease) buttons.push_back(r);
    ASSERT_EQ(buttons.size(), 2u);
    EXPECT_EQ(buttons[0].Type, ButtonPress);
    EXPECT_EQ(buttons[1].Type, ButtonRelease);
    for (const Received& b : buttons) {
      EXPECT_EQ(b.Detail, c.XButton);
      EXPECT_EQ(b.X, c.X);
      EXPECT_EQ(b.Y, c.Y);
    }
    // The release saw the button held.
    EXPECT_NE(buttons[1].State & (Button1Mask << (c.XButton - 1)), 0u);
  }
}

TEST_F(X11InputTest, WheelNotchesBecomeClicksOfButtonsFourAndFive) {
  InjectPointerEvent(0, 0, Norm(100, kScreenW), Norm(100, kScreenH));
  window_->Take();
  const struct {
    int16_t Delta;
    unsigned Button;
    size_t Clicks;
  } cases[] = {{1, 4, 1}, {3, 4, 3}, {-2, 5, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Delta);
    InjectWheel(c.Delta);
    std::vector<Received> got = window_->Take();
    ASSERT_EQ(got.size(), 2 * c.Clicks);
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Type, i % 2 == 0 ? ButtonPress : ButtonRelease);
      EXPECT_EQ(got[i].Detail, c.Button);
    }
  }
  InjectWheel(0);
  EXPECT_TRUE(window_->Take().empty());
}

TEST_F(X11InputTest, HostileWheelAmountIsBounded) {
  InjectPointerEvent(0, 0, Norm(10, kScreenW), Norm(10, kScreenH));
  window_->Take();
  InjectWheel(-32768);
  EXPECT_EQ(window_->Take().size(), 2 * size_t(KvmX11MaxWheelClicks));
  // Less than a notch still scrolls once.
  TKvmInputRecord r;
  r.Flags = KvmMouseWheel;
  r.MouseData = 30;
  EXPECT_EQ(input_->SendInput({&r, 1}), 1u);
  std::vector<Received> got = window_->Take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Detail, 4u);
}

// --- Keys ------------------------------------------------------------------------------

TEST_F(X11InputTest, VirtualKeysArriveAsTheirKeysyms) {
  const struct {
    uint16_t Vk;
    KeySym Sym;
  } cases[] = {
      {'A', XK_a},          {'Z', XK_z},           {'0', XK_0},           {'7', XK_7},
      {0x70, XK_F1},        {0x7B, XK_F12},        {0x0D, XK_Return},     {0x08, XK_BackSpace},
      {0x09, XK_Tab},       {0x1B, XK_Escape},     {0x20, XK_space},      {0x25, XK_Left},
      {0x26, XK_Up},        {0x27, XK_Right},      {0x28, XK_Down},       {0x21, XK_Prior},
      {0x22, XK_Next},      {0x23, XK_End},        {0x24, XK_Home},       {0x2D, XK_Insert},
      {0x2E, XK_Delete},    {0xA0, XK_Shift_L},    {0xA1, XK_Shift_R},    {0xA2, XK_Control_L},
      {0xA3, XK_Control_R}, {0xA4, XK_Alt_L},      {0x5B, XK_Super_L},    {0x6A, XK_KP_Multiply},
      {0x6B, XK_KP_Add},    {0x6D, XK_KP_Subtract}, {0x6F, XK_KP_Divide}, {0xBA, XK_semicolon},
      {0xBB, XK_equal},     {0xBC, XK_comma},      {0xBD, XK_minus},      {0xBE, XK_period},
      {0xBF, XK_slash},     {0xC0, XK_grave},      {0xDB, XK_bracketleft}, {0xDC, XK_backslash},
      {0xDD, XK_bracketright}, {0xDE, XK_apostrophe}, {0x13, XK_Pause},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Vk);
    std::vector<Received> keys = Tap(c.Vk);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].Type, KeyPress);
    EXPECT_EQ(keys[1].Type, KeyRelease);
    EXPECT_EQ(keys[0].Detail, keys[1].Detail);
    EXPECT_EQ(keys[0].Sym, c.Sym);
    uint16_t scan = 0;
    ASSERT_TRUE(input_->MapVirtualKey(c.Vk, scan));
    EXPECT_EQ(scan + 8u, keys[0].Detail);  // the scan code is the kernel key code
  }
}

TEST_F(X11InputTest, HeldModifierChangesTheCharacter) {
  InjectKey(true, 0x10);  // Shift
  InjectKey(true, 'Q');
  InjectKey(false, 'Q');
  InjectKey(false, 0x10);
  std::vector<Received> keys = window_->Keys();
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[1].Sym, XK_Q);
  EXPECT_EQ(keys[1].Text, "Q");
  EXPECT_NE(keys[1].State & ShiftMask, 0u);
  EXPECT_EQ(Tap('Q')[0].Text, "q");  // and nothing stayed held
}

TEST_F(X11InputTest, KeyWithoutMappingIsDroppedWithoutError) {
  for (uint16_t vk : {uint16_t(0x07), uint16_t(0xFF), uint16_t(0xE8)}) {
    SCOPED_TRACE(vk);
    uint16_t scan = 7;
    EXPECT_FALSE(input_->MapVirtualKey(vk, scan));
    EXPECT_EQ(scan, 0);
    EXPECT_NO_THROW(InjectKey(true, vk));
    EXPECT_NO_THROW(InjectKey(false, vk));
  }
  EXPECT_TRUE(window_->Keys().empty());
  // A batch stops before such a key: what precedes it is inserted, nothing after it.
  TKvmInputRecord batch[3];
  batch[0].Type = batch[1].Type = batch[2].Type = TKvmInputType::Keyboard;
  batch[0].Vk = 'B';
  batch[1].Vk = 0x07;
  batch[2].Vk = 'C';
  EXPECT_EQ(input_->SendInput(batch), 1u);
  std::vector<Received> keys = window_->Keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].Sym, XK_b);
  TKvmInputRecord release = batch[0];
  release.Flags = KvmKeyUp;
  EXPECT_EQ(input_->SendInput({&release, 1}), 1u);
}

TEST_F(X11InputTest, ShortcutArrivesInOrderWithModifiersHeld) {
  InjectShortcut({0x11, 0x10, 'T'});  // Ctrl+Shift+T
  std::vector<Received> keys = window_->Keys();
  ASSERT_EQ(keys.size(), 6u);
  const KeySym order[] = {XK_Control_L, XK_Shift_L, XK_t, XK_t, XK_Shift_L, XK_Control_L};
  for (size_t i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(keys[i].Type, i < 3 ? KeyPress : KeyRelease);
    // The keysym of the key itself, whatever the modifiers make of it.
    EXPECT_EQ(XkbKeycodeToKeysym(window_->Dpy(), KeyCode(keys[i].Detail), 0, 0), order[i]);
  }
  EXPECT_EQ(keys[2].State & (ControlMask | ShiftMask), unsigned(ControlMask | ShiftMask));
  // An unmappable key refuses the whole shortcut before anything is sent.
  EXPECT_THROW(InjectShortcut({0x11, 0x07}), Exception);
  EXPECT_THROW(InjectShortcut({0x11}), Exception);
  EXPECT_TRUE(window_->Keys().empty());
}

TEST_F(X11InputTest, InputFromAnotherThreadUsesItsOwnConnection) {
  std::thread other([] {
    InjectKey(true, 'K');
    InjectKey(false, 'K');
  });
  other.join();
  std::vector<Received> keys = window_->Keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].Sym, XK_k);
}

// --- Unicode ---------------------------------------------------------------------------

TEST_F(X11InputTest, CodePointsAreTypedThroughSpareKeycodesThenRestored) {
  const std::vector<KeySym> before = KeyboardMap(window_->Dpy());
  const struct {
    uint32_t Cp;
    KeySym Sym;
    std::string Text;  // XLookupString's Latin-1 text
  } cases[] = {{0xE9, XK_eacute, "\xE9"},  // é
               {0x20AC, 0x10020AC, ""},    // €
               {0x1F600, 0x101F600, ""},   // 😀, a surrogate pair at the unit
               {0xE9, XK_eacute, "\xE9"},  // again: its keycode is still bound
               {'a', XK_a, "a"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Cp);
    InjectCodePoint(c.Cp);
    std::vector<Received> keys = window_->Keys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].Type, KeyPress);
    EXPECT_EQ(keys[1].Type, KeyRelease);
    EXPECT_EQ(keys[0].Sym, c.Sym);
    EXPECT_EQ(keys[0].Text, c.Text);
  }
  // Shift does not change a typed character.
  InjectKey(true, 0xA0);
  InjectCodePoint(0xE9);
  InjectKey(false, 0xA0);
  std::vector<Received> keys = window_->Keys();
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[1].Sym, XK_eacute);

  EXPECT_NE(KeyboardMap(window_->Dpy()), before);
  input_->RestoreKeyboardMapping();
  EXPECT_EQ(KeyboardMap(window_->Dpy()), before);
}

TEST_F(X11InputTest, ManyCodePointsReuseTheSpareKeycodes) {
  UseInput(20, 4);
  const std::vector<KeySym> before = KeyboardMap(window_->Dpy());
  // More distinct characters than spare keycodes: each still arrives as itself.
  for (uint32_t cp = 0x3B1; cp < 0x3B1 + 2 * 4 + 1; ++cp) {  // α, β, ...
    SCOPED_TRACE(cp);
    InjectCodePoint(cp);
    std::vector<Received> keys = window_->Keys();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].Sym, KeySym(0x1000000 + cp));
  }
  EXPECT_EQ(input_->SpareCount(), 4u);
  scope_.reset();
  input_.reset();  // the service gives the keycodes back when it goes
  EXPECT_EQ(KeyboardMap(window_->Dpy()), before);
}

TEST_F(X11InputTest, KeyboardCharactersAreTypedWithoutTouchingTheMap) {
  ::Display* dpy = window_->Dpy();
  const std::vector<KeySym> before = KeyboardMap(dpy);
  Tap(0xA0);  // the server's first XTEST key switches keyboards, which sends a notice
  const int notices = window_->MappingNotices();
  std::vector<uint32_t> ascii;
  for (uint32_t cp = 0x20; cp <= 0x7E; ++cp) ascii.push_back(cp);
  for (uint32_t cp : ascii) InjectCodePoint(cp);
  std::vector<Received> keys = window_->Keys();
  EXPECT_EQ(TypedText(keys), ascii);
  for (const Received& k : keys) {
    if (k.Type != KeyPress || IsModifierKey(k.Sym)) continue;
    // Typed through its own key, Shift pressed just for the characters that need it.
    const int c = int(CodePointOf(k.Sym));
    if (!isalpha(c)) continue;
    EXPECT_EQ((k.State & ShiftMask) != 0, isupper(c) != 0) << c;
    EXPECT_EQ(XkbKeycodeToKeysym(dpy, KeyCode(k.Detail), 0, 0), KeySym(tolower(c))) << c;
  }
  EXPECT_EQ(window_->MappingNotices(), notices);
  EXPECT_EQ(KeyboardMap(dpy), before);
  EXPECT_EQ(input_->SpareCount(), 0u);  // never needed
  // No modifier stays down (nor locked).
  XkbStateRec st{};
  ASSERT_EQ(XkbGetState(dpy, XkbUseCoreKbd, &st), Success);
  EXPECT_EQ(st.base_mods, 0);
  EXPECT_EQ(Tap('Q')[0].Text, "q");
}

// A long text of keyboard characters and as many distinct other characters as there are
// spare keycodes, sent in one go: a client that reads its events only afterwards (so with
// the map as it is at the end) still reads every character as typed.
TEST_F(X11InputTest, LongMixedTextArrivesExactlyAtAClientThatReadsLate) {
  const std::vector<uint32_t> others = {
      0xE9,    0xFC,    0xDF,    0xF1,             // é ü ß ñ
      0x436,   0x449,   0x44B,   0x42F,   0x451,   // ж щ ы Я ё
      0x4E2D,  0x6587,  0x5B57,  0x8BED,           // 中 文 字 语
      0x1F600, 0x1F389, 0x1F680,                   // 😀 🎉 🚀 (surrogate pairs)
  };
  // The notices one binding sends this client.
  Tap(0xA0);  // the server's first XTEST key switches keyboards, which sends a notice
  const int notices = window_->MappingNotices();
  InjectCodePoint(others[0]);
  window_->Keys();
  const int perBinding = window_->MappingNotices() - notices;
  ASSERT_GT(perBinding, 0);
  const std::string ascii = "The quick brown fox, 12 + 30 = 42! {x:[y]} ~`@#$%^&*()_|\\;'\"<>?/ ";
  std::vector<uint32_t> text;
  for (size_t i = 0; text.size() < 300; ++i) {
    text.push_back(uint8_t(ascii[i % ascii.size()]));
    if (i % 3 == 0) text.push_back(others[(i / 3) % others.size()]);
  }
  for (uint32_t cp : text) InjectCodePoint(cp);
  ASSERT_GE(input_->SpareCount(), others.size()) << "too few spare keycodes on this server";
  const std::vector<Received> keys = window_->Keys();
  EXPECT_EQ(TypedText(keys), text);
  // One binding per distinct character outside the keyboard, never one more.
  EXPECT_EQ(window_->MappingNotices() - notices, perBinding * int(others.size()));
}

// More distinct characters than spare keycodes: a spare is rebound only once its last press
// is old enough, so a client that reads its events a little late, but within that time,
// still reads each character as typed.
TEST_F(X11InputTest, SpareKeycodesAreReboundOnlyAfterTheHoldTime) {
  constexpr uint64_t kHoldMs = 100;
  constexpr size_t kSpares = 4;
  UseInput(kHoldMs, kSpares);
  std::vector<uint32_t> text;
  for (uint32_t cp = 0x3B1; cp < 0x3B1 + 6 * kSpares; ++cp) text.push_back(cp);  // α, β, ...

  // A client that reads on its own thread, 2 ms per key event; Escape ends it.
  std::vector<Received> received;
  std::thread reader([this, &received] {
    ::Display* dpy = window_->Dpy();
    for (;;) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == MappingNotify) XRefreshKeyboardMapping(&e.xmapping);
      if (e.type != KeyPress && e.type != KeyRelease) continue;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      Received r;
      r.Type = e.type;
      char text[16];
      XLookupString(&e.xkey, text, sizeof text, &r.Sym, nullptr);
      if (r.Sym == XK_Escape) break;
      received.push_back(r);
    }
  });
  const uint64_t start = KvmTickMs();
  for (uint32_t cp : text) InjectCodePoint(cp);
  const uint64_t elapsed = KvmTickMs() - start;
  InjectKey(true, 0x1B);
  InjectKey(false, 0x1B);
  reader.join();
  EXPECT_EQ(TypedText(received), text);
  // Each round of spares after the first waited for the hold time.
  EXPECT_GE(elapsed, (text.size() / kSpares - 1) * kHoldMs);
  EXPECT_EQ(input_->SpareCount(), kSpares);
}

TEST_F(X11InputTest, LoneSurrogatesAndControlCharactersTypeNothing) {
  auto unit = [](uint16_t u, bool up) {
    TKvmInputRecord r;
    r.Type = TKvmInputType::Keyboard;
    r.Scan = u;
    r.Flags = KvmKeyUnicode | (up ? KvmKeyUp : 0);
    return r;
  };
  // A low half alone, a high half followed by another character, a control character.
  const TKvmInputRecord records[] = {unit(0xDC00, false), unit(0xDC00, true),
                                     unit(0xD83D, false), unit(0xD83D, true),
                                     unit('x', false),    unit('x', true),
                                     unit(0xDE00, false), unit(0xDE00, true),
                                     unit(0x07, false),   unit(0x07, true)};
  EXPECT_EQ(input_->SendInput(records), std::size(records));
  std::vector<Received> keys = window_->Keys();
  ASSERT_EQ(keys.size(), 2u);  // only the x
  EXPECT_EQ(keys[0].Sym, XK_x);
}

// --- Cursor ----------------------------------------------------------------------------

// A 16 x 16 core cursor: rows 0..7 opaque, left half the foreground colour (red), right half
// the background colour (blue); rows 8..15 transparent. Hot spot (3, 5).
Cursor MakeCursor(::Display* dpy, Window win, unsigned short red) {
  unsigned char source[32], mask[32];
  for (int row = 0; row < 16; ++row) {
    source[row * 2] = 0xFF;  // the left 8 pixels (least significant bit first)
    source[row * 2 + 1] = 0x00;
    mask[row * 2] = mask[row * 2 + 1] = row < 8 ? 0xFF : 0x00;
  }
  Pixmap src = XCreateBitmapFromData(dpy, win, reinterpret_cast<char*>(source), 16, 16);
  Pixmap msk = XCreateBitmapFromData(dpy, win, reinterpret_cast<char*>(mask), 16, 16);
  XColor fg{}, bg{};
  fg.red = red;
  bg.blue = 0xFFFF;
  Cursor cursor = XCreatePixmapCursor(dpy, src, msk, &fg, &bg, 3, 5);
  XFreePixmap(dpy, src);
  XFreePixmap(dpy, msk);
  return cursor;
}

TEST_F(X11InputTest, CursorShapeAndPositionAreRead) {
  ::Display* dpy = window_->Dpy();
  Cursor red = MakeCursor(dpy, window_->Win(), 0xFFFF);
  XDefineCursor(dpy, window_->Win(), red);
  XSync(dpy, False);
  const uint16_t nx = Norm(200, kScreenW), ny = Norm(150, kScreenH);
  InjectPointerEvent(0, 0, nx, ny);

  uint16_t cx = 0, cy = 0;
  TKvmCursorShape shape;
  ASSERT_TRUE(QueryCursorState(cx, cy, shape));
  uint16_t ex = 0, ey = 0;
  ASSERT_TRUE(ScreenToNormalized({0, 0, kScreenW, kScreenH}, 200, 150, ex, ey));
  EXPECT_EQ(cx, ex);
  EXPECT_EQ(cy, ey);
  ASSERT_EQ(shape.Width, 16);
  ASSERT_EQ(shape.Height, 16);
  EXPECT_EQ(shape.HotX, 3);
  EXPECT_EQ(shape.HotY, 5);
  EXPECT_EQ(shape.Hash, CursorShapeHash(shape));
  auto pixel = [&shape](int x, int y) {
    const char* p = shape.Pixels.data() + (y * 16 + x) * 4;
    return std::vector<uint8_t>(p, p + 4);
  };
  EXPECT_EQ(pixel(0, 0), (std::vector<uint8_t>{0, 0, 255, 255}));    // red, opaque
  EXPECT_EQ(pixel(15, 7), (std::vector<uint8_t>{255, 0, 0, 255}));   // blue, opaque
  EXPECT_EQ(pixel(4, 8), (std::vector<uint8_t>{0, 0, 0, 0}));        // transparent
  EXPECT_EQ(pixel(15, 15), (std::vector<uint8_t>{0, 0, 0, 0}));

  // Another cursor: another handle, another shape.
  TKvmCursorInfo first;
  ASSERT_TRUE(cursor_.GetCursorInfo(first));
  Cursor black = MakeCursor(dpy, window_->Win(), 0);
  XDefineCursor(dpy, window_->Win(), black);
  XSync(dpy, False);
  TKvmCursorInfo second;
  ASSERT_TRUE(cursor_.GetCursorInfo(second));
  EXPECT_NE(second.Handle, 0u);
  EXPECT_NE(second.Handle, first.Handle);
  TKvmCursorShape next;
  ASSERT_TRUE(QueryCursorState(cx, cy, next));
  EXPECT_NE(next.Hash, shape.Hash);
  EXPECT_EQ(std::vector<uint8_t>(next.Pixels.begin(), next.Pixels.begin() + 4),
            (std::vector<uint8_t>{0, 0, 0, 255}));
  XFreeCursor(dpy, red);
  XFreeCursor(dpy, black);

  // A handle never seen is refused.
  TKvmIconInfo icon;
  EXPECT_FALSE(cursor_.GetIconInfo(second.Handle + 12345, icon));
}

// Every frame asks for the cursor: once the image is known, that costs the position query
// alone, and another cursor is still seen at the next call.
TEST_F(X11InputTest, TheCursorImageIsFetchedOnlyWhenTheCursorChanged) {
  ::Display* own = KvmX11Display();  // the cursor service uses this thread's connection
  ASSERT_NE(own, nullptr);
  TKvmCursorInfo first, again, other;
  ASSERT_TRUE(cursor_.GetCursorInfo(first));
  for (int i = 0; i < 3; ++i) {
    const unsigned long before = NextRequest(own);
    ASSERT_TRUE(cursor_.GetCursorInfo(again));
    EXPECT_EQ(NextRequest(own) - before, 1u) << "more than the pointer's position was asked";
    EXPECT_EQ(again.Handle, first.Handle);
  }
  ::Display* dpy = window_->Dpy();
  Cursor red = MakeCursor(dpy, window_->Win(), 0xFFFF);
  XDefineCursor(dpy, window_->Win(), red);
  XSync(dpy, False);
  ASSERT_TRUE(cursor_.GetCursorInfo(other));
  EXPECT_NE(other.Handle, first.Handle);
  int32_t w = 0, h = 0;
  EXPECT_TRUE(cursor_.GetBitmapSize(other.Handle, w, h));
  EXPECT_EQ(w, 16);
  XUndefineCursor(dpy, window_->Win());
  XFreeCursor(dpy, red);
  XSync(dpy, False);
  ASSERT_TRUE(cursor_.GetCursorInfo(again));
  EXPECT_NE(again.Handle, other.Handle);
}

TEST(X11CursorCompose, PremultipliedImageOverBackground) {
  const struct {
    uint32_t Argb;
    uint8_t Bg;
    uint8_t B, G, R;
  } cases[] = {
      {0xFF102030, 200, 0x30, 0x20, 0x10},  // opaque: the image alone
      {0x00000000, 77, 77, 77, 77},          // transparent: the background alone
      {0x80400000, 255, 127, 127, 64 + 127},  // half: source + background x 127 / 255
      {0x80FF0000, 0, 0, 0, 0x80},            // a channel above alpha is clamped to it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Argb);
    TKvmX11CursorImage image;
    image.Width = image.Height = 1;
    image.Argb = {c.Argb};
    uint8_t px[4 * 4];
    for (int i = 0; i < 16; ++i) px[i] = (i % 4 == 3) ? 0xAB : c.Bg;
    TKvmCursorSurface surface{1, px, 2, 2};
    TKvmX11Cursor::Compose(image, surface, 2, 2);  // stretched over all four pixels
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(px[i * 4 + 0], c.B);
      EXPECT_EQ(px[i * 4 + 1], c.G);
      EXPECT_EQ(px[i * 4 + 2], c.R);
      EXPECT_EQ(px[i * 4 + 3], 0xAB);  // untouched
    }
  }
}

// --- Session, lock and secure attention ------------------------------------------------

// True while MIT-SCREEN-SAVER reports the saver on.
bool SaverOn(::Display* dpy) {
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  bool on = XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), info) && info->state == ScreenSaverOn;
  XFree(info);
  return on;
}

// The server's idle blanking is no lock: the desktop stays ours, so the session stays active
// and the input that wakes the screen is let through, as a local user's.
TEST_F(X11InputTest, IdleBlankingIsNotALockAndInputWakesTheScreen) {
  ::Display* dpy = window_->Dpy();
  const std::pair<const char*, std::function<void()>> wakers[] = {
      {"pointer", [] { InjectPointerEvent(0, 0, Norm(40, kScreenW), Norm(30, kScreenH)); }},
      {"key", [] {
         InjectKey(true, 0x10);
         InjectKey(false, 0x10);
       }},
  };
  for (const auto& [name, wake] : wakers) {
    SCOPED_TRACE(name);
    XForceScreenSaver(dpy, ScreenSaverActive);
    XSync(dpy, False);
    ASSERT_TRUE(SaverOn(dpy));
    EXPECT_TRUE(IsInputDesktopOurs());
    std::string id;
    EXPECT_EQ(QuerySessionState(id), 1);
    EXPECT_EQ(id, "windows:" +
                      std::to_string(TKvmX11Session::SessionIdOf(TKvmXvfb::Shared().Name())));
    wake();
    EXPECT_FALSE(SaverOn(dpy));
  }
  XForceScreenSaver(dpy, ScreenSaverReset);
  XSync(dpy, False);
  EXPECT_EQ(session_.OpenDesktops(), 0);
}

// A real locker from the distribution, started by the default list on a plain X server: the
// session is locked while it holds the screen and active again once it ended.
TEST_F(X11InputTest, ARealLockerLocksTheSessionUntilItEnds) {
  if (access("/usr/bin/xsecurelock", X_OK) != 0) GTEST_SKIP() << "xsecurelock is not installed";
  EnvScope env({{"XDG_SESSION_ID", std::nullopt}, {"XDG_CURRENT_DESKTOP", std::nullopt}});
  TKvmX11Input standard;
  ASSERT_TRUE(standard.LockWorkStation());
  const int pid = standard.LastLocker();
  ASSERT_GT(pid, 0);
  std::string id;
  const bool locked = KvmWaitUntil([] { return !IsInputDesktopOurs(); });
  EXPECT_TRUE(locked) << "the locker's window never showed";
  if (locked) {
    EXPECT_EQ(QuerySessionState(id), 2);
  }
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  EXPECT_TRUE(KvmWaitUntil([pid] { return ProcessGone(pid); })) << "the ended locker was not reaped";
  EXPECT_TRUE(KvmWaitUntil([] { return IsInputDesktopOurs(); }));
  EXPECT_EQ(QuerySessionState(id), 1);
}

TEST(X11SessionId, FromDisplayName) {
  const struct {
    const char* Name;
    uint32_t Id;
  } cases[] = {{":0", 1},     {":0.0", 1},     {"host:12.1", 13}, {"unix:3", 4},
               {"", 0},       {"nocolon", 0},  {":", 0},          {":x", 0},
               {":4294967294", 0}, {":99999999999999999999", 0}};
  for (const auto& c : cases) EXPECT_EQ(TKvmX11Session::SessionIdOf(c.Name), c.Id) << c.Name;
}

TEST_F(X11InputTest, LockStartsTheFirstLockerThatAppliesAndSecureAttentionIsUnavailable) {
  EnvScope env({{"XDG_SESSION_ID", std::nullopt}, {"XDG_CURRENT_DESKTOP", std::nullopt}});
  EXPECT_TRUE(TryLockWorkStation());  // /bin/true
  using Use = TKvmX11LockerUse;
  const struct {
    const char* Name;
    std::vector<TKvmX11Locker> Lockers;
    bool Ok;
  } cases[] = {
      {"none", {}, false},
      {"not installed", {{{"/nonexistent/locker", "locker"}}}, false},
      {"not an absolute path: never searched for", {{{"true", "true"}}}, false},
      {"no argument vector", {{{"/bin/true"}}}, false},
      {"started: how it ends is not waited for", {{{"/bin/false", "false"}}}, true},
      {"no desktop named", {{{"/bin/true", "true"}, Use::NamedDesktop}}, false},
      {"no logind session", {{{"/bin/true", "true"}, Use::LogindSession}}, false},
      {"the next one", {{{"/nonexistent/locker", "locker"}}, {{"/bin/true", "true"}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TKvmX11Input input(c.Lockers);
    EXPECT_EQ(input.LockWorkStation(), c.Ok);
    EXPECT_EQ(input.LastLocker() != 0, c.Ok);
  }
  EXPECT_FALSE(TKvmX11LockerContext::Now().NamedDesktop);
  EXPECT_FALSE(TKvmX11LockerContext::Now().LogindSession);
  {
    EnvScope named({{"XDG_CURRENT_DESKTOP", "XFCE"}});
    EXPECT_TRUE(TKvmX11LockerContext::Now().NamedDesktop);
  }
  {
    // A login over ssh: a logind session, but not the display's.
    EnvScope ssh({{"XDG_SESSION_ID", "7"}, {"XDG_SESSION_TYPE", "tty"}});
    EXPECT_FALSE(TKvmX11LockerContext::Now().LogindSession);
  }
  {
    EnvScope graphical({{"XDG_SESSION_ID", "7"}, {"XDG_SESSION_TYPE", "x11"}});
    EXPECT_EQ(TKvmX11LockerContext::Now().LogindSession, access("/run/systemd/seats", F_OK) == 0);
  }
  TKvmX11Input standard;
  EXPECT_EQ(standard.SendSecureAttention(true), TKvmSasCall::SasLibraryMissing);
  int32_t asUser = 0;
  EXPECT_TRUE(GetSasMode(asUser));  // an X client has UI access
  EXPECT_EQ(asUser, 1);
  EXPECT_EQ(InjectSas(), 0);  // the service is missing
}

// The lock answers as soon as the locker started, and the locker lives on its own: in a
// session of its own, with no signal blocked or ignored (this process ignores SIGPIPE), and
// reaped once it ends.
TEST_F(X11InputTest, ALockerRunsDetachedAndIsReapedWhenItEnds) {
  TKvmX11Input input({{{"/bin/sleep", "sleep", "60"}}});
  ASSERT_TRUE(input.LockWorkStation());
  const int pid = input.LastLocker();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, 0), 0) << "the locker should still run";
  // The state the process was started with: exec of the locker may not have happened yet.
  ASSERT_TRUE(KvmWaitUntil([pid] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    return std::getline(in, comm) && comm == "sleep";
  }));
  EXPECT_EQ(std::stoull(ProcStatus(pid, "SigBlk"), nullptr, 16), 0u);
  EXPECT_EQ(std::stoull(ProcStatus(pid, "SigIgn"), nullptr, 16) & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(getsid(pid), pid);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_TRUE(KvmWaitUntil([pid] { return ProcessGone(pid); })) << "the ended locker was not reaped";
}

// Lock requests from many threads at once while a locker holds the screen: one locker runs,
// every request is answered from it, and one thread waits for it whatever the number of
// requests. Once it has ended and been reaped, the next request starts another.
TEST(X11Lock, AStormOfRequestsRunsOneLockerAtATime) {
  const std::set<int> before = Children();
  // A thread started and joined first: a sanitizer's own helper thread, started with the
  // process's first thread, is then in the count before the storm.
  std::thread([] {}).join();
  const int threadsBefore = std::stoi(ProcStatus(getpid(), "Threads"));
  {
    TKvmX11Input input({{{"/bin/sleep", "sleep", "60"}}});
    std::atomic<bool> go{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> storm;
    for (int t = 0; t < 16; ++t)
      storm.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 10; ++i) answered += input.LockWorkStation() ? 1 : 0;
      });
    go = true;
    for (std::thread& t : storm) t.join();
    EXPECT_EQ(answered.load(), 160);

    std::set<int> started;
    for (int pid : Children())
      if (!before.count(pid)) started.insert(pid);
    EXPECT_EQ(started.size(), 1u);
    EXPECT_EQ(started.count(input.LastLocker()), 1u);
    EXPECT_LE(std::stoi(ProcStatus(getpid(), "Threads")), threadsBefore + 1);

    const int first = input.LastLocker();
    for (int pid : started) kill(pid, SIGKILL);
    ASSERT_TRUE(KvmWaitUntil([&] {
      return std::all_of(started.begin(), started.end(), ProcessGone);
    })) << "the ended locker was not reaped";
    // Reaped and forgotten: the next request starts a locker again.
    ASSERT_TRUE(input.LockWorkStation());
    const int second = input.LastLocker();
    EXPECT_NE(second, first);
    EXPECT_EQ(kill(second, 0), 0);
    kill(second, SIGKILL);
    EXPECT_TRUE(KvmWaitUntil([second] { return ProcessGone(second); }));
  }
}

// A key held down is released on the keycode its press went to, whatever another client did
// to the map in between: its keysym moved to another keycode, or left the map.
TEST_F(X11InputTest, AKeyIsReleasedOnTheKeycodeItWasPressedOn) {
  ::Display* dpy = window_->Dpy();
  const KeyCode a = XKeysymToKeycode(dpy, XK_a);
  ASSERT_NE(a, 0);
  const int spare = EmptyKeycode(dpy);
  ASSERT_NE(spare, 0);
  int minCode = 0, maxCode = 0;
  XDisplayKeycodes(dpy, &minCode, &maxCode);
  const std::vector<KeySym> map = KeyboardMap(dpy);
  const int per = int(map.size() / size_t(maxCode - minCode + 1));
  std::vector<KeySym> row(map.begin() + (a - minCode) * per, map.begin() + (a - minCode + 1) * per);
  auto restore = [&] {
    std::vector<KeySym> empty(size_t(per), NoSymbol);
    XChangeKeyboardMapping(dpy, a, per, row.data(), 1);
    XChangeKeyboardMapping(dpy, spare, per, empty.data(), 1);
    XSync(dpy, False);
  };
  for (bool moved : {true, false}) {
    SCOPED_TRACE(moved ? "moved" : "removed");
    InjectKey(true, 'A');
    KeySym none = NoSymbol, sym = XK_a;
    XChangeKeyboardMapping(dpy, a, 1, &none, 1);
    if (moved) XChangeKeyboardMapping(dpy, spare, 1, &sym, 1);
    XSync(dpy, False);
    EXPECT_NO_THROW(InjectKey(false, 'A'));
    std::vector<Received> keys = window_->Keys();
    restore();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].Type, KeyPress);
    EXPECT_EQ(keys[1].Type, KeyRelease);
    EXPECT_EQ(keys[0].Detail, a);
    EXPECT_EQ(keys[1].Detail, a);
    char down[32];
    XQueryKeymap(dpy, down);
    EXPECT_EQ(down[a / 8] & (1 << (a % 8)), 0) << "the key stayed down";
  }
  EXPECT_EQ(Tap('A')[0].Sym, XK_a);  // pressed anew: looked up in the map again
}

TEST_F(X11InputTest, KeyMapChangesByAnotherClientAreFollowed) {
  ::Display* dpy = window_->Dpy();
  uint16_t scan = 0;
  ASSERT_FALSE(input_->MapVirtualKey(0x87, scan)) << "F24 is already on the keyboard";
  InjectKey(true, 0x87);  // dropped
  InjectKey(false, 0x87);
  EXPECT_TRUE(window_->Keys().empty());

  // Another client puts F24 on an empty keycode.
  const int spare = EmptyKeycode(dpy);
  ASSERT_NE(spare, 0);
  KeySym sym = XK_F24;
  XChangeKeyboardMapping(dpy, spare, 1, &sym, 1);
  XSync(dpy, False);

  EXPECT_TRUE(input_->MapVirtualKey(0x87, scan));
  EXPECT_EQ(scan + 8, spare);
  std::vector<Received> keys = Tap(0x87);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].Detail, unsigned(spare));

  sym = NoSymbol;
  XChangeKeyboardMapping(dpy, spare, 1, &sym, 1);
  XSync(dpy, False);
  EXPECT_FALSE(input_->MapVirtualKey(0x87, scan));
}

}  // namespace
