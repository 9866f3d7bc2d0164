// kvm_desktop: the one door through which the server reaches the desktop.
//
// It remembers the capture back-end chosen with --backend ("auto", "gdi" or "dxgi"), checks
// at start-up that capture is possible, captures each frame with desktop duplication first
// and GDI as the fallback, tells whether the pointer is already drawn into the frame, reads
// the cursor, says whether input and capture are allowed, forwards input, lock and
// secure-attention requests to the injection code, and releases the capture resources.
//
// The facade adds no lock and no thread of its own: each operation runs on the caller's
// thread and inherits the caller's locks.
//   - ConfigureBackend, CheckCaptureAvailable, SelectCaptureMonitor, ListCaptureMonitors and
//     BackendDescription: main thread, before any other thread exists.
//   - CaptureAllowed, CaptureFrame, CursorInFrame, ReadCursor, StopCapture: capture thread
//     only (so the facade's capture state needs no lock).
//   - InputAllowed: any thread. The input forwarders, RequestLock and RequestSas: always with
//     the server lock held, which serialises all injection.
// Everything below the facade goes through the platform layer (KvmPlatform()).
#pragma once

#include <cstdint>
#include <string>

#include "kvm_frame.h"
#include "kvm_options.h"
#include "kvm_wire.h"

// Start-up.
bool ConfigureBackend(const TKvmServerOptions& options, std::string& err);
void ListCaptureMonitors();
void BackendDescription(std::string& text);
bool CheckCaptureAvailable(std::string& err);
bool SelectCaptureMonitor(int32_t index, std::string& err);

// Capture thread.
bool CaptureAllowed();
// True when `frame` holds a new image. Errors of the GDI path (Exception) pass through.
bool CaptureFrame(int32_t maxWidth, int32_t maxHeight, TRgbFrame& frame);
bool CursorInFrame();
// True when a pointer is to be shown; nx, ny in normalized coordinates 0..65535.
bool ReadCursor(uint16_t& nx, uint16_t& ny, TKvmCursorShape& shape);
void StopCapture();
void NotifyCaptureFps(int32_t fps);

// Input; each forwarder raises Exception when the injection is refused.
bool InputAllowed();
void SendMouse(uint8_t action, uint8_t button, uint16_t nx, uint16_t ny);
void SendKey(bool down, uint16_t vk);
void SendUnicode(uint32_t codePoint);
void SendShortcut(const TKvmShortcutKeys& keys);
void SendWheel(int16_t delta);
// 2 requested, 1 failed (0, unavailable, is understood by the server too).
int32_t RequestLock();
// 0 unavailable, 1 missing privilege, 2 requested.
int32_t RequestSas();

// Tests: back to the initial state ("auto", nothing bound).
void ResetDesktopFacade();
