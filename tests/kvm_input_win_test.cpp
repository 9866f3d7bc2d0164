#include "kvm_input_win.h"

#include <gtest/gtest.h>

#include "kvm_monitors.h"
#include "kvm_platform.h"
#include "kvm_sim_cursor.h"
#include "kvm_sim_desktop.h"
#include "kvm_sim_display.h"
#include "kvm_sim_input.h"
#include "kvm_sim_session.h"

namespace {

// The whole simulated desktop installed, the whole virtual desktop as capture target, and
// the pointer parked away from where the tests aim.
class InputTest : public testing::Test {
 protected:
  InputTest() : display(desk), session(desk), cursor(desk), input(desk), scope(Platform()) {
    KvmInputUnit().Reset();
    KvmMonitorUnit().Reset();
    std::string err;
    EXPECT_TRUE(SelectMonitor(0, err));
    desk.SetPointer(700, 700);
  }
  ~InputTest() override {
    KvmInputUnit().Reset();
    KvmMonitorUnit().Reset();
  }

  TKvmPlatform Platform() {
    TKvmPlatform p;
    p.Clock = &desk.clock;
    p.Display = &display;
    p.Session = &session;
    p.Cursor = &cursor;
    p.Input = &input;
    return p;
  }

  // The exception text of `f`, or "" when it does not raise.
  template <typename F>
  static std::string Raised(F f) {
    try {
      f();
    } catch (const Exception& e) {
      return e.what();
    }
    return "";
  }

  static TKvmInputRecord Mouse(int32_t dx, int32_t dy, uint32_t data, uint32_t flags) {
    TKvmInputRecord r;
    r.Dx = dx;
    r.Dy = dy;
    r.MouseData = data;
    r.Flags = flags;
    return r;
  }
  static TKvmInputRecord Key(uint16_t vk, uint16_t scan, uint32_t flags) {
    TKvmInputRecord r;
    r.Type = TKvmInputType::Keyboard;
    r.Vk = vk;
    r.Scan = scan;
    r.Flags = flags;
    return r;
  }

