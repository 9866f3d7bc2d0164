// kvm_x11_input: the input service on the X display named by DISPLAY, through XTEST.
//
// Mouse records: absolute moves scale 0..65535 over the root window (whose origin is the
// virtual desktop's), relative moves go as they are; buttons are X buttons 1 (left),
// 2 (middle) and 3 (right); the wheel is one click of button 4 (up, positive amounts) or
// 5 (down) per notch of 120, at least one for a non-zero amount and at most
// KvmX11MaxWheelClicks per record.
//
// Keyboard records: a virtual key goes through a table to a keysym (letters, digits,
// F1-F24, arrows and navigation, modifiers left and right, keypad, US punctuation, browser
// and media keys) and then to a keycode of the current keyboard map; a key with neither is
// not mappable (MapVirtualKey false, and SendInput stops before it). The extended flag
// selects the right-hand Control/Alt and the keypad Enter. A key held down keeps the
// keycode its press went to: its release goes there whatever the map says by then. A Unicode record types its code
// point on the press (the release record does nothing); a high surrogate waits for the low
// one that follows it, a lone surrogate is dropped.
//
// Typing a code point: a keysym that the current map gives some key, at the lookup state the
// server has now (locked modifiers and layout group included), with no modifier, with Shift,
// with the level-three shift (AltGr) or with both, is typed through that key, the needed
// modifier keys pressed around it and released after it: the map is not touched. This path
// is taken only while no modifier key is held. Any other code point goes through a spare
// keycode bound to its keysym at both levels (so that Shift or a held modifier cannot change
// it).
//
// Spare keycodes: every keycode without any keysym and outside the modifier map when first
// needed (at most `maxSpares`). A spare bound to a keysym keeps it until the spare is taken
// for another one: the one never pressed, else the least recently pressed, and never one
// pressed less than `spareHoldMs` ago. An X client translates a key event with the map it
// holds when it reads the event, and it refetches the map lazily after a change notice: a
// keycode rebound before every client has read its last press would make that press arrive
// as the new character. When every spare is that fresh, the call waits (the server synced)
// until the oldest one may be rebound. RestoreKeyboardMapping (also run by the destructor)
// gives every bound spare its empty mapping back, in one request per run of consecutive
// spares.
//
// Keysyms resolve against the map the server uses now: the service asks XKB for map change
// notices on each connection it uses and refreshes Xlib's copy when one arrived (another
// layout, or a key added by another client).
//
// A batch of more than one record runs under XGrabServer so that no other client's input
// interleaves; SendInput returns the number of records sent before the first one that could
// not be (0 when there is no display or no XTEST).
//
// LockWorkStation starts the first screen locker of a fixed list that applies to this
// session and is installed: a program at a fixed absolute path with a fixed argument vector,
// started with posix_spawn (never through a shell, nothing from viewers in it) in a session
// of its own, with the signal mask and SIGPIPE back to their defaults and its standard
// descriptors on /dev/null. One locker runs at a time (kvm_x11_locker.h): while one runs,
// the request is answered true from it and starts nothing. The answer is whether a locker
// runs: nothing waits for it to end, and the service's one reaper thread reaps it whenever
// it ends, which for a locker that holds the screen is when the user unlocks. The caller
// must not hold a lock others wait for (the server calls it without its lock). The default
// list, in order:
//   - loginctl lock-session, where logind runs this session as an X11 one (XDG_SESSION_ID
//     is set, XDG_SESSION_TYPE is "x11" and /run/systemd/seats exists): the session's own
//     locker reacts;
//   - xdg-screensaver lock, where a desktop is named (XDG_CURRENT_DESKTOP): without one it
//     has no generic lock and only answers "Unknown command";
//   - xsecurelock, an X locker that needs no desktop: it holds the screen until unlocked.
// False when none applies, is installed or could be started. SendSecureAttention reports
// SasLibraryMissing: X11 has no secure attention sequence.
//
// Thread rules: every call is safe from any thread; each uses the calling thread's own
// connection (KvmX11Display). The service's own state (spare keycodes, direct keys, held keys, a
// pending surrogate) is guarded by one lock, held for a whole batch (and while it waits for
// a spare).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kvm_platform_input.h"
#include "kvm_x11_locker.h"

inline constexpr uint32_t KvmX11MaxWheelClicks = 50;
// How long a spare keycode keeps its binding after a press: the time every X client is given
// to read that press.
inline constexpr uint64_t KvmX11SpareHoldMs = 250;

// When a screen locker applies.
enum class TKvmX11LockerUse : uint8_t {
  Anywhere,        // wherever it is installed
  LogindSession,   // the process runs in an X11 session of logind
  NamedDesktop,    // a desktop environment is named
};

// One screen locker: Command[0] is the program's absolute path, the rest its argument vector
// (argv[0] included).
struct TKvmX11Locker {
  std::vector<std::string> Command;
  TKvmX11LockerUse Use = TKvmX11LockerUse::Anywhere;
};

