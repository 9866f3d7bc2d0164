#include "kvm_win32_duplication.h"

#include <windows.h>
#include <d3d11.h>
#include <dxgi1_2.h>

#include "kvm_win32_session.h"
#include "kvm_win32_util.h"

namespace {

static_assert(sizeof(RECT) == sizeof(TKvmDuplRect), "dirty rectangles are RECTs");
static_assert(sizeof(DXGI_OUTDUPL_MOVE_RECT) == sizeof(TKvmDuplMoveRect),
              "move rectangles are DXGI_OUTDUPL_MOVE_RECTs");

template <typename T>
T* Object(TKvmDuplHandle handle) {
  return KvmWin32Object<T*>(handle);
}

TKvmDuplRect FromRect(const RECT& r) {
  TKvmDuplRect out;
  out.Left = r.left;
  out.Top = r.top;
  out.Right = r.right;
  out.Bottom = r.bottom;
  return out;
}

D3D11_TEXTURE2D_DESC ToDesc(const TKvmDuplTextureDesc& d) {
  D3D11_TEXTURE2D_DESC out{};
  out.Width = d.Width;
  out.Height = d.Height;
  out.MipLevels = d.MipLevels;
  out.ArraySize = d.ArraySize;
  out.Format = DXGI_FORMAT(d.Format);
  out.SampleDesc.Count = d.SampleCount;
  out.SampleDesc.Quality = d.SampleQuality;
  out.Usage = D3D11_USAGE(d.Usage);
  out.BindFlags = d.BindFlags;
  out.CPUAccessFlags = d.CpuAccessFlags;
  out.MiscFlags = d.MiscFlags;
  return out;
}

bool DesktopNameUtf8(HDESK desk, std::string* name) {
  std::u16string wide;
  if (!KvmWin32DesktopName(desk, wide)) return false;
  if (name) *name = KvmWin32Utf8(wide);
  return true;
}

BOOL CALLBACK EachMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM param) {
  const auto& each = *reinterpret_cast<const std::function<bool(uint64_t)>*>(param);
  return each(KvmWin32Handle(monitor)) ? TRUE : FALSE;
}

}  // namespace

bool TKvmWin32Duplication::InputDesktopName(std::string* name) {
  if (name) name->clear();
  HDESK desk = OpenInputDesktop(0, FALSE, DESKTOP_READOBJECTS);
  if (!desk) return false;
  const bool ok = DesktopNameUtf8(desk, name);
  CloseDesktop(desk);
  return ok;
}

bool TKvmWin32Duplication::ThreadDesktopName(std::string* name) {
  if (name) name->clear();
  HDESK desk = GetThreadDesktop(GetCurrentThreadId());  // not to be closed
  return desk && DesktopNameUtf8(desk, name);
}

void TKvmWin32Duplication::VirtualScreen(int32_t* left, int32_t* top, int32_t* width,
                                         int32_t* height) {
  const int32_t w = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const int32_t h = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  const bool none = w <= 0 || h <= 0;
  if (left) *left = none ? 0 : GetSystemMetrics(SM_XVIRTUALSCREEN);
  if (top) *top = none ? 0 : GetSystemMetrics(SM_YVIRTUALSCREEN);
  if (width) *width = none ? 0 : w;
  if (height) *height = none ? 0 : h;
}

bool TKvmWin32Duplication::EnumMonitors(const std::function<bool(uint64_t monitor)>& each) {
  if (!each) return false;
  return EnumDisplayMonitors(nullptr, nullptr, EachMonitor,
                             reinterpret_cast<LPARAM>(&each)) != 0;
}

bool TKvmWin32Duplication::MonitorRect(uint64_t monitor, TKvmDuplRect* rect) {
  if (!monitor) return false;
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  if (!GetMonitorInfoW(KvmWin32Object<HMONITOR>(monitor), &mi)) return false;
  if (rect) *rect = FromRect(mi.rcMonitor);
  return true;
}

bool TKvmWin32Duplication::CursorInfo(bool* showing, int32_t* x, int32_t* y) {
  CURSORINFO ci{};
  ci.cbSize = sizeof ci;
  if (!GetCursorInfo(&ci)) return false;
  if (showing) *showing = (ci.flags & CURSOR_SHOWING) != 0;
  if (x) *x = ci.ptScreenPos.x;
  if (y) *y = ci.ptScreenPos.y;
  return true;
}