  TKvmSimDesktop desk;
  TKvmSimDisplay display;
  TKvmSimSession session;
  TKvmSimCursor cursor;
  TKvmSimInput input;
  TKvmPlatformScope scope;
};

const uint32_t kAbsMove = KvmMouseMove | KvmMouseVirtualDesk | KvmMouseAbsolute;

// --- Session queries

TEST_F(InputTest, InputDesktopIsOursOnlyWhenNamesMatchAndItIsNotWinlogon) {
  struct Case {
    std::u16string input, thread;
    bool ours;
  } cases[] = {
      {u"Default", u"Default", true},   {u"default", u"DEFAULT", true},
      {u"Winlogon", u"Winlogon", false}, {u"WINLOGON", u"winlogon", false},
      {u"Screen-saver", u"Default", false},
  };
  for (const Case& c : cases) {
    session.SetInputDesktopName(c.input);
    session.SetThreadDesktopName(c.thread);
    EXPECT_EQ(IsInputDesktopOurs(), c.ours);
  }
  desk.SetWorkstationLocked(true);
  session.SetInputDesktopName(u"Default");
  session.SetThreadDesktopName(u"Default");
  EXPECT_FALSE(IsInputDesktopOurs());
  EXPECT_EQ(session.OpenDesktops(), 0u);
}

TEST_F(InputTest, InputDesktopFailuresAreNotOursAndCloseWhatWasOpened) {
  for (const char* op : {"OpenInputDesktop", "GetUserObjectInformation", "GetThreadDesktop"}) {
    SCOPED_TRACE(op);
    desk.FailNext(op);
    EXPECT_FALSE(IsInputDesktopOurs());
    EXPECT_EQ(session.OpenDesktops(), 0u);
    EXPECT_EQ(session.BadCloses(), 0u);
    EXPECT_TRUE(IsInputDesktopOurs());  // the failure was one call only
  }
}

TEST_F(InputTest, QuerySessionStateNamesTheSession) {
  session.SetSessionId(7);
  std::string id;
  EXPECT_EQ(QuerySessionState(id), 1);
  EXPECT_EQ(id, "windows:7");
  session.SetSessionId(0);
  EXPECT_EQ(QuerySessionState(id), 3);
  EXPECT_EQ(id, "windows:0");
  desk.FailNext("ProcessIdToSessionId");
  EXPECT_EQ(QuerySessionState(id), 0);
  EXPECT_EQ(id, "");
}

// --- Pointer

TEST_F(InputTest, MoveAimsAtThePixelCentreAndClamps) {
  struct Case {
    TKvmSimRect screen;
    int32_t x;
    int32_t dx;
  } cases[] = {
      {{0, 0, 1920, 1080}, 0, 17},
      {{0, 0, 1920, 1080}, 1919, 65518},
      {{0, 0, 1920, 1080}, 1920, 65535},
      {{0, 0, 1920, 1080}, -5, 0},
      {{-1920, 0, 3840, 1080}, 0, 32776},
  };
  for (const Case& c : cases) {
    desk.ClearMonitors();
    desk.AddMonitor(c.screen, "", true);
    desk.SetPointer(c.screen.Left + 600, 600);
    input.ClearLog();
    ASSERT_TRUE(MovePointerTo(c.x, 0));
    ASSERT_EQ(input.Log().size(), 1u);
    EXPECT_EQ(input.Log()[0], Mouse(c.dx, 30, 0, 0xC001)) << c.x;
  }
}

TEST_F(InputTest, MoveSendsNothingWhenThePointerIsAlreadyThere) {
  desk.SetPointer(100, 200);
  EXPECT_TRUE(MovePointerTo(100, 200));
  EXPECT_TRUE(input.Log().empty());

  // The same target again while the pointer sits one pixel off it: nothing either.
  desk.SetPointer(101, 199);
  EXPECT_TRUE(MovePointerTo(100, 200));
  EXPECT_TRUE(input.Log().empty());

  // Two pixels off, or another target one pixel away: sent.
  desk.SetPointer(102, 200);
  EXPECT_TRUE(MovePointerTo(100, 200));
  desk.SetPointer(101, 200);
  EXPECT_TRUE(MovePointerTo(100, 201));
  EXPECT_EQ(input.Log().size(), 2u);
}

TEST_F(InputTest, RefusedMoveKeepsTheLatchOnTheOldTarget) {
  ASSERT_TRUE(MovePointerTo(300, 300));
  desk.FailNext("SendInput");
  EXPECT_FALSE(MovePointerTo(500, 500));
  desk.SetPointer(501, 500);
  EXPECT_TRUE(MovePointerTo(500, 500));  // 500,500 was never reached: sent
  EXPECT_EQ(input.Log().size(), 2u);
}

TEST_F(InputTest, MoveFailsWithoutAVirtualScreen) {
  desk.ClearMonitors();
  EXPECT_FALSE(MovePointerTo(10, 10));
  EXPECT_EQ(input.SendCalls(), 0u);
}

TEST_F(InputTest, ButtonsMoveFirstThenActWherethePointerIs) {
  struct Case {
    uint8_t action, button;
    uint32_t flag;  // 0: no button event
  } cases[] = {
      {1, 1, KvmMouseLeftDown},   {2, 1, KvmMouseLeftUp},   {1, 2, KvmMouseRightDown},
      {2, 2, KvmMouseRightUp},    {1, 3, KvmMouseMiddleDown}, {2, 3, KvmMouseMiddleUp},
      {1, 0, 0},                  {1, 4, 0},                {0, 1, 0},
  };
  for (const Case& c : cases) {
    desk.SetPointer(700, 700);
    input.ClearLog();
    InjectPointerEvent(c.action, c.button, 65535, 0);
    std::vector<TKvmInputRecord> want = {Mouse(65518, 30, 0, kAbsMove)};
    if (c.flag) want.push_back(Mouse(0, 0, 0, c.flag));
    EXPECT_EQ(input.Log(), want) << int(c.action) << " " << int(c.button);
  }
  int32_t x, y;
  desk.Pointer(x, y);
  EXPECT_EQ(x, 1919);
  EXPECT_EQ(y, 0);
}

// A single monitor left of the primary as target: normalized positions land on its pixels,
// sent in absolute units over the whole virtual desktop.
TEST_F(InputTest, PointerOnAMonitorAtNegativeCoordinates) {
  desk.AddMonitor({-1280, 0, 1280, 1024}, "\\\\.\\DISPLAY2");
  std::string err;
  ASSERT_TRUE(SelectMonitor(2, err)) << err;
  InjectPointerEvent(1, 1, 0, 65535);
  int32_t x, y;
  desk.Pointer(x, y);
  EXPECT_EQ(x, -1280);
  EXPECT_EQ(y, 1023);
  ASSERT_EQ(input.Log().size(), 2u);
  EXPECT_EQ(input.Log()[0], Mouse(10, 62107, 0, kAbsMove));  // x 0 of 3200, y 1023 of 1080
}

TEST_F(InputTest, WithoutATargetOnlyAReleaseGoesOnWhereThePointerIs) {
  KvmMonitorUnit().Reset();  // no capture target
  InjectPointerEvent(0, 1, 100, 100);
  InjectPointerEvent(1, 1, 100, 100);
  EXPECT_TRUE(input.Log().empty());
  InjectPointerEvent(2, 1, 100, 100);
  EXPECT_EQ(input.Log(), std::vector<TKvmInputRecord>{Mouse(0, 0, 0, KvmMouseLeftUp)});
}

TEST_F(InputTest, RefusedMoveStopsAPressButNotARelease) {
  desk.FailNext("SendInput");
  EXPECT_EQ(Raised([] { InjectPointerEvent(1, 1, 0, 0); }), "Windows rejected pointer movement.");
  EXPECT_TRUE(input.Log().empty());

  desk.FailNext("SendInput");
  EXPECT_EQ(Raised([] { InjectPointerEvent(2, 2, 0, 0); }), "");
  EXPECT_EQ(input.Log(), std::vector<TKvmInputRecord>{Mouse(0, 0, 0, KvmMouseRightUp)});

  desk.FailNext("SendInput", 2);
  EXPECT_EQ(Raised([] { InjectPointerEvent(2, 2, 0, 0); }),
            "Windows rejected the mouse button event.");
  desk.FailNext("SendInput", 1);
  desk.SetPointer(0, 0);  // already there: no move, so the button is the refused call
  EXPECT_EQ(Raised([] { InjectPointerEvent(1, 3, 0, 0); }),
            "Windows rejected the mouse button event.");
}

TEST_F(InputTest, WheelSendsNotchesOf120) {
  InjectWheel(0);
  EXPECT_EQ(input.SendCalls(), 0u);
  InjectWheel(-3);
  InjectWheel(2);
  EXPECT_EQ(input.Log(), (std::vector<TKvmInputRecord>{Mouse(0, 0, uint32_t(-360), 0x0800),
                                                       Mouse(0, 0, 240, 0x0800)}));
  desk.FailNext("SendInput");
  EXPECT_EQ(Raised([] { InjectWheel(1); }), "Windows rejected the mouse wheel event.");
}

// --- Text and keys

TEST_F(InputTest, CodePointsBecomeUtf16UnitsPressedAndReleased) {
  struct Case {
    uint32_t cp;
    std::vector<uint16_t> units;
  } cases[] = {
      {0x1F, {}}, {0x20, {0x20}}, {0xE9, {0xE9}}, {0xFFFF, {0xFFFF}},
      {0x1F600, {0xD83D, 0xDE00}}, {0x10FFFF, {0xDBFF, 0xDFFF}}, {0x110000, {}},
  };
  for (const Case& c : cases) {
    input.ClearLog();
    uint64_t calls = input.SendCalls();
    InjectCodePoint(c.cp);
    std::vector<TKvmInputRecord> want;
    for (uint16_t u : c.units) {
      want.push_back(Key(0, u, KvmKeyUnicode));
      want.push_back(Key(0, u, KvmKeyUnicode | KvmKeyUp));
    }
    EXPECT_EQ(input.Log(), want) << std::hex << c.cp;
    EXPECT_EQ(input.SendCalls() - calls, want.size());  // one call per event
  }
}

TEST_F(InputTest, RefusedUnicodeStopsAtTheFirstRefusal) {
  desk.FailNext("SendInput");
  EXPECT_EQ(Raised([] { InjectCodePoint(0x1F600); }),
            "Windows rejected Unicode input (session or permissions).");
  EXPECT_EQ(input.SendCalls(), 1u);
}

TEST_F(InputTest, KeysCarryScanCodeAndTheListedKeysAreExtended) {
  InjectKey(true, 0x2E);   // Delete
  InjectKey(false, 0x2E);
  InjectKey(true, 0x0D);   // Enter
  InjectKey(true, 0x2C);   // Print Screen: not extended here
  InjectKey(true, 0xA3);   // right Control
  InjectKey(true, 0xA2);   // left Control
  InjectKey(true, 'A');
  InjectKey(true, 256);    // out of range: dropped
  EXPECT_EQ(input.Log(), (std::vector<TKvmInputRecord>{
                             Key(0x2E, 0x53, KvmKeyExtended),
                             Key(0x2E, 0x53, KvmKeyExtended | KvmKeyUp),
                             Key(0x0D, 0x1C, 0),
                             Key(0x2C, 0x54, 0),
                             Key(0xA3, 0x1D, KvmKeyExtended),
                             Key(0xA2, 0x1D, 0),
                             Key('A', 0x1E, 0),
                         }));
  for (uint16_t vk = 0; vk < 256; ++vk) {
    bool listed = (vk >= 0x21 && vk <= 0x28) || vk == 0x2D || vk == 0x2E || vk == 0x5B ||
                  vk == 0x5C || vk == 0x5D || vk == 0x6F || vk == 0x90 || vk == 0xA3 ||
                  vk == 0xA5;
    EXPECT_EQ(IsKvmExtendedKey(vk), listed) << vk;
  }
}

// The layout's scan code decides the rest: a 0xE0 prefix (media and browser keys) gives the
// flag and only the low byte travels as the scan code, so that Mute is not read as 'D'
// (0x20). Pause (E1 1D 45) goes as Windows' keystroke messages report it, 0x45 without the
// flag: its low byte 0x1D is left Control's, with the flag right Control's; 0x45 with the
// flag is Num Lock.
TEST_F(InputTest, KeysWhoseScanCodeIsExtendedCarryTheFlag) {
  InjectKey(true, 0xAD);   // volume mute
  InjectKey(false, 0xAD);
  InjectKey(true, 0xA6);   // browser back
  InjectKey(true, 0xB3);   // play/pause
  InjectKey(true, 0x13);   // pause
  InjectKey(false, 0x13);
  InjectKey(true, 0x90);   // num lock
  InjectShortcut({0x11, 0xAF});  // Control + volume up
  InjectShortcut({0x11, 0x13});  // Control + Pause
  EXPECT_EQ(input.Log(), (std::vector<TKvmInputRecord>{
                             Key(0xAD, 0x20, KvmKeyExtended),
                             Key(0xAD, 0x20, KvmKeyExtended | KvmKeyUp),
                             Key(0xA6, 0x6A, KvmKeyExtended),
                             Key(0xB3, 0x22, KvmKeyExtended),
                             Key(0x13, 0x45, 0),
                             Key(0x13, 0x45, KvmKeyUp),
                             Key(0x90, 0x45, KvmKeyExtended),
                             Key(0x11, 0x1D, 0),
                             Key(0xAF, 0x30, KvmKeyExtended),
                             Key(0xAF, 0x30, KvmKeyExtended | KvmKeyUp),
                             Key(0x11, 0x1D, KvmKeyUp),
                             Key(0x11, 0x1D, 0),
                             Key(0x13, 0x45, 0),
                             Key(0x13, 0x45, KvmKeyUp),
                             Key(0x11, 0x1D, KvmKeyUp),
                         }));
}

TEST_F(InputTest, RefusedKeyRaises) {
  desk.SetWorkstationLocked(true);
  EXPECT_EQ(Raised([] { InjectKey(true, 'A'); }),
            "SendInput rejected (Windows session or permissions).");
  EXPECT_EQ(Raised([] { InjectKey(false, 'A'); }),
            "SendInput rejected (Windows session or permissions).");
}

// A key this desktop cannot type is never down; refusing its release would leave the server
// with a release that fails on every retry, and no viewer could take control again.
TEST_F(InputTest, KeyThatCannotBeTypedIsDroppedNotRefused) {
  input.SetUnmappable(0xE8);
  EXPECT_EQ(Raised([] { InjectKey(true, 0xE8); }), "");
  EXPECT_EQ(Raised([] { InjectKey(false, 0xE8); }), "");
  EXPECT_EQ(input.SendCalls(), 0u);
  // A key without scan code is still typed, by its virtual key.
  InjectKey(true, 0xE9);
  EXPECT_EQ(input.Log(), std::vector<TKvmInputRecord>{Key(0xE9, 0, 0)});
}

// --- Shortcuts

TEST_F(InputTest, ShortcutPressesInOrderAndReleasesInReverseInOneBatch) {
  InjectShortcut({0x11, 0x12, 0x23});
  EXPECT_EQ(input.SendCalls(), 1u);
  EXPECT_EQ(input.Log(), (std::vector<TKvmInputRecord>{
                             Key(0x11, 0x1D, 0),
                             Key(0x12, 0x38, 0),
                             Key(0x23, 0x4F, KvmKeyExtended),
                             Key(0x23, 0x4F, KvmKeyExtended | KvmKeyUp),
                             Key(0x12, 0x38, KvmKeyUp),
                             Key(0x11, 0x1D, KvmKeyUp),
                         }));
}

TEST_F(InputTest, MalformedShortcutsRaiseBeforeSendingAnything) {
  input.SetUnmappable(0xE8);
  struct Case {
    TKvmShortcutKeys keys;
    const char* text;
  } cases[] = {
      {{}, "Invalid shortcut key count."},
      {{0x11}, "Invalid shortcut key count."},
      {{0x11, 0x12, 0x10, 0x41}, "Invalid shortcut key count."},
      {{0x11, 0}, "Invalid shortcut virtual key."},
      {{0x11, 0x12, 256}, "Invalid shortcut virtual key."},
      {{0x11, 0xE8}, "Invalid shortcut virtual key."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Raised([&] { InjectShortcut(c.keys); }), c.text);
  }
  EXPECT_EQ(input.SendCalls(), 0u);
}

// Whatever part of the batch the system takes, no key of the shortcut stays down.
TEST_F(InputTest, PartlyInsertedShortcutReleasesWhatItPressed) {
  const TKvmShortcutKeys keys = {0x11, 0x12, 0x23};
  for (uint32_t accepted = 0; accepted < 6; ++accepted) {
    SCOPED_TRACE(accepted);
    input.ClearLog();
    uint64_t calls = input.SendCalls();
    input.AcceptNext(accepted);
    EXPECT_EQ(Raised([&] { InjectShortcut(keys); }),
              "Windows rejected the shortcut (session or permissions).");
    for (uint16_t vk : keys) EXPECT_FALSE(input.KeyDown(vk)) << vk;
    // Nothing pressed, nothing to undo: no second call.
    EXPECT_EQ(input.SendCalls() - calls, accepted == 0 ? 1u : 2u);
    // The releases undo only what was pressed.
    size_t presses = std::min<size_t>(accepted, 3);
    EXPECT_EQ(input.Log().size(), 2 * presses);
  }
}

// --- Lock and secure attention

TEST_F(InputTest, LockWorkStation) {
  EXPECT_TRUE(TryLockWorkStation());
  EXPECT_TRUE(desk.WorkstationLocked());
  desk.SetWorkstationLocked(false);
  desk.FailNext("LockWorkStation");
  EXPECT_FALSE(TryLockWorkStation());
  EXPECT_FALSE(desk.WorkstationLocked());
}

TEST_F(InputTest, SecureAttentionNeedsUiAccessOrTheServicesSession) {
  struct Case {
    const char* name;
    uint32_t uiAccess;
    uint32_t sessionId;
    const char* fail;  // an operation that fails, or ""
    TKvmSasCall library;
    int32_t result;
    uint64_t sasCalls;
    bool asUser;
  } cases[] = {
      {"ui access", 1, 1, "", TKvmSasCall::SasCalled, 2, 1, true},
      {"service", 0, 0, "", TKvmSasCall::SasCalled, 2, 1, false},
      {"token unreadable, service", 1, 0, "GetTokenInformation", TKvmSasCall::SasCalled, 2, 1,
       false},
      {"neither", 0, 1, "", TKvmSasCall::SasCalled, 1, 0, false},
      {"no session id", 0, 0, "ProcessIdToSessionId", TKvmSasCall::SasCalled, 1, 0, false},
      {"no library", 1, 1, "", TKvmSasCall::SasLibraryMissing, 0, 0, false},
      {"no entry point", 0, 0, "", TKvmSasCall::SasEntryMissing, 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TKvmSimDesktop d;
    TKvmSimSession s(d);
    TKvmSimInput in(d);
    TKvmPlatform p;
    p.Clock = &d.clock;
    p.Session = &s;
    p.Input = &in;
    TKvmPlatformScope local(p);
    s.SetUiAccess(c.uiAccess);
    s.SetSessionId(c.sessionId);
    in.SetSasLibrary(c.library);
    if (*c.fail) d.FailNext(c.fail);
    EXPECT_EQ(InjectSas(), c.result);
    EXPECT_EQ(in.SasCalls(), c.sasCalls);
    if (c.sasCalls) {
      EXPECT_EQ(in.LastSasAsUser(), c.asUser);
    }
  }
}

}  // namespace