// What decides which lockers apply, read from the process's own environment.
struct TKvmX11LockerContext {
  bool LogindSession = false;
  bool NamedDesktop = false;

  static TKvmX11LockerContext Now();
  bool Applies(TKvmX11LockerUse use) const;
};

// The lockers LockWorkStation tries, in order (see above).
std::vector<TKvmX11Locker> KvmX11DefaultLockers();

class TKvmX11Input final : public IKvmInputApi {
 public:
  // `lockers`: the screen lockers to try, in order. `spareHoldMs`, `maxSpares`: see above
  // (tests shrink them).
  explicit TKvmX11Input(std::vector<TKvmX11Locker> lockers = KvmX11DefaultLockers(),
                        uint64_t spareHoldMs = KvmX11SpareHoldMs, size_t maxSpares = 255);
  ~TKvmX11Input() override;
  TKvmX11Input(const TKvmX11Input&) = delete;
  TKvmX11Input& operator=(const TKvmX11Input&) = delete;

  uint32_t SendInput(std::span<const TKvmInputRecord> records) override;
  bool MapVirtualKey(uint16_t vk, uint16_t& scan) override;
  bool LockWorkStation() override;
  TKvmSasCall SendSecureAttention(bool asUser) override;

  // Gives every spare keycode bound for Unicode input its empty mapping back, on the calling
  // thread's connection.
  void RestoreKeyboardMapping();

  // The number of spare keycodes found (0 before the first code point that needed one).
  size_t SpareCount();

  // The process id of the last locker LockWorkStation started; 0 before the first (tests).
  int LastLocker() const { return locker_.LastStarted(); }

  // The keysym of a virtual key (`extended`: the extended-key flag); 0 when it has none.
  static uint32_t VirtualKeyToKeysym(uint16_t vk, bool extended);
  // The keysym of a code point: Latin-1 characters are their own keysym, the others
  // 0x01000000 + code point. 0 for control characters and surrogates.
  static uint32_t CodePointToKeysym(uint32_t cp);

 private:
  struct TSpare {
    uint8_t Keycode = 0;
    uint32_t Keysym = 0;     // 0: unbound (empty mapping)
    uint64_t PressedAt = 0;  // KvmTickMs() of its last press; 0 never pressed
  };
  // A key that types a keysym as it is, and the modifier keys pressed around it.
  struct TDirectKey {
    uint8_t Keycode = 0;
    uint8_t Mods = 0;  // kDirectShift | kDirectLevel3
  };

  // Records of one batch; false when the record cannot be sent (and nothing of it was).
  bool SendMouse(struct _XDisplay* dpy, const TKvmInputRecord& r);
  bool SendKey(struct _XDisplay* dpy, const TKvmInputRecord& r);
  bool TypeCodePoint(struct _XDisplay* dpy, uint32_t cp);
  // The key of the map that types `keysym` at the server's state now; false when there is
  // none or a modifier key is held.
  bool DirectKeyFor(struct _XDisplay* dpy, uint32_t keysym, TDirectKey& key);
  void BuildDirectKeys(struct _XDisplay* dpy, unsigned state);
  // A spare keycode bound to `keysym`, rebinding one (after waiting for it to be old enough)
  // if needed; 0 when there is none or the binding failed.
  uint8_t SpareFor(struct _XDisplay* dpy, uint32_t keysym);
  void FindSpares(struct _XDisplay* dpy);
  // Takes in the map changes announced to this connection; a change outside the spare
  // keycodes drops the direct keys.
  void FollowKeymap(struct _XDisplay* dpy);
  bool IsSpare(unsigned keycode) const;
  // Starts the first locker of the list that applies and is installed; its process id, or 0.
  int StartLocker() const;

  const std::vector<TKvmX11Locker> lockers_;
  TKvmX11LockerRunner locker_{[this] { return StartLocker(); }};
  const uint64_t spareHoldMs_;
  const size_t maxSpares_;

  std::mutex mu_;
  // guarded by mu_
  bool sparesFound_ = false;
  std::vector<TSpare> spares_;
  bool directValid_ = false;
  unsigned directState_ = 0;  // the lookup state the direct keys were found for
  std::unordered_map<uint32_t, TDirectKey> direct_;
  uint8_t shiftKey_ = 0;    // a Shift key of the map; 0 none
  uint8_t level3Key_ = 0;   // the level-three shift key; 0 none
  unsigned level3Mask_ = 0;  // the modifier it sets
  uint16_t pendingHigh_ = 0;  // a high surrogate waiting for its low half; 0 none
  // The keycode each virtual key held down was pressed on, by virtual key << 1 | extended
  // flag (at most 512 entries); the release goes to that keycode and ends the entry.
  std::unordered_map<uint32_t, uint8_t> held_;
};
