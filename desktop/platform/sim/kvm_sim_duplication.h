// kvm_sim_duplication: desktop duplication on the simulated desktop.
//
// Every monitor of the TKvmSimDesktop is an output; all sit on adapter 0 unless a test moves
// them. A duplication delivers frames that the test presents: the texture holds the
// monitor's pixels at the moment the frame is acquired (turned into the output's scan-out
// orientation when the output is rotated), with the dirty and move rectangles, metadata size,
// present and mouse-update times the test chose. A new duplication starts with one pending
// frame of the whole output, as a real one does.
//
//   TKvmSimDesktop desk;
//   TKvmSimDuplication dup(desk);
//   TKvmPlatformScope scope(dup.Platform());
//   desk.Fill({0, 0, 64, 64}, 255, 0, 0);
//   dup.PresentDirty(monitor, {{0, 0, 64, 64}});
//
// Failures: every operation checks desk.ShouldFail(<operation name>) once per call, the names
// being the interface's method names ("AcquireNextFrame", "Map", ...); a failing call answers
// the code set with FailCode (KvmDuplErrFail by default). A duplication answers
// KvmDuplErrAccessLost once its monitor moved, resized, rotated or vanished.
//
// Bookkeeping a test can check: LiveObjects() (handles not yet released), BadReleases(),
// IgnoredCopies() (copies outside a texture) and BadCalls() (calls on unknown handles,
// a frame acquired while one is held, a second map).
//
// Thread rules: every member function may be called from any thread (one lock inside).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kvm_platform.h"
#include "kvm_platform_duplication.h"
#include "kvm_platform_handles.h"
#include "kvm_sim_desktop.h"

// One presented frame. Rectangles are in texture coordinates.
struct TKvmSimDuplFrame {
  int64_t PresentTime = 1;          // 0: only the pointer changed
  int64_t MouseUpdateTime = 0;      // not 0: PointerVisible is reported
  bool PointerVisible = true;
  std::vector<TKvmDuplRect> Dirty;
  std::vector<TKvmDuplMoveRect> Moves;
  int64_t MetadataSize = -1;        // -1: 16 per dirty and 24 per move rectangle
  int64_t DirtyRequiredBytes = -1;  // -1: 16 per dirty rectangle
  int64_t MoveRequiredBytes = -1;   // -1: 24 per move rectangle
};

class TKvmSimDuplication final : public IKvmDuplicationApi {
 public:
  explicit TKvmSimDuplication(TKvmSimDesktop& desk);
  ~TKvmSimDuplication() override;
  TKvmSimDuplication(const TKvmSimDuplication&) = delete;
  TKvmSimDuplication& operator=(const TKvmSimDuplication&) = delete;

  // The desktop's clock and this service, ready for TKvmPlatformScope.
  TKvmPlatform Platform();

  // --- Frames, delivered to every live duplication of the monitor. Frames presented before
  // the next acquisition accumulate: rectangles are appended, times and the pointer are the
  // newest ones, and any explicit size of the newest frame wins.
  void Present(uint64_t monitor, const TKvmSimDuplFrame& frame);
  void PresentDirty(uint64_t monitor, const std::vector<TKvmDuplRect>& dirty);
  // A frame of dirty rectangles that arrives while the monitor is being polled: the first
  // `emptyPolls` acquisitions that find nothing pending time out as usual, the next one gets
  // this frame. It lets a test place a frame within a capture's own sequence of calls.
  void PresentDirtyAfterPolls(uint64_t monitor, const std::vector<TKvmDuplRect>& dirty,
                              int emptyPolls);
  // A frame with no new image, only a pointer update.
  void PresentPointer(uint64_t monitor, bool visible);
  // Whether new duplications start with a pending whole-output frame (default true).
  void SetInitialFrame(bool on);

