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
// selects the right-hand Control/Alt and the keypad Enter. A Unicode record types its code
// point on the press (press and release of a spare keycode bound to the code point's keysym;
// the release record does nothing); a high surrogate waits for the low one that follows it,
// a lone surrogate is dropped.
//
// Spare keycodes: the keycodes without any keysym in the map when first needed. A bound
// spare keycode stays bound while it is among the KvmX11SpareKeycodes most recently used,
// because a client reads the new map only when it handles the key event: restoring the map
// at once would have it read the restored one and see no character. A spare keycode taken
// for another code point is rebound in place; RestoreKeyboardMapping (also run by the
// destructor) gives every spare keycode its empty mapping back.
//
// Keysyms resolve against the map the server uses now: the service asks XKB for map change
// notices on each connection it uses and refreshes Xlib's copy when one arrived (another
// layout, or a key added by another client).
//
// A batch of more than one record runs under XGrabServer so that no other client's input
// interleaves; SendInput returns the number of records sent before the first one that could
// not be (0 when there is no display or no XTEST).
//
// LockWorkStation runs the desktop's screen locker, a fixed program and argument vector
// (by default /usr/bin/xdg-screensaver lock) started with posix_spawn, never through a
// shell: true when it exits with 0 within KvmX11LockWaitMs or is still running then (a
// locker that stays in the foreground); false when it is not installed, cannot start or
// fails. SendSecureAttention reports SasLibraryMissing: X11 has no secure attention
// sequence.
//
// Thread rules: every call is safe from any thread; each uses the calling thread's own
// connection (KvmX11Display). The service's own state (spare keycodes, a pending
// surrogate) is guarded by one lock, held for a whole batch.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kvm_platform_input.h"

inline constexpr uint32_t KvmX11MaxWheelClicks = 50;
inline constexpr size_t KvmX11SpareKeycodes = 8;
inline constexpr uint64_t KvmX11LockWaitMs = 2000;

class TKvmX11Input final : public IKvmInputApi {
 public:
  // `locker`: the absolute path of the screen locker and its arguments (argv[0] included).
  explicit TKvmX11Input(std::vector<std::string> locker = {"/usr/bin/xdg-screensaver",
                                                           "xdg-screensaver", "lock"});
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

  // The keysym of a virtual key (`extended`: the extended-key flag); 0 when it has none.
  static uint32_t VirtualKeyToKeysym(uint16_t vk, bool extended);
  // The keysym of a code point: Latin-1 characters are their own keysym, the others
  // 0x01000000 + code point. 0 for control characters and surrogates.
  static uint32_t CodePointToKeysym(uint32_t cp);

 private:
  struct TSpare {
    uint8_t Keycode = 0;
    uint32_t Keysym = 0;  // 0: unbound (empty mapping)
    uint64_t LastUse = 0;
  };

  // Records of one batch; false when the record cannot be sent (and nothing of it was).
  bool SendMouse(struct _XDisplay* dpy, const TKvmInputRecord& r);
  bool SendKey(struct _XDisplay* dpy, const TKvmInputRecord& r);
  bool TypeCodePoint(struct _XDisplay* dpy, uint32_t cp);
  // A spare keycode bound to `keysym`, binding the least recently used one if needed.
  uint8_t SpareFor(struct _XDisplay* dpy, uint32_t keysym);
  void FindSpares(struct _XDisplay* dpy);

  const std::vector<std::string> locker_;

  std::mutex mu_;
  // guarded by mu_
  bool sparesFound_ = false;
  std::vector<TSpare> spares_;
  uint64_t useCounter_ = 0;
  uint16_t pendingHigh_ = 0;  // a high surrogate waiting for its low half; 0 none
};
