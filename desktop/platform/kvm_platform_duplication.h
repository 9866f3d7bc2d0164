// kvm_platform_duplication: desktop duplication, the service behind the duplication module
// (desktop/dxgi). It hands out the desktop image of one output at a time as a GPU texture
// together with the rectangles that changed since the previous image.
//
// The operations are those the module makes, with the same inputs, results and failure
// cases: every result is a 32-bit HRESULT-like code (0 success, negative failure, the codes
// below); objects are opaque handles released with Release(). The desktop checks, the
// virtual-screen metrics, the monitor enumeration and the cursor information the module needs
// are here too, so that the module reaches the system through this one service.
//
// How each implementation answers:
//   win32  the real objects: a factory (CreateDXGIFactory1), its adapters and outputs, a
//          Direct3D 11 device with its immediate context, the output duplication, textures;
//          the user32 calls for desktops, metrics, monitors and the cursor.
//   x11    one adapter (the X screen) whose outputs are the RANDR monitors in their order;
//          an output's rotation is its CRTC's. A duplication is an XDamage object on the root
//          window: acquiring with time-out 0 answers KvmDuplErrWaitTimeout when no damage
//          touched the monitor, otherwise an XShm image of it (turned into the CRTC's
//          scan-out orientation) whose dirty rectangles are the damage rectangles, without
//          move rectangles. A screen size or monitor layout change (RRScreenChangeNotify)
//          answers KvmDuplErrAccessLost, a broken display connection KvmDuplErrDeviceRemoved.
//          Textures are shared-memory images; copies and maps are memory copies and
//          pointers; a copy of the desktop that failed or met a screen of another size than
//          its frame's fails the texture's next Map with KvmDuplErrAccessLost. Both desktop names are "Default" (X has no separate secure desktop);
//          the virtual screen is the root window; the cursor comes from XFixes and is never
//          drawn into the images, so every frame reports it visible, and CursorInfo reports
//          it not showing in them without asking the server (the cursor service has it).
//   sim    sim/kvm_sim_duplication.h: the simulated desktop with chosen frames.
//
// Thread rules: a device, its context, its textures and a duplication are used by one thread
// at a time; different duplications may be used from different threads. The desktop, metric,
// monitor and cursor queries may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// An object of the service: factory, adapter, output, device, context, duplication, desktop
// resource or texture. 0 is no object. Each handle the service gives out is released once.
using TKvmDuplHandle = uint64_t;

// --- Result codes (HRESULT values, so that the win32 implementation passes them through).
inline constexpr int32_t KvmDuplOk = 0;
inline constexpr int32_t KvmDuplErrFail = int32_t(0x80004005u);         // unspecified
inline constexpr int32_t KvmDuplErrNoInterface = int32_t(0x80004002u);  // not supported
inline constexpr int32_t KvmDuplErrOutOfMemory = int32_t(0x8007000Eu);
inline constexpr int32_t KvmDuplErrInvalidArg = int32_t(0x80070057u);
inline constexpr int32_t KvmDuplErrAccessDenied = int32_t(0x80070005u);  // secure desktop
inline constexpr int32_t KvmDuplErrInvalidCall = int32_t(0x887A0001u);
inline constexpr int32_t KvmDuplErrNotFound = int32_t(0x887A0002u);      // end of an enumeration
inline constexpr int32_t KvmDuplErrMoreData = int32_t(0x887A0003u);      // buffer too small
inline constexpr int32_t KvmDuplErrUnsupported = int32_t(0x887A0004u);
inline constexpr int32_t KvmDuplErrDeviceRemoved = int32_t(0x887A0005u);
inline constexpr int32_t KvmDuplErrNotAvailable = int32_t(0x887A0022u);  // too many duplications
inline constexpr int32_t KvmDuplErrAccessLost = int32_t(0x887A0026u);    // mode or desktop switch
inline constexpr int32_t KvmDuplErrWaitTimeout = int32_t(0x887A0027u);   // no new frame

inline constexpr bool KvmDuplFailed(int32_t code) { return code < 0; }

