// kvm_dxgi_session: the duplication module's session record and the helpers its parts share.
//
// Internal to the module (and its tests): callers see only the opaque DxgiSession of
// kvm_dxgi.h. A session is either a monitor session (kvm_dxgi_monitor) or a desktop session
// composed of monitor sessions (kvm_dxgi_desktop). All system calls go through the
// duplication service of the platform layer (KvmPlatform().Duplication).
//
// Thread rules: a session is used by one thread at a time; nothing here is shared between
// sessions.
#pragma once

#include <cstdint>
#include <vector>

#include "kvm_dxgi.h"
#include "kvm_platform_duplication.h"

// Frame metadata beyond this many bytes is not read: the frame is copied whole.
inline constexpr uint32_t KvmDxgiMaxMetadata = 0x800000;

struct DxgiSession {
  // The duplication objects (monitor sessions only); 0 when none.
  TKvmDuplHandle Device = 0;
  TKvmDuplHandle Context = 0;
  TKvmDuplHandle Duplication = 0;
  TKvmDuplHandle Staging = 0;  // CPU-readable copy of the desktop image
  TKvmDuplOutputDesc OutputDesc;
  // Width and Height follow the acquired texture: the size W x H of BgraCache.
  TKvmDuplDesc DuplDesc;
  std::vector<uint8_t> BgraCache;            // W x H x 4: the last desktop image
  std::vector<uint8_t> RgbOutput;            // LastWidth x LastHeight x 3: its conversion,
                                             // empty while converting straight (Direct)
  std::vector<TKvmDuplRect> DirtyRects;      // receiving buffer of a frame's dirty rectangles
  std::vector<TKvmDuplRect> ChangedRects;    // copied from the last new image, image coords
  std::vector<TKvmDuplMoveRect> MoveRects;   // receiving buffer of a frame's moves
  bool BgraValid = false;      // BgraCache holds a desktop image
  bool RgbValid = false;       // RgbOutput holds its conversion at LastWidth x LastHeight
  bool PointerVisible = true;  // as the duplication last reported it
  bool Changed = false;        // the last capture recomputed some of RgbOutput
  bool ChangedUsable = false;  // ... exactly the rectangles of ChangedRects
  bool Direct = false;         // the last capture converted straight into the caller's target
  bool FastScale = false;
  bool ForceSeparateCursor = false;
  bool IsVirtualDesktop = false;
  // Desktop sessions only.
  int32_t VirtualLeft = 0, VirtualTop = 0, VirtualRight = 0, VirtualBottom = 0;
  std::vector<DxgiSession*> Children;  // owned, in enumeration order
  std::vector<uint8_t> Canvas;         // CanvasWidth x CanvasHeight x 3
  uint64_t NextLayoutCheck = 0;        // platform clock tick
  int32_t CanvasWidth = 0, CanvasHeight = 0;
  // The conversion in RgbOutput.
  int32_t LastWidth = 0, LastHeight = 0, LastRotation = 0;
  // Sessions opened by the caller: the last kvm_dxgi_capture returned 1, at this size, so a
  // caller's kept buffer holds that image (see KVM_DXGI_OUT_KEPT).
  bool OutWritten = false;
  int32_t OutWidth = 0, OutHeight = 0;
  // For one capture call: how long a duplication with nothing new may wait for a frame, and
  // how long it did.
  uint32_t WaitMs = 0;
  uint32_t WaitedMs = 0;
  // Desktop sessions: the last composition changed the canvas (a child's image or the size).
  bool CanvasChanged = false;
};

// The installed duplication service, or one that fails every call when none is installed.
IKvmDuplicationApi& DxgiApi();

// Writes "<text> (0x<hr as 8 lower-case hex digits>)" into err (see kvm_dxgi.h).
void WriteDxgiErrorHr(char* err, int32_t errLen, const char* text, int32_t hr);
// The same with HRESULT 0.
void WriteDxgiError(char* err, int32_t errLen, const char* text);

// True when the environment variable is exactly "1".
bool DxgiSwitchOn(const char* name);

// True when the input desktop can be read and is the calling thread's desktop (names equal
// ignoring case) and is not the secure "Winlogon" desktop.
bool IsInteractiveDesktop();

// Frees the session and everything it holds, children first; null does nothing.
void DestroyDxgiSession(DxgiSession* s);