int32_t TKvmWin32Duplication::CreateFactory(TKvmDuplHandle* factory) {
  if (!factory) return KvmDuplErrInvalidArg;
  *factory = 0;
  IDXGIFactory1* f = nullptr;
  const HRESULT hr = CreateDXGIFactory1(__uuidof(IDXGIFactory1), reinterpret_cast<void**>(&f));
  if (SUCCEEDED(hr)) *factory = KvmWin32Handle(f);
  return hr;
}

int32_t TKvmWin32Duplication::EnumAdapters(TKvmDuplHandle factory, uint32_t index,
                                           TKvmDuplHandle* adapter) {
  if (!factory || !adapter) return KvmDuplErrInvalidArg;
  *adapter = 0;
  IDXGIAdapter1* a = nullptr;
  const HRESULT hr = Object<IDXGIFactory1>(factory)->EnumAdapters1(index, &a);
  if (SUCCEEDED(hr)) *adapter = KvmWin32Handle(a);
  return hr;
}

int32_t TKvmWin32Duplication::EnumOutputs(TKvmDuplHandle adapter, uint32_t index,
                                          TKvmDuplHandle* output) {
  if (!adapter || !output) return KvmDuplErrInvalidArg;
  *output = 0;
  IDXGIOutput* o = nullptr;
  const HRESULT hr = Object<IDXGIAdapter1>(adapter)->EnumOutputs(index, &o);
  if (SUCCEEDED(hr)) *output = KvmWin32Handle(o);
  return hr;
}

int32_t TKvmWin32Duplication::GetOutputDesc(TKvmDuplHandle output, TKvmDuplOutputDesc* desc) {
  if (!output || !desc) return KvmDuplErrInvalidArg;
  DXGI_OUTPUT_DESC d{};
  const HRESULT hr = Object<IDXGIOutput>(output)->GetDesc(&d);
  if (FAILED(hr)) return hr;
  *desc = TKvmDuplOutputDesc();
  static_assert(sizeof d.DeviceName / sizeof d.DeviceName[0] == 32, "device names are 32 units");
  for (int i = 0; i < 31 && d.DeviceName[i]; ++i) desc->DeviceName[i] = char16_t(d.DeviceName[i]);
  desc->DesktopCoordinates = FromRect(d.DesktopCoordinates);
  desc->AttachedToDesktop = d.AttachedToDesktop != 0;
  desc->Rotation = int32_t(d.Rotation);
  desc->Monitor = KvmWin32Handle(d.Monitor);
  return hr;
}

int32_t TKvmWin32Duplication::QueryOutputDuplication(TKvmDuplHandle output) {
  if (!output) return KvmDuplErrInvalidArg;
  IDXGIOutput1* o1 = nullptr;
  const HRESULT hr = Object<IDXGIOutput>(output)->QueryInterface(__uuidof(IDXGIOutput1),
                                                                  reinterpret_cast<void**>(&o1));
  if (SUCCEEDED(hr)) o1->Release();
  return hr;
}

int32_t TKvmWin32Duplication::CreateDevice(TKvmDuplHandle adapter, TKvmDuplHandle* device,
                                           TKvmDuplHandle* context) {
  if (!adapter || !device || !context) return KvmDuplErrInvalidArg;
  *device = *context = 0;
  static const D3D_FEATURE_LEVEL kLevels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0,
                                              D3D_FEATURE_LEVEL_10_1, D3D_FEATURE_LEVEL_10_0,
                                              D3D_FEATURE_LEVEL_9_1};
  ID3D11Device* dev = nullptr;
  ID3D11DeviceContext* ctx = nullptr;
  D3D_FEATURE_LEVEL got{};
  // An explicit adapter needs the unknown driver type.
  HRESULT hr = D3D11CreateDevice(Object<IDXGIAdapter1>(adapter), D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                                 D3D11_CREATE_DEVICE_BGRA_SUPPORT, kLevels,
                                 UINT(sizeof kLevels / sizeof kLevels[0]), D3D11_SDK_VERSION, &dev,
                                 &got, &ctx);
  if (hr == E_INVALIDARG) {  // systems without 11.1 refuse a list that names it
    hr = D3D11CreateDevice(Object<IDXGIAdapter1>(adapter), D3D_DRIVER_TYPE_UNKNOWN, nullptr,
                           D3D11_CREATE_DEVICE_BGRA_SUPPORT, kLevels + 1,
                           UINT(sizeof kLevels / sizeof kLevels[0] - 1), D3D11_SDK_VERSION, &dev,
                           &got, &ctx);
  }
  if (FAILED(hr)) return hr;
  *device = KvmWin32Handle(dev);
  *context = KvmWin32Handle(ctx);
  return hr;
}

