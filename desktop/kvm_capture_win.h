// kvm_capture_win: frame capture on the Windows desktop and the pacing of frames.
//
// Frame pacing: three pure functions over the monotonic millisecond tick, with which the
// capture and encode threads decide when the next frame is due. No state, any thread.
//
// GDI capture: the capture target (kvm_monitors) is copied from the screen into a DIB section
// with one BitBlt, or one StretchBlt when the frame must be smaller than the target, and the
// DIB memory is turned into a TRgbFrame (Bgr = 1) without another copy through the system.
// The screen context, the memory context and the DIB are kept between frames while the
// destination size stays the same; any failed step releases all of them so that the next
// frame starts clean. Everything GDI goes through KvmPlatform().Gdi.
//
// Three environment switches, read once on the first GDI capture and on only at exactly "1":
//   VIMBRIX_GDI_32BIT       the DIB has 32 bits per pixel instead of 24;
//   VIMBRIX_GDI_CAPTUREBLT  blits also capture layered windows;
//   VIMBRIX_GDI_FAST_SCALE  scaling keeps one pixel per area instead of averaging (halftone).
//
// Thread rules: GDI capture runs on the capture thread only; its state has no lock. The
// target is read through kvm_monitors, under that unit's lock.
#pragma once

#include <cstdint>

#include "kvm_frame.h"
#include "kvm_platform_gdi.h"

// ---- Frame pacing. Ticks are unsigned milliseconds; a deadline of 0 is due at once; a frame
// rate of 0 or below means no limit.

// True when `deadline` is 0 or `now` >= `deadline`.
bool DeadlineReached(uint64_t now, uint64_t deadline);

// The deadline of the next frame at `fps` frames per second after a frame due at `base`:
// base + ceil(1000 / fps) (1 ms from 1000 fps up), but never before `now` (a late caller starts
// again from now and does not catch up). No limit (fps <= 0): `now`.
uint64_t NextDeadline(int32_t fps, uint64_t base, uint64_t now);

// Milliseconds to wait for `deadline`: 0 when reached, else deadline - now, at most `maxWait`.
uint32_t MsUntilDeadline(uint32_t maxWait, uint64_t now, uint64_t deadline);

// ---- GDI capture.

// The GDI objects kept between frames; all zero when released.
struct TKvmGdiSurface {
  TKvmDcHandle ScreenDC = 0;       // the whole screen, in virtual-desktop coordinates
  TKvmDcHandle MemoryDC = 0;       // compatible with ScreenDC, holds Dib
  TKvmBitmapHandle Dib = 0;        // top-down DIB section of Width x Height
  TKvmBitmapHandle OldBitmap = 0;  // what MemoryDC held before Dib
  uint8_t* Bits = nullptr;         // Dib's pixel memory (owned by the system)
  int32_t Width = 0;               // size of the DIB = the frame size
  int32_t Height = 0;
  int32_t Stride = 0;  // bytes per row: Width x 4 at 32 bits, Width x 3 rounded up to 4 at 24
};

// The unit's state, one instance per process (KvmCaptureUnit()). Capture thread only.
struct TKvmCaptureUnit {
  // The GDI switches and whether they have been read.
  bool GdiOptionsLoaded = false;
  bool GdiUse32Bit = false;
  bool GdiCaptureBlt = false;
  bool GdiFastScale = false;
  TKvmGdiSurface GdiSurface;

  // Back to the initial state (tests). Forgets the surface without releasing it: call
  // ReleaseGdiSurface first while its service is still installed.
  void Reset() { *this = TKvmCaptureUnit(); }
};

TKvmCaptureUnit& KvmCaptureUnit();

// Reads the three switches the first time it is called; later calls and later changes of the
// environment change nothing.
void LoadGdiOptions();

// Makes the surface ready for a w x h destination: kept when a DIB of that size exists,
// otherwise released and created again (screen context, memory context, DIB section, DIB
// selected; then the stretch mode). False when a step fails; what was created stays in the
// surface until the next ReleaseGdiSurface.
bool EnsureGdiSurface(int32_t w, int32_t h);

// Releases whatever the surface holds, in reverse order of creation, and zeroes it. Safe when
// nothing is held.
void ReleaseGdiSurface();

// Captures the target into `frame`, fitted into maxW x maxH. False when there is no valid
// target (nothing touched), when a GDI step fails (the surface is released) or when the
// conversion refuses (surface kept); `frame` is then not to be used. Throws Exception
// "Desktop WxH exceeds capture limits (...)" when no frame size fits the limits.
bool CaptureGdi(int32_t maxW, int32_t maxH, TRgbFrame& frame);
