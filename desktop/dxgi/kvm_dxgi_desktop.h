// kvm_dxgi_desktop: the desktop session of the duplication module: one child monitor session
// per display monitor, composed into one RGB canvas of the virtual desktop at the requested
// size. A child's changed regions are merged one by one when they are few and small, and the
// child is copied whole otherwise. The monitor layout is verified again at most once per
// KvmDxgiLayoutCheckMs on the platform clock; any change asks the caller to reopen.
//
// Thread rules: a session and its children are used by one thread at a time.
#pragma once

#include <cstdint>
#include <vector>

#include "kvm_dxgi_session.h"

inline constexpr size_t KvmDxgiMaxMonitors = 32;
inline constexpr size_t KvmDxgiMaxMergeRects = 128;
inline constexpr uint64_t KvmDxgiLayoutCheckMs = 1000;

// Where a child lands on a dstW x dstH canvas of the virtual rectangle (vl, vt, vr, vb):
// x0 = (left - vl) x dstW / (vr - vl), x1 likewise from right, y0 and y1 from top and bottom,
// in 64-bit arithmetic truncating toward zero. The child is captured at (x1 - x0) x (y1 - y0).
struct TKvmDxgiPlace {
  int64_t X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
};

// The child's place, when the virtual rectangle is not empty, `coords` is non-empty and lies
// inside it, and the place is non-empty and inside the canvas; false otherwise.
bool DxgiChildPlace(const DxgiSession& desktop, const TKvmDuplRect& coords, int32_t dstW,
                    int32_t dstH, TKvmDxgiPlace* place);

// True when the child's last capture is merged rectangle by rectangle: it changed exactly
// ChangedRects, which are at most 128, and cover (summing their areas) more than 0 and less
// than half of its cw x ch image. A child that did not change is not merged at all; callers
// check Changed first.
bool DxgiMergeByRects(const DxgiSession& child, int64_t cw, int64_t ch);

// The EnumMonitors callback: appends the monitor and continues while fewer than 32 are
// held; with 32 held it appends nothing and stops the enumeration.
bool CollectMonitorProc(std::vector<uint64_t>& handles, uint64_t monitor);

// kvm_dxgi_open with monitor 0 (the out pointer checked and set to null by the caller).
int32_t OpenDesktopSession(DxgiSession** out, char* err, int32_t errLen);

// kvm_dxgi_capture of a desktop session (arguments checked by the caller). With `kept`, `out`
// holds the canvas of the capture before: only what changes on the canvas is written to it.
// With `report` (the caller has the canvas of the capture before), a canvas that did not
// change gives KVM_DXGI_UNCHANGED and `out` is not written.
int32_t CaptureDesktopSession(DxgiSession* s, uint8_t* out, uint64_t outLen, int32_t dstW,
                              int32_t dstH, bool kept, bool report, char* err, int32_t errLen);
