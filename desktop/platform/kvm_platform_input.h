// kvm_platform_input: the input service, synthetic keyboard and mouse input, the workstation
// lock and the secure attention sequence.
//
// The calls are those the injection unit makes: insert a batch of keyboard and mouse records
// into the input stream, map a virtual key to its scan code, lock the workstation, and call
// the system's secure-attention service.
//
// Implementations:
//   win32: SendInput with one INPUT record per TKvmInputRecord (the flag values below are the
//          system's own, passed through); MapVirtualKeyExW(vk, MAPVK_VK_TO_VSC_EX) on the
//          keyboard layout of the foreground window's thread, always true;
//          LockWorkStation; SendSecureAttention loads "\sas.dll" from GetSystemDirectoryW (a
//          buffer of 260 units; 0 or >= 260 counts as a missing library), GetProcAddress
//          "SendSAS", calls it with the BOOL and frees the library on every path.
//   x11:   XTEST: XTestFakeMotionEvent for absolute moves (the 0..65535 range scaled over the
//          root window), XTestFakeButtonEvent for buttons 1..3 and wheel clicks (4/5, one per
//          notch of 120), XTestFakeKeyEvent for keys (virtual key -> keysym -> keycode; a key
//          without keycode is not mappable) and for Unicode units (a spare keycode remapped
//          to the keysym of the code point); the batch runs under XGrabServer, the count
//          inserted is the records sent before the first one that failed; a key is released
//          on the keycode it was pressed on. LockWorkStation starts the first screen locker
//          of a fixed list that applies and is installed (fixed programs and argument
//          vectors, no shell), true once it started, and fails when none could start; one
//          locker runs at a time: while one runs it answers true and starts nothing.
//          SendSecureAttention reports SasLibraryMissing
//          (there is no secure attention sequence on X11).
//   sim:   sim/kvm_sim_input.h.
//
// Thread rules: every call is safe from any thread; the system serialises the input stream.
#pragma once

#include <cstdint>
#include <span>

enum class TKvmInputType : uint8_t { Mouse, Keyboard };

// Mouse record flags.
inline constexpr uint32_t KvmMouseMove = 0x0001;
inline constexpr uint32_t KvmMouseLeftDown = 0x0002;
inline constexpr uint32_t KvmMouseLeftUp = 0x0004;
inline constexpr uint32_t KvmMouseRightDown = 0x0008;
inline constexpr uint32_t KvmMouseRightUp = 0x0010;
inline constexpr uint32_t KvmMouseMiddleDown = 0x0020;
inline constexpr uint32_t KvmMouseMiddleUp = 0x0040;
inline constexpr uint32_t KvmMouseWheel = 0x0800;
inline constexpr uint32_t KvmMouseVirtualDesk = 0x4000;  // absolute over the virtual desktop
inline constexpr uint32_t KvmMouseAbsolute = 0x8000;     // dx, dy are 0..65535
// Keyboard record flags.
inline constexpr uint32_t KvmKeyExtended = 0x0001;
inline constexpr uint32_t KvmKeyUp = 0x0002;
inline constexpr uint32_t KvmKeyUnicode = 0x0004;  // Scan holds a UTF-16 unit, Vk is 0

// One synthetic input event. Mouse records use Dx, Dy, MouseData and Flags; keyboard
// records Vk, Scan and Flags. Time stamps and extra information are always 0.
struct TKvmInputRecord {
  TKvmInputType Type = TKvmInputType::Mouse;
  int32_t Dx = 0;
  int32_t Dy = 0;
  uint32_t MouseData = 0;  // wheel: signed amount, 120 per notch, stored as 32 bits
  uint16_t Vk = 0;
  uint16_t Scan = 0;
  uint32_t Flags = 0;

  bool operator==(const TKvmInputRecord&) const = default;
};

// The outcome of a secure-attention call.
enum class TKvmSasCall {
  SasLibraryMissing,  // the system's secure-attention library cannot be loaded
  SasEntryMissing,    // the library has no secure-attention entry point
  SasCalled,          // the entry point was called
};

class IKvmInputApi {
 public:
  virtual ~IKvmInputApi() = default;

  // Inserts the records, in order, into the input stream as one batch that no other input
  // can interleave with. Returns how many were inserted: the first n of them, 0 when the
  // stream is blocked (another desktop, missing rights).
  virtual uint32_t SendInput(std::span<const TKvmInputRecord> records) = 0;

  // The scan code of a virtual key on the keyboard layout of the window that receives the
  // input, as Windows' extended mapping gives it: the code in the low byte and, for a key
  // whose code carries a prefix, 0xE0 or 0xE1 in the high byte (0 when the key has none; it
  // can still be injected by its virtual key). False when this desktop cannot inject the
  // key at all.
  virtual bool MapVirtualKey(uint16_t vk, uint16_t& scan) = 0;

  // Asks the system to lock the workstation. True when the request was accepted.
  virtual bool LockWorkStation() = 0;

  // Calls the system's secure-attention service (Ctrl+Alt+Del); `asUser` false when the
  // caller is a service. The library is never kept loaded.
  virtual TKvmSasCall SendSecureAttention(bool asUser) = 0;
};
