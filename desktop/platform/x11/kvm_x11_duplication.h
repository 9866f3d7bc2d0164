// kvm_x11_duplication: desktop duplication on X11.
//
// One adapter, the X screen, whose outputs are the RANDR monitors in RANDR's order (see
// kvm_x11_screen.h); an output's rotation is its CRTC's. A duplication is an XDamage object
// on the root window, created on the calling thread's connection:
//   - a new duplication has one pending frame of its whole output;
//   - AcquireNextFrame takes the rectangles the DamageNotify events reported since the last
//     frame (the damage reports raw rectangles: no round trip to ask for them), keeps the
//     parts on its monitor and answers them as dirty rectangles in texture coordinates
//     (their bounding box past 256), never move rectangles; with nothing new it waits up to
//     the time-out for DamageNotify on the connection and then answers
//     KvmDuplErrWaitTimeout (time-out 0: at once);
//   - a change of the screen size or of the monitor layout (a monitor added, removed, moved,
//     resized or rotated) answers KvmDuplErrAccessLost from then on; so does use from a
//     thread other than the one that created it, or after its connection was replaced. The
//     layout is compared when a RANDR event arrives on the connection, and once a second
//     regardless;
//   - a connection that broke (the server went away) answers KvmDuplErrDeviceRemoved, and
//     so does Map of a texture whose copies could not read the screen.
// The desktop image is read when it is copied. On an upright output the server copies each
// box straight into the destination texture's segment (seen as a shared pixmap) without
// being waited for, and Map waits once for all of them: a frame costs one round trip however
// many rectangles changed. Otherwise (no shared pixmaps, a rotated output, a box reaching
// outside the screen) copies are XShm reads of the box, turned into the scan-out orientation
// on a rotated output. Textures are memory (an MIT-SHM segment where possible), pitch
// Width x 4.
// The pointer is never in the image (the cursor service reads it through XFIXES): every
// frame reports it visible, its position left to the cursor service (0, 0). Both desktop
// names are "Default".
//
// Thread rules: the handle table is locked, so any thread may call; X requests use the
// calling thread's connection (KvmX11Display()). Use a duplication, its textures and its
// context on the thread that created the duplication.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "kvm_platform_duplication.h"
#include "kvm_platform_handles.h"

// Rotation of rectangles and pixels between the logical lw x lh image of a monitor (as the
// desktop shows it) and the texture in scan-out orientation, for a rotation code of
// kvm_dxgi_convert.h (0..3; 1 and 3 swap the sides). Pure functions, any thread.
TKvmDuplRect KvmX11LogicalToTexture(const TKvmDuplRect& r, int32_t code, int32_t lw, int32_t lh);
TKvmDuplRect KvmX11TextureToLogical(const TKvmDuplRect& r, int32_t code, int32_t lw, int32_t lh);
// Fills `box` of the texture (its top-left pixel at `out`, rows `pitch` bytes apart) from
// `logical`: the pixels of KvmX11TextureToLogical(box), rows back to back.
void KvmX11RotateBox(const uint32_t* logical, const TKvmDuplRect& box, int32_t code, int32_t lw,
                     int32_t lh, uint8_t* out, size_t pitch);

class TKvmX11Duplication final : public IKvmDuplicationApi {
 public:
  TKvmX11Duplication();
  ~TKvmX11Duplication() override;
  TKvmX11Duplication(const TKvmX11Duplication&) = delete;
  TKvmX11Duplication& operator=(const TKvmX11Duplication&) = delete;

  bool InputDesktopName(std::string* name) override;
  bool ThreadDesktopName(std::string* name) override;
  void VirtualScreen(int32_t* left, int32_t* top, int32_t* width, int32_t* height) override;
  bool EnumMonitors(const std::function<bool(uint64_t monitor)>& each) override;
  bool MonitorRect(uint64_t monitor, TKvmDuplRect* rect) override;
  bool CursorInfo(bool* showing, int32_t* x, int32_t* y) override;

  int32_t CreateFactory(TKvmDuplHandle* factory) override;
  int32_t EnumAdapters(TKvmDuplHandle factory, uint32_t index, TKvmDuplHandle* adapter) override;
  int32_t EnumOutputs(TKvmDuplHandle adapter, uint32_t index, TKvmDuplHandle* output) override;
  int32_t GetOutputDesc(TKvmDuplHandle output, TKvmDuplOutputDesc* desc) override;
  int32_t QueryOutputDuplication(TKvmDuplHandle output) override;
  int32_t CreateDevice(TKvmDuplHandle adapter, TKvmDuplHandle* device,
                       TKvmDuplHandle* context) override;
  int32_t CreateTexture(TKvmDuplHandle device, const TKvmDuplTextureDesc& desc,
                        TKvmDuplHandle* texture) override;
  int32_t DuplicateOutput(TKvmDuplHandle output, TKvmDuplHandle device,
                          TKvmDuplHandle* duplication) override;
  void GetDuplicationDesc(TKvmDuplHandle duplication, TKvmDuplDesc* desc) override;
  int32_t AcquireNextFrame(TKvmDuplHandle duplication, uint32_t timeoutMs,
                           TKvmDuplFrameInfo* info, TKvmDuplHandle* resource) override;
  int32_t GetFrameDirtyRects(TKvmDuplHandle duplication, uint32_t bufferBytes,
                             TKvmDuplRect* rects, uint32_t* requiredBytes) override;
  int32_t GetFrameMoveRects(TKvmDuplHandle duplication, uint32_t bufferBytes,
                            TKvmDuplMoveRect* rects, uint32_t* requiredBytes) override;
  int32_t ReleaseFrame(TKvmDuplHandle duplication) override;
  int32_t QueryFrameTexture(TKvmDuplHandle resource, TKvmDuplHandle* texture) override;
  void GetTextureDesc(TKvmDuplHandle texture, TKvmDuplTextureDesc* desc) override;
  void CopyResource(TKvmDuplHandle context, TKvmDuplHandle dst, TKvmDuplHandle src) override;
  void CopySubresourceRegion(TKvmDuplHandle context, TKvmDuplHandle dst, uint32_t dstX,
                             uint32_t dstY, TKvmDuplHandle src, const TKvmDuplBox& box) override;
  int32_t Map(TKvmDuplHandle context, TKvmDuplHandle texture, TKvmDuplMapped* mapped) override;
  void Unmap(TKvmDuplHandle context, TKvmDuplHandle texture) override;
  void Release(TKvmDuplHandle object) override;

  // Handles not yet released (tests).
  size_t LiveObjects() const;
  // How many times AcquireNextFrame, having found nothing new, began to wait on the
  // connection (tests: a change made after this count grew proves that the change ends the
  // wait). Any thread.
  uint64_t WaitsStarted() const { return waitsStarted_.load(std::memory_order_acquire); }

  struct Object;  // defined in the .cpp

 private:
  void TakeEventsLocked(Object& d);
  static void AddDamage(Object& d, int32_t x, int32_t y, int32_t w, int32_t h);
  void CopyLocked(TKvmDuplHandle context, TKvmDuplHandle dst, uint32_t dstX, uint32_t dstY,
                  TKvmDuplHandle src, const TKvmDuplBox* box);

  mutable std::mutex mu_;
  TKvmDuplHandles<Object> handles_{1};
  std::atomic<uint64_t> waitsStarted_{0};
};