// --- Values of the descriptions.
// Output and mode rotation.
inline constexpr int32_t KvmDuplRotationUnspecified = 0;
inline constexpr int32_t KvmDuplRotationIdentity = 1;
inline constexpr int32_t KvmDuplRotation90 = 2;
inline constexpr int32_t KvmDuplRotation180 = 3;
inline constexpr int32_t KvmDuplRotation270 = 4;
// Pixel format: 4 bytes per pixel, blue, green, red, alpha in memory order.
inline constexpr int32_t KvmDuplFormatBgra8 = 87;
// Texture usage, bind and CPU-access flags.
inline constexpr int32_t KvmDuplUsageDefault = 0;
inline constexpr int32_t KvmDuplUsageStaging = 3;
inline constexpr uint32_t KvmDuplBindRenderTarget = 0x20;
inline constexpr uint32_t KvmDuplCpuAccessRead = 0x20000;

// A rectangle, right and bottom exclusive (16 bytes, as the metadata buffers hold it).
struct TKvmDuplRect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
  bool operator==(const TKvmDuplRect&) const = default;
};

// A move: the content at (SourceX, SourceY) moved to Destination (24 bytes).
struct TKvmDuplMoveRect {
  int32_t SourceX = 0, SourceY = 0;
  TKvmDuplRect Destination;
};

static_assert(sizeof(TKvmDuplRect) == 16 && sizeof(TKvmDuplMoveRect) == 24,
              "metadata entries have a fixed size");

struct TKvmDuplOutputDesc {
  char16_t DeviceName[32] = {};     // e.g. u"\\\\.\\DISPLAY1", NUL-terminated
  TKvmDuplRect DesktopCoordinates;  // virtual-desktop pixels
  bool AttachedToDesktop = false;
  int32_t Rotation = KvmDuplRotationUnspecified;
  uint64_t Monitor = 0;             // the monitor handle of the display service
};

struct TKvmDuplDesc {
  uint32_t Width = 0, Height = 0;   // mode size, in the output's scan-out orientation
  uint32_t RefreshNumerator = 0, RefreshDenominator = 0;
  int32_t Format = 0;
  int32_t ScanlineOrdering = 0;
  int32_t Scaling = 0;
  int32_t Rotation = KvmDuplRotationUnspecified;
  bool DesktopImageInSystemMemory = false;
};

struct TKvmDuplFrameInfo {
  int64_t LastPresentTime = 0;      // 0: the desktop image did not change
  int64_t LastMouseUpdateTime = 0;  // 0: the pointer did not change
  uint32_t AccumulatedFrames = 0;
  bool RectsCoalesced = false;
  bool ProtectedContentMaskedOut = false;
  int32_t PointerX = 0, PointerY = 0;
  bool PointerVisible = false;      // meaningful when LastMouseUpdateTime is not 0
  uint32_t TotalMetadataBufferSize = 0;  // bytes of dirty and move rectangles together
  uint32_t PointerShapeBufferSize = 0;
};

struct TKvmDuplTextureDesc {
  uint32_t Width = 0, Height = 0;
  uint32_t MipLevels = 1, ArraySize = 1;
  int32_t Format = KvmDuplFormatBgra8;
  uint32_t SampleCount = 1, SampleQuality = 0;
  int32_t Usage = KvmDuplUsageDefault;
  uint32_t BindFlags = 0, CpuAccessFlags = 0, MiscFlags = 0;
};

// A region of a texture: right, bottom and back exclusive.
struct TKvmDuplBox {
  uint32_t Left = 0, Top = 0, Front = 0, Right = 0, Bottom = 0, Back = 1;
};

struct TKvmDuplMapped {
  const uint8_t* Data = nullptr;
  uint32_t RowPitch = 0;   // bytes from one row to the next
  uint32_t DepthPitch = 0;
};

class IKvmDuplicationApi {
 public:
  virtual ~IKvmDuplicationApi() = default;

  // --- The desktops. Both give false when a step fails; the names are UTF-8.
  // The input desktop's name (open it for reading, read its name, close it).
  virtual bool InputDesktopName(std::string* name) = 0;
  // The name of the desktop the calling thread is attached to.
  virtual bool ThreadDesktopName(std::string* name) = 0;

  // --- The virtual screen and its monitors.
  // Origin and size of the virtual screen; all zero when there is no monitor.
  virtual void VirtualScreen(int32_t* left, int32_t* top, int32_t* width, int32_t* height) = 0;
  // Calls `each` with every display monitor's handle in enumeration order until it returns
  // false. Returns false when the enumeration failed; an enumeration stopped by `each` may
  // also report false (Windows does), so callers decide what a stop means.
  virtual bool EnumMonitors(const std::function<bool(uint64_t monitor)>& each) = 0;
  // The monitor's rectangle in virtual-desktop pixels; false when the handle is unknown.
  virtual bool MonitorRect(uint64_t monitor, TKvmDuplRect* rect) = 0;
  // Whether the cursor is showing and where its hot spot is; false when the query failed.
  virtual bool CursorInfo(bool* showing, int32_t* x, int32_t* y) = 0;

