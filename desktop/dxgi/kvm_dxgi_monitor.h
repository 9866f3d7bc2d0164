// kvm_dxgi_monitor: a monitor session of the duplication module: opening the duplication of
// one output, and capturing it (change tracking, GPU-to-CPU copy, rotation and scaling to
// RGB). Results and error texts as kvm_dxgi.h describes them.
//
// Thread rules: a session is used by one thread at a time.
#pragma once

#include <cstdint>

#include "kvm_dxgi_session.h"

// Opens the duplication of the attached output showing `monitor` (not 0) and its staging
// texture. *out is set to null first and to the new session on success.
// Returns 0; -1 (with a text, except for a null out or a failed allocation); -2 "Interactive
// desktop unavailable".
int32_t OpenMonitorSession(uint64_t monitor, DxgiSession** out, char* err, int32_t errLen);

// Captures the session at dstW x dstH into RgbOutput, and with copyOut into `out` (which must
// hold dstW x dstH x 3 bytes; without copyOut `out` is not used). Never waits.
// Returns 1 (RgbOutput holds the image; Changed and ChangedUsable tell what was recomputed);
// 0 no image yet; -1 error (a text when the system call that failed has one); -2 the
// desktop is no longer interactive or the duplication was lost: reopen.
int32_t CaptureMonitorSession(DxgiSession* s, uint8_t* out, uint64_t outLen, int32_t dstW,
                              int32_t dstH, char* err, int32_t errLen, bool copyOut);

// After a capture of `s` at dstW x dstH that returned 1: copies its image into `out` (dstW x
// dstH x 3 bytes). Whole, or with `kept` (out holds the image of the capture before) only
// what the capture recomputed: nothing when it changed nothing, its changed rectangles when
// they are known.
void CopyMonitorOutput(const DxgiSession& s, uint8_t* out, int32_t dstW, int32_t dstH, bool kept);
