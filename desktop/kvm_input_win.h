// kvm_input_win: the input desktop and the session queries, input injection, the workstation
// lock and the secure attention sequence, and the cursor reader.
//
// Input. The controlling viewer's events become synthetic input: absolute pointer moves over
// the virtual desktop, buttons, wheel notches, Unicode characters (UTF-16 units, surrogate
// pairs for characters outside the basic plane), virtual keys with their scan codes and the
// extended-key flag, and 2- or 3-key shortcuts sent as one batch that no other input can
// interleave. Out-of-range input is dropped silently; a refusal by the system raises an
// Exception with the operation's fixed text; malformed shortcuts raise before anything is
// sent.
//
// Cursor. The pointer's position normalized to the capture target and its image as
// premultiplied B, G, R, A with a content hash. The image is drawn once per cursor handle and
// held in a one-entry cache; a pointer that disappears for a moment keeps being reported at
// its last place for KvmCursorGraceMs.
//
// Every system call goes through KvmPlatform() (Session, Input, Cursor, Display, Clock); a
// service that is not installed behaves as a call that fails.
//
// Thread rules:
//   - IsInputDesktopOurs and QuerySessionState keep no state: any thread.
//   - The injection operations share the pointer latch and rely on the caller's lock: they
//     are only called with the server lock held, which serialises them.
//   - The cursor operations share the cursor cache and run on the capture thread only.
#pragma once

#include <cstdint>
#include <string>

#include "kvm_platform_cursor.h"
#include "kvm_wire.h"

// --- Session queries -------------------------------------------------------------------

// The session's state code: 0 unknown (a query failed), 1 active (connected and the input
// desktop is ours), 2 locked (connected, input goes elsewhere), 3 inactive (session 0, or not
// connected). `id` is "windows:<session id>" once the session id is known, else empty.
int32_t QuerySessionState(std::string& id);

// True when the desktop receiving input is the calling thread's own desktop and is not the
// "Winlogon" desktop (names compared ignoring ASCII case). False when anything cannot be
// read. The input desktop is always closed again.
bool IsInputDesktopOurs();

// --- Input injection -------------------------------------------------------------------

// The virtual keys always injected with the extended-key flag: the navigation block, Insert,
// Delete, the Windows and Application keys, keypad Divide, Num Lock, right Control and right
// Alt. Any other key gets it when the layout's scan code for it has the 0xE0 prefix (the
// media and browser keys 0xA6..0xB7 among them), so that programs reading scan codes see
// the key that was meant.
inline constexpr uint16_t KvmExtendedKeys[] = {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27,
                                               0x28, 0x2D, 0x2E, 0x5B, 0x5C, 0x5D, 0x6F,
                                               0x90, 0xA3, 0xA5};
bool IsKvmExtendedKey(uint16_t vk);

// Moves the pointer to the centre of virtual-desktop pixel (x, y), clamped to the virtual
// screen. True when the pointer is already there, or sits within one pixel of the target it
// was last sent to (no input then), or the move was inserted. False when the virtual screen
// has no area or the move was refused; the latch then keeps its old target.
bool MovePointerTo(int32_t x, int32_t y);

// action 0 move, 1 press, 2 release (any other value counts as a release); button 1 left,
// 2 right, 3 middle (others: the pointer moves, no button event). nx, ny are normalized over
// the capture target. With no valid target only a release goes on, at the pointer's current
// place. A refused move raises "Windows rejected pointer movement." except for a release,
// which is still sent; a refused button raises "Windows rejected the mouse button event.".
void InjectPointerEvent(uint8_t action, uint8_t button, uint16_t nx, uint16_t ny);

// `delta` notches (120 units each) at the pointer; 0 sends nothing. Raises
// "Windows rejected the mouse wheel event.".
void InjectWheel(int16_t delta);

// Types one code point 0x20..0x10FFFF (others are dropped) as a press and a release of each
// UTF-16 unit, one call per event. Raises "Windows rejected Unicode input (session or
// permissions)." at the first refusal; the rest is not sent.
void InjectCodePoint(uint32_t cp);

// Presses or releases a virtual key 0..255 (others are dropped) with its scan code on the
// keyboard layout of the window receiving input, and the extended-key flag as above; Pause
// (E1 1D 45) goes as Windows' keystroke messages report it, 0x45 without the flag. A key
// this desktop cannot type at all is dropped as well, so that its release can never fail
// for good. Raises "SendInput rejected (Windows session or permissions).".
void InjectKey(bool down, uint16_t vk);

// Presses 2 or 3 keys in order and releases them in reverse, in one batch. Raises
// "Invalid shortcut key count." or "Invalid shortcut virtual key." (a key outside 1..255 or
// one this desktop cannot type) before sending anything, and "Windows rejected the shortcut
// (session or permissions)." when the batch is not inserted whole; in that case the keys it
// left pressed are released first.
void InjectShortcut(const TKvmShortcutKeys& keys);

// True when the system accepted the request to lock the workstation.
bool TryLockWorkStation();

// True when this process may request the secure attention sequence: it has UI access
// (asUser 1) or runs in session 0 as a service (asUser 0).
bool GetSasMode(int32_t& asUser);

// Requests Ctrl+Alt+Del: 1 the process lacks the privilege (the library is not touched),
// 0 the system's secure-attention service is missing, 2 requested. Never raises.
int32_t InjectSas();

// --- Cursor ----------------------------------------------------------------------------

// How long a pointer that stopped being reported visible keeps being shown.
inline constexpr uint64_t KvmCursorGraceMs = 300;

// True when a pointer is to be shown at (nx, ny) over the capture target with `shape`
// (a valid shape, Hash not 0). False when it is hidden beyond the grace period, outside the
// target (then nx = ny = 0), or no shape was ever captured.
bool QueryCursorState(uint16_t& nx, uint16_t& ny, TKvmCursorShape& shape);

// Draws the cursor onto black and onto white and derives its premultiplied image. False,
// with `shape` cleared, when the cursor is unusable (handle 0, no icon information, a side
// outside 1..256, the hot spot outside the image) or a drawing step fails. Every bitmap and
// surface is released on every path.
bool CaptureCursorShape(uint64_t cursor, TKvmCursorShape& shape);

// 32-bit FNV-1a over width, height, hot x, hot y (16 bits each, low byte first) and the
// pixels; never 0 (a 0 result becomes 1).
uint32_t CursorShapeHash(const TKvmCursorShape& shape);

// A surface of w x h pixels, all blue = green = red = grey and the fourth byte 255. False
// (and nothing held, `surface` all zero) when it cannot be created.
bool CreateFilledDib(int32_t w, int32_t h, uint8_t grey, TKvmCursorSurface& surface);
// Releases a surface, also an all-zero one; afterwards it is all zero.
void FreeDibSurface(TKvmCursorSurface& surface);

// --- Unit state ------------------------------------------------------------------------

struct TKvmInputUnit {
  // Pointer latch: the last target a move reached. Guarded by the server lock.
  bool LastMoveValid = false;
  int32_t LastMoveX = 0;
  int32_t LastMoveY = 0;

  // Cursor cache. Capture thread only.
  TKvmCursorShape CachedCursorShape;  // Hash 0 until the first successful capture
  uint64_t CachedCursorHandle = 0;    // the cursor whose shape is cached; 0 = none
  uint16_t LastCursorX = 0;           // normalized position of the last visible report
  uint16_t LastCursorY = 0;
  uint64_t LastCursorTick = 0;        // clock time of that report; 0 = never

  // Back to the initial state (tests; nothing else may use the unit meanwhile).
  void Reset();
};

TKvmInputUnit& KvmInputUnit();