int32_t TKvmWin32Duplication::CreateTexture(TKvmDuplHandle device, const TKvmDuplTextureDesc& desc,
                                            TKvmDuplHandle* texture) {
  if (!device || !texture) return KvmDuplErrInvalidArg;
  *texture = 0;
  const D3D11_TEXTURE2D_DESC d = ToDesc(desc);
  ID3D11Texture2D* t = nullptr;
  const HRESULT hr = Object<ID3D11Device>(device)->CreateTexture2D(&d, nullptr, &t);
  if (SUCCEEDED(hr)) *texture = KvmWin32Handle(t);
  return hr;
}

int32_t TKvmWin32Duplication::DuplicateOutput(TKvmDuplHandle output, TKvmDuplHandle device,
                                              TKvmDuplHandle* duplication) {
  if (!output || !device || !duplication) return KvmDuplErrInvalidArg;
  *duplication = 0;
  IDXGIOutput1* o1 = nullptr;
  HRESULT hr = Object<IDXGIOutput>(output)->QueryInterface(__uuidof(IDXGIOutput1),
                                                            reinterpret_cast<void**>(&o1));
  if (FAILED(hr)) return hr;
  IDXGIOutputDuplication* d = nullptr;
  hr = o1->DuplicateOutput(Object<ID3D11Device>(device), &d);
  o1->Release();
  if (SUCCEEDED(hr)) *duplication = KvmWin32Handle(d);
  return hr;
}

void TKvmWin32Duplication::GetDuplicationDesc(TKvmDuplHandle duplication, TKvmDuplDesc* desc) {
  if (!desc) return;
  *desc = TKvmDuplDesc();
  if (!duplication) return;
  DXGI_OUTDUPL_DESC d{};
  Object<IDXGIOutputDuplication>(duplication)->GetDesc(&d);
  desc->Width = d.ModeDesc.Width;
  desc->Height = d.ModeDesc.Height;
  desc->RefreshNumerator = d.ModeDesc.RefreshRate.Numerator;
  desc->RefreshDenominator = d.ModeDesc.RefreshRate.Denominator;
  desc->Format = int32_t(d.ModeDesc.Format);
  desc->ScanlineOrdering = int32_t(d.ModeDesc.ScanlineOrdering);
  desc->Scaling = int32_t(d.ModeDesc.Scaling);
  desc->Rotation = int32_t(d.Rotation);
  desc->DesktopImageInSystemMemory = d.DesktopImageInSystemMemory != 0;
}

int32_t TKvmWin32Duplication::AcquireNextFrame(TKvmDuplHandle duplication, uint32_t timeoutMs,
                                               TKvmDuplFrameInfo* info, TKvmDuplHandle* resource) {
  if (!duplication || !info || !resource) return KvmDuplErrInvalidArg;
  *resource = 0;
  DXGI_OUTDUPL_FRAME_INFO fi{};
  IDXGIResource* r = nullptr;
  const HRESULT hr =
      Object<IDXGIOutputDuplication>(duplication)->AcquireNextFrame(timeoutMs, &fi, &r);
  if (FAILED(hr)) return hr;
  *info = TKvmDuplFrameInfo();
  info->LastPresentTime = fi.LastPresentTime.QuadPart;
  info->LastMouseUpdateTime = fi.LastMouseUpdateTime.QuadPart;
  info->AccumulatedFrames = fi.AccumulatedFrames;
  info->RectsCoalesced = fi.RectsCoalesced != 0;
  info->ProtectedContentMaskedOut = fi.ProtectedContentMaskedOut != 0;
  info->PointerX = fi.PointerPosition.Position.x;
  info->PointerY = fi.PointerPosition.Position.y;
  info->PointerVisible = fi.PointerPosition.Visible != 0;
  info->TotalMetadataBufferSize = fi.TotalMetadataBufferSize;
  info->PointerShapeBufferSize = fi.PointerShapeBufferSize;
  *resource = KvmWin32Handle(r);
  return hr;
}

int32_t TKvmWin32Duplication::GetFrameDirtyRects(TKvmDuplHandle duplication, uint32_t bufferBytes,
                                                 TKvmDuplRect* rects, uint32_t* requiredBytes) {
  if (!duplication || !requiredBytes || (bufferBytes && !rects)) return KvmDuplErrInvalidArg;
  UINT required = 0;
  const HRESULT hr = Object<IDXGIOutputDuplication>(duplication)
                         ->GetFrameDirtyRects(bufferBytes, reinterpret_cast<RECT*>(rects),
                                              &required);
  *requiredBytes = required;
  return hr;
}