  // --- Outputs.
  void SetRotation(uint64_t monitor, int32_t rotation);  // KvmDuplRotation*; 0 by default
  void SetAttached(uint64_t monitor, bool attached);
  void SetAdapter(uint64_t monitor, uint32_t adapter);
  // The size and format the duplication describes, instead of the monitor's.
  void SetModeOverride(uint64_t monitor, uint32_t width, uint32_t height, int32_t format);
  // The size of the textures delivered from now on, instead of the monitor's (in scan-out
  // orientation); the image is cut or padded with black.
  void SetTextureSize(uint64_t monitor, uint32_t width, uint32_t height);
  // The format the delivered textures describe (BGRA by default, as on Windows); the pixels
  // stay the monitor's BGRA bytes.
  void SetTextureFormat(uint64_t monitor, int32_t format);

  // --- Desktops, metrics, cursor. The input desktop is "Winlogon" while the desktop's
  // workstation is locked; the cursor's position is the desktop's pointer.
  void SetDesktopNames(const std::string& input, const std::string& thread);
  // Metrics reported instead of the desktop's virtual screen.
  void SetVirtualScreenOverride(int32_t left, int32_t top, int32_t width, int32_t height);
  // Whether an enumeration stopped by its callback reports failure (default false).
  void SetStoppedEnumFails(bool on);
  // Whether the cursor is showing, and moves the desktop's pointer to (x, y).
  void SetCursor(bool showing, int32_t x, int32_t y);

  // --- Maps: the row pitch reported (default: width x 4 plus 32 bytes of padding) and a
  // null data pointer.
  void SetMapPitchOverride(std::optional<uint32_t> pitch);
  void SetMapNullData(bool on);

  // --- Failures and bookkeeping.
  void FailCode(const std::string& op, int32_t code);
  // The call of the operation after the next `skip` ones throws std::bad_alloc (or
  // std::runtime_error), as an implementation that runs out of memory might; for
  // exception-safety tests.
  void ThrowNext(const std::string& op, bool badAlloc = true, int skip = 0);
  size_t LiveObjects() const;
  uint64_t BadReleases() const;
  uint64_t IgnoredCopies() const;
  uint64_t BadCalls() const;
  // The time-out of the last AcquireNextFrame. The simulation never sleeps: a time-out that
  // expires with nothing new moves the desktop's clock on by its length instead.
  uint32_t LastTimeoutMs() const;

  // IKvmDuplicationApi.
  bool InputDesktopName(std::string* name) override;
  bool ThreadDesktopName(std::string* name) override;
  void VirtualScreen(int32_t* left, int32_t* top, int32_t* width, int32_t* height) override;
  bool EnumMonitors(const std::function<bool(uint64_t)>& each) override;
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

 private:
  struct Output;
  struct Object;
  struct Pixels;

  int32_t Check(const std::string& op);
  Output& OutputLocked(uint64_t monitor);
  std::vector<uint64_t> AdapterMonitors(uint32_t adapter) const;
  uint32_t AdapterCount() const;
  static void Accumulate(TKvmSimDuplFrame& pending, const TKvmSimDuplFrame& frame);

  TKvmSimDesktop& desk_;
  mutable std::mutex mu_;
  // guarded by mu_
  std::map<uint64_t, Output> outputs_;  // per monitor handle, created on first use
  TKvmDuplHandles<Object> handles_{0x1000};
  std::map<std::string, int32_t> failCodes_;
  struct Throw {
    int skip = 0;
    bool badAlloc = true;  // else std::runtime_error
  };
  std::map<std::string, Throw> throwNext_;
  bool initialFrame_ = true;
  std::string inputDesktop_ = "Default", threadDesktop_ = "Default";
  std::optional<TKvmSimRect> virtualOverride_;
  bool stoppedEnumFails_ = false;
  bool cursorShowing_ = true;
  std::optional<uint32_t> mapPitch_;
  bool mapNullData_ = false;
  uint64_t badReleases_ = 0, ignoredCopies_ = 0, badCalls_ = 0;
  uint32_t lastTimeoutMs_ = 0;
};
