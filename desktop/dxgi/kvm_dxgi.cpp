// The seven entry points of the duplication module. Each one catches everything: no exception
// crosses the flat interface.
#include "kvm_dxgi.h"

#include "kvm_dxgi_convert.h"
#include "kvm_dxgi_desktop.h"
#include "kvm_dxgi_monitor.h"
#include "kvm_dxgi_session.h"

namespace {

bool Contains(const TKvmDuplRect& r, int32_t x, int32_t y) {
  return r.Left <= x && x < r.Right && r.Top <= y && y < r.Bottom;
}

// 1 when the duplication does not report the pointer visible: the system then draws it into
// the desktop image.
int32_t DrawnIn(const DxgiSession& s) { return s.PointerVisible ? 0 : 1; }

}  // namespace

extern "C" {

int32_t kvm_dxgi_abi_version(void) { return KVM_DXGI_ABI_VERSION; }

int32_t kvm_dxgi_open(uint64_t monitor, DxgiSession** session, char* err, int32_t errLen) {
  if (!session) return KVM_DXGI_ERROR;
  *session = nullptr;
  try {
    if (monitor != 0) return OpenMonitorSession(monitor, session, err, errLen);
    return OpenDesktopSession(session, err, errLen);
  } catch (...) {
    return KVM_DXGI_ERROR;
  }
}

int32_t kvm_dxgi_capture(DxgiSession* session, uint8_t* out, uint32_t outLen, int32_t dstW,
                         int32_t dstH, uint32_t flags, char* err, int32_t errLen) {
  return kvm_dxgi_capture_changes(session, out, outLen, dstW, dstH, flags, nullptr, err, errLen);
}

int32_t kvm_dxgi_capture_changes(DxgiSession* session, uint8_t* out, uint32_t outLen,
                                 int32_t dstW, int32_t dstH, uint32_t flags,
                                 KvmDxgiChanges* changes, char* err, int32_t errLen) {
  constexpr uint32_t known = KVM_DXGI_OUT_KEPT | KVM_DXGI_REPORT_UNCHANGED | KVM_DXGI_WAIT_MASK;
  if (changes) {
    changes->count = -1;
    changes->waited_ms = 0;
    if (changes->max < 0 || (changes->max > 0 && !changes->rects)) return KVM_DXGI_ERROR;
  }
  if (!session || !out || !DxgiSizeOk(dstW, dstH) || (flags & ~known) != 0 ||
      uint64_t(outLen) < uint64_t(dstW) * uint64_t(dstH) * 3)
    return KVM_DXGI_ERROR;
  // The previous call delivered the session's image at this size: the caller has it (and
  // with KVM_DXGI_OUT_KEPT, in this very buffer).
  const bool delivered = session->OutWritten && session->OutWidth == dstW &&
                         session->OutHeight == dstH;
  const bool kept = (flags & KVM_DXGI_OUT_KEPT) && delivered;
  const bool report = (flags & KVM_DXGI_REPORT_UNCHANGED) && delivered;
  session->OutWritten = false;
  // What the image delivered changed since the one delivered before: -1 not known, 0
  // nothing, else the session's ChangedRects.
  int32_t changedRects = -1;
  session->WaitMs = (flags & KVM_DXGI_WAIT_MASK) >> 8;
  session->WaitedMs = 0;
  int32_t rc = KVM_DXGI_ERROR;
  try {
    if (session->IsVirtualDesktop) {
      rc = CaptureDesktopSession(session, out, outLen, dstW, dstH, kept, report, err, errLen);
    } else {
      TKvmDxgiTarget target;
      target.Base = out;
      target.Stride = size_t(dstW) * 3;
      target.Kept = kept;
      target.Report = report;
      rc = CaptureMonitorSession(session, dstW, dstH, &target, err, errLen);
      if (rc == KVM_DXGI_FRAME && report && !session->Changed) {
        rc = KVM_DXGI_UNCHANGED;
      } else if (rc == KVM_DXGI_FRAME) {
        CopyMonitorOutput(*session, out, dstW, dstH, kept);
      }
    }
    if (rc == KVM_DXGI_FRAME || rc == KVM_DXGI_UNCHANGED) {
      session->OutWritten = true;
      session->OutWidth = dstW;
      session->OutHeight = dstH;
      // Against the image delivered before, at this size: nothing, or the rectangles the
      // capture recomputed when it knows them.
      const bool changed = rc == KVM_DXGI_FRAME && session->Changed;
      if (delivered && !changed)
        changedRects = 0;
      else if (delivered && session->ChangedUsable)
        changedRects = int32_t(session->ChangedRects.size());
    }
  } catch (...) {
    rc = KVM_DXGI_ERROR;
    changedRects = -1;
  }
  session->WaitMs = 0;
  if (changes) {
    changes->waited_ms = session->WaitedMs;
    const int32_t n = changedRects;
    if (n >= 0 && n <= changes->max) {
      for (int32_t i = 0; i < n; ++i) {
        const TKvmDuplRect& r = session->ChangedRects[size_t(i)];
        changes->rects[i] = {r.Left, r.Top, r.Right, r.Bottom};
      }
      changes->count = n;
    }
  }
  return rc;
}

void kvm_dxgi_close(DxgiSession* session) {
  try {
    DestroyDxgiSession(session);
  } catch (...) {
  }
}

int32_t kvm_dxgi_cursor_in_frame(DxgiSession* session) {
  try {
    if (!session || session->ForceSeparateCursor) return 0;
    // Drawn in only where the duplication reports the pointer hidden: while every monitor
    // reports it visible the answer is 0 wherever it is, and the system is not asked.
    bool anyHidden = !session->IsVirtualDesktop && !session->PointerVisible;
    for (const DxgiSession* child : session->Children) anyHidden = anyHidden || !child->PointerVisible;
    if (!anyHidden) return 0;
    bool showing = false;
    int32_t x = 0, y = 0;
    if (!DxgiApi().CursorInfo(&showing, &x, &y) || !showing) return 0;
    if (!session->IsVirtualDesktop)
      return Contains(session->OutputDesc.DesktopCoordinates, x, y) ? DrawnIn(*session) : 0;
    for (const DxgiSession* child : session->Children)
      if (Contains(child->OutputDesc.DesktopCoordinates, x, y)) return DrawnIn(*child);
    return 0;
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
