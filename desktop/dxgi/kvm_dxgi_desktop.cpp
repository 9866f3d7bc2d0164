#include "kvm_dxgi_desktop.h"

#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include "kvm_dxgi_convert.h"
#include "kvm_dxgi_monitor.h"
#include "kvm_platform.h"

namespace {

struct SessionDeleter {
  void operator()(DxgiSession* s) const { DestroyDxgiSession(s); }
};
using SessionPtr = std::unique_ptr<DxgiSession, SessionDeleter>;

// The display monitors, at most KvmDxgiMaxMonitors of them; false when the enumeration failed.
bool CollectMonitors(std::vector<uint64_t>& handles) {
  handles.clear();
  handles.reserve(KvmDxgiMaxMonitors);  // the callback then never allocates
  return DxgiApi().EnumMonitors(
      [&handles](uint64_t monitor) { return CollectMonitorProc(handles, monitor); });
}

// The virtual screen and the monitors are still those the session was built for.
bool LayoutUnchanged(const DxgiSession& s) {
  IKvmDuplicationApi& api = DxgiApi();
  int32_t vx = 0, vy = 0, vw = 0, vh = 0;
  api.VirtualScreen(&vx, &vy, &vw, &vh);
  if (vx != s.VirtualLeft || vy != s.VirtualTop || int64_t(vx) + vw != s.VirtualRight ||
      int64_t(vy) + vh != s.VirtualBottom)
    return false;
  std::vector<uint64_t> handles;
  if (!CollectMonitors(handles) || handles.size() != s.Children.size()) return false;
  for (const DxgiSession* child : s.Children) {
    const uint64_t monitor = child->OutputDesc.Monitor;
    bool listed = false;
    for (uint64_t h : handles) listed = listed || h == monitor;
    TKvmDuplRect rect;
    if (!listed || !api.MonitorRect(monitor, &rect) ||
        !(rect == child->OutputDesc.DesktopCoordinates))
      return false;
  }
  return true;
}

// Copies `bytes` from the child's image to `at` of the canvas, and of `also` (the caller's
// kept image, the canvas's twin) when not null.
void Put(DxgiSession& s, uint8_t* also, size_t at, const uint8_t* from, size_t bytes) {
  std::memcpy(&s.Canvas[at], from, bytes);
  if (also) std::memcpy(also + at, from, bytes);
}

// Copies the child's whole cw x ch image to (x0, y0) of the canvas (and of `also`).
int32_t CopyChildWhole(DxgiSession& s, const DxgiSession& c, const TKvmDxgiPlace& p,
                       int32_t dstW, int32_t dstH, uint8_t* also, char* err, int32_t errLen) {
  const int64_t cw = p.X1 - p.X0, ch = p.Y1 - p.Y0;
  if (s.Canvas.empty() || c.RgbOutput.empty() || cw < 1 || ch < 1 || p.X0 < 0 || p.Y0 < 0 ||
      p.X1 > dstW || p.Y1 > dstH || uint64_t(c.RgbOutput.size()) < uint64_t(cw * ch * 3) ||
      uint64_t(s.Canvas.size()) < uint64_t(dstW) * uint64_t(dstH) * 3) {
    WriteDxgiError(err, errLen, "Could not merge DXGI output");
    return -1;
  }
  for (int64_t r = 0; r < ch; ++r)
    Put(s, also, size_t(((p.Y0 + r) * dstW + p.X0) * 3), &c.RgbOutput[size_t(r * cw * 3)],
        size_t(cw * 3));
  return 1;
}

// Copies the child's changed rectangles, in their order, to the canvas (and to `also`).
int32_t MergeChildRects(DxgiSession& s, const DxgiSession& c, const TKvmDxgiPlace& p,
                        int32_t dstW, int32_t dstH, uint8_t* also, char* err, int32_t errLen) {
  const int64_t cw = p.X1 - p.X0, ch = p.Y1 - p.Y0;
  for (const TKvmDuplRect& r : c.ChangedRects) {
    if (s.Canvas.empty() || c.RgbOutput.empty() || cw < 1 || ch < 1 || p.X0 < 0 || p.Y0 < 0 ||
        p.X1 > dstW || p.Y1 > dstH || uint64_t(c.RgbOutput.size()) < uint64_t(cw * ch * 3) ||
        uint64_t(s.Canvas.size()) < uint64_t(dstW) * uint64_t(dstH) * 3 ||
        !DxgiRectInside(r, cw, ch)) {
      WriteDxgiError(err, errLen, "Could not merge DXGI damage");
      return -1;
    }
    const size_t bytes = size_t(r.Right - r.Left) * 3;
    for (int64_t y = r.Top; y < r.Bottom; ++y)
      Put(s, also, size_t(((p.Y0 + y) * dstW + p.X0 + r.Left) * 3),
          &c.RgbOutput[size_t((y * cw + r.Left) * 3)], bytes);
  }
  return 1;
}

// Copies what a child that converted straight into the canvas wrote there (its changed
// rectangles, or its whole place) to `also`, the caller's kept image.
void CopyChildFromCanvas(DxgiSession& s, const DxgiSession& c, const TKvmDxgiPlace& p,
                         int32_t dstW, uint8_t* also) {
  auto copy = [&](int64_t left, int64_t top, int64_t right, int64_t bottom) {
    for (int64_t y = top; y < bottom; ++y) {
      const size_t at = size_t(((p.Y0 + y) * dstW + p.X0 + left) * 3);
      std::memcpy(also + at, &s.Canvas[at], size_t(right - left) * 3);
    }
  };
  if (!DxgiMergeByRects(c, p.X1 - p.X0, p.Y1 - p.Y0)) return copy(0, 0, p.X1 - p.X0, p.Y1 - p.Y0);
  for (const TKvmDuplRect& r : c.ChangedRects) copy(r.Left, r.Top, r.Right, r.Bottom);
}

// Records on the desktop session what a child's capture changed on the canvas.
void NoteChildChange(DxgiSession& s, const DxgiSession& c, const TKvmDxgiPlace& p) {
  if (!c.Changed) return;
  if (!c.ChangedUsable) {
    s.ChangedRects.push_back({int32_t(p.X0), int32_t(p.Y0), int32_t(p.X1), int32_t(p.Y1)});
    return;
  }
  for (const TKvmDuplRect& r : c.ChangedRects)
    s.ChangedRects.push_back({int32_t(p.X0 + r.Left), int32_t(p.Y0 + r.Top),
                              int32_t(p.X0 + r.Right), int32_t(p.Y0 + r.Bottom)});
}

int32_t ComposeDesktop(DxgiSession& s, uint8_t* out, int32_t dstW, int32_t dstH, bool kept,
                       bool report, char* err, int32_t errLen) {
  // The layout, at most once per KvmDxgiLayoutCheckMs.
  IKvmClock* clock = KvmPlatform().Clock ? KvmPlatform().Clock : &KvmSystemClock();
  const uint64_t now = clock->NowMs();
  if (now >= s.NextLayoutCheck) {
    if (!LayoutUnchanged(s)) {
      WriteDxgiError(err, errLen, "Desktop monitor layout changed");
      return -2;
    }
    s.NextLayoutCheck = now + KvmDxgiLayoutCheckMs;
  }

  // The canvas, rebuilt black on a change of size.
  const size_t canvasBytes = size_t(dstW) * size_t(dstH) * 3;
  bool fresh = false;
  if (dstW != s.CanvasWidth || dstH != s.CanvasHeight || s.Canvas.size() != canvasBytes) {
    s.Canvas.assign(canvasBytes, 0);
    s.CanvasWidth = dstW;
    s.CanvasHeight = dstH;
    fresh = true;
  }
  // A kept output is the canvas's twin: it follows every change; otherwise it is written
  // whole at the end.
  uint8_t* also = kept && !fresh ? out : nullptr;
  // Only changes reach `out` before the end, so an unchanged canvas leaves it untouched.
  s.CanvasChanged = fresh;
  // What changed on the canvas, as the children tell it (not known for a fresh canvas).
  s.ChangedRects.clear();
  s.ChangedUsable = !fresh;

  bool first = true;
  for (DxgiSession* child : s.Children) {
    TKvmDxgiPlace p;
    if (!DxgiChildPlace(s, child->OutputDesc.DesktopCoordinates, dstW, dstH, &p)) {
      WriteDxgiError(err, errLen, "Invalid monitor layout after display change");
      return -2;
    }
    const int64_t cw = p.X1 - p.X0, ch = p.Y1 - p.Y0;
    child->WaitMs = first ? s.WaitMs : 0;
    first = false;
    // A child at its own size converts straight into its place on the canvas, which holds
    // its previous image unless the canvas is new.
    TKvmDxgiTarget target;
    target.Base = &s.Canvas[size_t((p.Y0 * dstW + p.X0) * 3)];
    target.Stride = size_t(dstW) * 3;
    target.Kept = !fresh;
    target.MergePolicy = true;
    int32_t rc = CaptureMonitorSession(child, int32_t(cw), int32_t(ch), &target, err, errLen);
    child->WaitMs = 0;
    s.WaitedMs += child->WaitedMs;
    if (rc != 1) return rc;
    s.CanvasChanged = s.CanvasChanged || child->Changed;
    NoteChildChange(s, *child, p);
    if (child->Direct) {
      if (also && child->Changed) CopyChildFromCanvas(s, *child, p, dstW, also);
      continue;
    }
    if (fresh || (child->Changed && !DxgiMergeByRects(*child, cw, ch)))
      rc = CopyChildWhole(s, *child, p, dstW, dstH, also, err, errLen);
    else if (child->Changed)
      rc = MergeChildRects(s, *child, p, dstW, dstH, also, err, errLen);
    if (rc != 1) return rc;
  }
  s.Changed = s.CanvasChanged;
  if (report && !s.CanvasChanged) return KVM_DXGI_UNCHANGED;
  if (!also) std::memcpy(out, s.Canvas.data(), canvasBytes);
  return 1;
}

}  // namespace