int32_t TKvmWin32Duplication::GetFrameMoveRects(TKvmDuplHandle duplication, uint32_t bufferBytes,
                                                TKvmDuplMoveRect* rects, uint32_t* requiredBytes) {
  if (!duplication || !requiredBytes || (bufferBytes && !rects)) return KvmDuplErrInvalidArg;
  UINT required = 0;
  const HRESULT hr =
      Object<IDXGIOutputDuplication>(duplication)
          ->GetFrameMoveRects(bufferBytes, reinterpret_cast<DXGI_OUTDUPL_MOVE_RECT*>(rects),
                              &required);
  *requiredBytes = required;
  return hr;
}

int32_t TKvmWin32Duplication::ReleaseFrame(TKvmDuplHandle duplication) {
  if (!duplication) return KvmDuplErrInvalidArg;
  return Object<IDXGIOutputDuplication>(duplication)->ReleaseFrame();
}

int32_t TKvmWin32Duplication::QueryFrameTexture(TKvmDuplHandle resource, TKvmDuplHandle* texture) {
  if (!resource || !texture) return KvmDuplErrInvalidArg;
  *texture = 0;
  ID3D11Texture2D* t = nullptr;
  const HRESULT hr = Object<IDXGIResource>(resource)->QueryInterface(
      __uuidof(ID3D11Texture2D), reinterpret_cast<void**>(&t));
  if (SUCCEEDED(hr)) *texture = KvmWin32Handle(t);
  return hr;
}

void TKvmWin32Duplication::GetTextureDesc(TKvmDuplHandle texture, TKvmDuplTextureDesc* desc) {
  if (!desc) return;
  *desc = TKvmDuplTextureDesc();
  if (!texture) return;
  D3D11_TEXTURE2D_DESC d{};
  Object<ID3D11Texture2D>(texture)->GetDesc(&d);
  desc->Width = d.Width;
  desc->Height = d.Height;
  desc->MipLevels = d.MipLevels;
  desc->ArraySize = d.ArraySize;
  desc->Format = int32_t(d.Format);
  desc->SampleCount = d.SampleDesc.Count;
  desc->SampleQuality = d.SampleDesc.Quality;
  desc->Usage = int32_t(d.Usage);
  desc->BindFlags = d.BindFlags;
  desc->CpuAccessFlags = d.CPUAccessFlags;
  desc->MiscFlags = d.MiscFlags;
}

void TKvmWin32Duplication::CopyResource(TKvmDuplHandle context, TKvmDuplHandle dst,
                                        TKvmDuplHandle src) {
  if (!context || !dst || !src) return;
  Object<ID3D11DeviceContext>(context)->CopyResource(Object<ID3D11Texture2D>(dst),
                                                     Object<ID3D11Texture2D>(src));
}

void TKvmWin32Duplication::CopySubresourceRegion(TKvmDuplHandle context, TKvmDuplHandle dst,
                                                 uint32_t dstX, uint32_t dstY, TKvmDuplHandle src,
                                                 const TKvmDuplBox& box) {
  if (!context || !dst || !src) return;
  D3D11_BOX b;
  b.left = box.Left;
  b.top = box.Top;
  b.front = box.Front;
  b.right = box.Right;
  b.bottom = box.Bottom;
  b.back = box.Back;
  Object<ID3D11DeviceContext>(context)->CopySubresourceRegion(
      Object<ID3D11Texture2D>(dst), 0, dstX, dstY, 0, Object<ID3D11Texture2D>(src), 0, &b);
}

int32_t TKvmWin32Duplication::Map(TKvmDuplHandle context, TKvmDuplHandle texture,
                                  TKvmDuplMapped* mapped) {
  if (!context || !texture || !mapped) return KvmDuplErrInvalidArg;
  *mapped = TKvmDuplMapped();
  D3D11_MAPPED_SUBRESOURCE m{};
  const HRESULT hr = Object<ID3D11DeviceContext>(context)->Map(Object<ID3D11Texture2D>(texture), 0,
                                                               D3D11_MAP_READ, 0, &m);
  if (FAILED(hr)) return hr;
  mapped->Data = static_cast<const uint8_t*>(m.pData);
  mapped->RowPitch = m.RowPitch;
  mapped->DepthPitch = m.DepthPitch;
  return hr;
}

void TKvmWin32Duplication::Unmap(TKvmDuplHandle context, TKvmDuplHandle texture) {
  if (!context || !texture) return;
  Object<ID3D11DeviceContext>(context)->Unmap(Object<ID3D11Texture2D>(texture), 0);
}

void TKvmWin32Duplication::Release(TKvmDuplHandle object) {
  if (object) Object<IUnknown>(object)->Release();
}