  // --- Factory, adapters and outputs.
  virtual int32_t CreateFactory(TKvmDuplHandle* factory) = 0;
  // KvmDuplErrNotFound past the last adapter or output.
  virtual int32_t EnumAdapters(TKvmDuplHandle factory, uint32_t index, TKvmDuplHandle* adapter) = 0;
  virtual int32_t EnumOutputs(TKvmDuplHandle adapter, uint32_t index, TKvmDuplHandle* output) = 0;
  virtual int32_t GetOutputDesc(TKvmDuplHandle output, TKvmDuplOutputDesc* desc) = 0;
  // Whether the output can be duplicated (win32: the newer output interface is there;
  // x11: XDamage and XShm are there). Nothing to release.
  virtual int32_t QueryOutputDuplication(TKvmDuplHandle output) = 0;

  // --- Device. A device with BGRA support on the adapter, and its immediate context.
  virtual int32_t CreateDevice(TKvmDuplHandle adapter, TKvmDuplHandle* device,
                               TKvmDuplHandle* context) = 0;
  virtual int32_t CreateTexture(TKvmDuplHandle device, const TKvmDuplTextureDesc& desc,
                                TKvmDuplHandle* texture) = 0;

  // --- Duplication of one output.
  virtual int32_t DuplicateOutput(TKvmDuplHandle output, TKvmDuplHandle device,
                                  TKvmDuplHandle* duplication) = 0;
  virtual void GetDuplicationDesc(TKvmDuplHandle duplication, TKvmDuplDesc* desc) = 0;
  // Waits up to timeoutMs for a new frame. On success the frame is held until ReleaseFrame
  // and *resource is the desktop image (released by the caller). KvmDuplErrWaitTimeout: no
  // new frame; KvmDuplErrAccessLost, KvmDuplErrDeviceRemoved, KvmDuplErrAccessDenied: the
  // duplication is unusable and must be re-created; KvmDuplErrInvalidCall: a frame is held.
  virtual int32_t AcquireNextFrame(TKvmDuplHandle duplication, uint32_t timeoutMs,
                                   TKvmDuplFrameInfo* info, TKvmDuplHandle* resource) = 0;
  // The held frame's rectangles into a buffer of bufferBytes bytes. *requiredBytes is the
  // size the rectangles need; KvmDuplErrMoreData when the buffer is smaller.
  virtual int32_t GetFrameDirtyRects(TKvmDuplHandle duplication, uint32_t bufferBytes,
                                     TKvmDuplRect* rects, uint32_t* requiredBytes) = 0;
  virtual int32_t GetFrameMoveRects(TKvmDuplHandle duplication, uint32_t bufferBytes,
                                    TKvmDuplMoveRect* rects, uint32_t* requiredBytes) = 0;
  virtual int32_t ReleaseFrame(TKvmDuplHandle duplication) = 0;

  // --- Textures.
  // The texture of a desktop resource (a new handle, released by the caller).
  virtual int32_t QueryFrameTexture(TKvmDuplHandle resource, TKvmDuplHandle* texture) = 0;
  virtual void GetTextureDesc(TKvmDuplHandle texture, TKvmDuplTextureDesc* desc) = 0;
  // Copies on the device; a copy outside either texture is ignored, as the GPU ignores it.
  virtual void CopyResource(TKvmDuplHandle context, TKvmDuplHandle dst, TKvmDuplHandle src) = 0;
  virtual void CopySubresourceRegion(TKvmDuplHandle context, TKvmDuplHandle dst, uint32_t dstX,
                                     uint32_t dstY, TKvmDuplHandle src,
                                     const TKvmDuplBox& box) = 0;
  // Maps a staging texture for reading; the data stays valid until Unmap.
  virtual int32_t Map(TKvmDuplHandle context, TKvmDuplHandle texture, TKvmDuplMapped* mapped) = 0;
  virtual void Unmap(TKvmDuplHandle context, TKvmDuplHandle texture) = 0;

  // Releases a handle given out above; 0 is ignored.
  virtual void Release(TKvmDuplHandle object) = 0;
};