bool DxgiChildPlace(const DxgiSession& d, const TKvmDuplRect& c, int32_t dstW, int32_t dstH,
                    TKvmDxgiPlace* place) {
  const int64_t vl = d.VirtualLeft, vt = d.VirtualTop, vr = d.VirtualRight, vb = d.VirtualBottom;
  if (vr - vl <= 0 || vb - vt <= 0) return false;
  if (c.Left < vl || c.Top < vt || c.Right > vr || c.Bottom > vb || c.Left >= c.Right ||
      c.Top >= c.Bottom)
    return false;
  TKvmDxgiPlace p;
  p.X0 = (c.Left - vl) * dstW / (vr - vl);
  p.X1 = (c.Right - vl) * dstW / (vr - vl);
  p.Y0 = (c.Top - vt) * dstH / (vb - vt);
  p.Y1 = (c.Bottom - vt) * dstH / (vb - vt);
  if (!(p.X0 < p.X1 && p.X1 <= dstW && p.Y0 < p.Y1 && p.Y1 <= dstH)) return false;
  *place = p;
  return true;
}

bool DxgiMergeByRects(const DxgiSession& child, int64_t cw, int64_t ch) {
  if (!child.ChangedUsable || child.ChangedRects.empty() ||
      child.ChangedRects.size() > KvmDxgiMaxMergeRects)
    return false;
  int64_t area = 0;
  for (const TKvmDuplRect& r : child.ChangedRects)
    area += (int64_t(r.Right) - r.Left) * (int64_t(r.Bottom) - r.Top);
  return area > 0 && area < cw * ch / 2;
}

