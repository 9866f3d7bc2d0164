// kvm_win32_duplication: the duplication service on Direct3D 11 and DXGI.
//
// Every handle is the pointer of a COM object (factory IDXGIFactory1, adapter IDXGIAdapter1,
// output IDXGIOutput, device ID3D11Device, context ID3D11DeviceContext, duplication
// IDXGIOutputDuplication, desktop resource IDXGIResource, texture ID3D11Texture2D) holding
// one reference, so Release is IUnknown::Release whatever the object. The HRESULTs of the
// calls are the result codes, passed through.
//
// The calls: CreateDXGIFactory1, EnumAdapters1, EnumOutputs, GetDesc, QueryInterface for
// IDXGIOutput1, D3D11CreateDevice (hardware of the adapter, BGRA support), CreateTexture2D,
// IDXGIOutput1::DuplicateOutput, GetDesc, AcquireNextFrame, GetFrameDirtyRects,
// GetFrameMoveRects, ReleaseFrame, QueryInterface for ID3D11Texture2D, CopyResource,
// CopySubresourceRegion, Map (read) and Unmap; and the user32 calls for the desktops
// (OpenInputDesktop, GetUserObjectInformationW, GetThreadDesktop), the virtual screen
// (GetSystemMetrics), the monitors (EnumDisplayMonitors, GetMonitorInfoW) and the cursor
// (GetCursorInfo).
//
// Thread rules: as the interface.
#pragma once

#include "kvm_platform_duplication.h"

class TKvmWin32Duplication final : public IKvmDuplicationApi {
 public:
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
  int32_t AcquireNextFrame(TKvmDuplHandle duplication, uint32_t timeoutMs, TKvmDuplFrameInfo* info,
                           TKvmDuplHandle* resource) override;
  int32_t GetFrameDirtyRects(TKvmDuplHandle duplication, uint32_t bufferBytes, TKvmDuplRect* rects,
                             uint32_t* requiredBytes) override;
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
};
