// kvm_dxgi_monitor: a monitor session of the duplication module: opening the duplication of
// one output, and capturing it (change tracking, GPU-to-CPU copy, rotation and scaling to
// RGB). Results and error texts as kvm_dxgi.h describes them.
//
// Thread rules: a session is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kvm_dxgi_session.h"

// Opens the duplication of the attached output showing `monitor` (not 0) and its staging
// texture. *out is set to null first and to the new session on success.
// Returns 0; -1 (with a text, except for a null out or a failed allocation); -2 "Interactive
// desktop unavailable".
int32_t OpenMonitorSession(uint64_t monitor, DxgiSession** out, char* err, int32_t errLen);

// Where a capture may convert straight to instead of RgbOutput: the image's top-left pixel
// at Base, rows Stride bytes apart, dstW x dstH pixels. With Kept, it holds what this
// session's previous capture delivered (there, or through RgbOutput and CopyMonitorOutput).
// With Report, an image that did not change since that capture is not written at all. With
// MergePolicy, the changed rectangles are written one by one only when DxgiMergeByRects
// allows it, and the whole image otherwise (as a desktop session merges its children).
struct TKvmDxgiTarget {
  uint8_t* Base = nullptr;
  size_t Stride = 0;
  bool Kept = false;
  bool Report = false;
  bool MergePolicy = false;
};

// Captures the session at dstW x dstH. Never waits beyond s->WaitMs. At the image's own size
// and orientation, with a target, the image is converted straight into the target (Direct
// is set and RgbOutput let go: only what changed is written when the target is kept, and
// nothing when nothing changed and it is kept or Report); otherwise into RgbOutput (Direct
// cleared), which the caller copies from.
// Returns 1 (Changed and ChangedUsable tell what was recomputed); 0 no image yet; -1 error (a
// text when the system call that failed has one); -2 the desktop is no longer interactive
// or the duplication was lost: reopen.
int32_t CaptureMonitorSession(DxgiSession* s, int32_t dstW, int32_t dstH,
                              const TKvmDxgiTarget* target, char* err, int32_t errLen);

// After a capture of `s` at dstW x dstH that returned 1 into RgbOutput (not Direct): copies
// its image into `out` (dstW x dstH x 3 bytes). Whole, or with `kept` (out holds the image
// of the capture before) only what the capture recomputed: nothing when it changed nothing,
// its changed rectangles when they are known.
void CopyMonitorOutput(const DxgiSession& s, uint8_t* out, int32_t dstW, int32_t dstH, bool kept);