bool CollectMonitorProc(std::vector<uint64_t>& handles, uint64_t monitor) {
  if (handles.size() >= KvmDxgiMaxMonitors) return false;
  handles.push_back(monitor);
  return true;
}

int32_t OpenDesktopSession(DxgiSession** out, char* err, int32_t errLen) {
  if (!IsInteractiveDesktop()) {
    WriteDxgiError(err, errLen, "Interactive desktop unavailable");
    return -2;
  }
  SessionPtr s(new (std::nothrow) DxgiSession());
  if (!s) return -1;
  s->PointerVisible = true;
  try {
    int32_t vx = 0, vy = 0, vw = 0, vh = 0;
    DxgiApi().VirtualScreen(&vx, &vy, &vw, &vh);
    if (!DxgiSizeOk(vw, vh) || int64_t(vx) + vw > INT32_MAX || int64_t(vy) + vh > INT32_MAX) {
      WriteDxgiError(err, errLen, "Virtual desktop too large for capture");
      return -1;
    }
    s->VirtualLeft = vx;
    s->VirtualTop = vy;
    s->VirtualRight = vx + vw;
    s->VirtualBottom = vy + vh;
    s->IsVirtualDesktop = true;
    s->ForceSeparateCursor = DxgiSwitchOn("VIMBRIX_DXGI_FORCE_SEPARATE_CURSOR");

    std::vector<uint64_t> handles;
    if (!CollectMonitors(handles) || handles.empty()) {
      WriteDxgiError(err, errLen, "Could not enumerate desktop monitors");
      return -1;
    }
    s->Children.reserve(handles.size());
    for (uint64_t monitor : handles) {
      DxgiSession* opened = nullptr;
      if (OpenMonitorSession(monitor, &opened, err, errLen) != 0) return -1;
      SessionPtr child(opened);
      // At open the canvas is the virtual desktop itself: only coordinates outside it fail.
      TKvmDxgiPlace p;
      if (!DxgiChildPlace(*s, child->OutputDesc.DesktopCoordinates, vw, vh, &p)) {
        WriteDxgiError(err, errLen, "Invalid output geometry for desktop");
        return -1;
      }
      s->Children.push_back(child.get());
      child.release();
    }
  } catch (const std::bad_alloc&) {
    WriteDxgiError(err, errLen, "Could not allocate DXGI monitor resources");
    return -1;
  } catch (...) {
    WriteDxgiError(err, errLen, "Unexpected error while opening DXGI monitors");
    return -1;
  }
  *out = s.release();
  return 0;
}

int32_t CaptureDesktopSession(DxgiSession* s, uint8_t* out, uint64_t /*outLen*/, int32_t dstW,
                              int32_t dstH, bool kept, bool report, char* err, int32_t errLen) {
  if (!IsInteractiveDesktop()) return -2;
  int32_t rc = -1;
  try {
    rc = ComposeDesktop(*s, out, dstW, dstH, kept, report, err, errLen);
  } catch (const std::bad_alloc&) {
    WriteDxgiError(err, errLen, "DXGI virtual desktop buffer allocation failed");
  } catch (...) {
    WriteDxgiError(err, errLen, "Unexpected DXGI virtual desktop exception");
  }
  // A capture that stopped part-way may have left children's changes off the canvas (their
  // change was consumed but not composed): the next capture rebuilds it from every child.
  if (rc != 1 && rc != KVM_DXGI_UNCHANGED) s->CanvasWidth = s->CanvasHeight = 0;
  return rc;
}
