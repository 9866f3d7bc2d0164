#include "kvm_win32_input.h"

#include <windows.h>

#include <climits>
#include <vector>

#include "kvm_win32_util.h"

namespace {

INPUT ToInput(const TKvmInputRecord& r) {
  INPUT in{};
  if (r.Type == TKvmInputType::Keyboard) {
    in.type = INPUT_KEYBOARD;
    in.ki.wVk = r.Vk;
    in.ki.wScan = r.Scan;
    in.ki.dwFlags = r.Flags;
  } else {
    in.type = INPUT_MOUSE;
    in.mi.dx = r.Dx;
    in.mi.dy = r.Dy;
    in.mi.mouseData = r.MouseData;
    in.mi.dwFlags = r.Flags;
  }
  return in;
}

}  // namespace

uint32_t TKvmWin32Input::SendInput(std::span<const TKvmInputRecord> records) {
  // One call for the whole batch, so that no other input interleaves with it.
  if (records.empty() || records.size() > UINT_MAX / sizeof(INPUT)) return 0;
  std::vector<INPUT> batch;
  batch.reserve(records.size());
  for (const TKvmInputRecord& r : records) batch.push_back(ToInput(r));
  return ::SendInput(UINT(batch.size()), batch.data(), sizeof(INPUT));
}

bool TKvmWin32Input::MapVirtualKey(uint16_t vk, uint16_t& scan) {
  // The layout of the thread that owns the foreground window, which receives the keys; with
  // no foreground window the thread id is 0 and the layout is this thread's own.
  const DWORD thread = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
  const HKL layout = GetKeyboardLayout(thread);
  scan = uint16_t(MapVirtualKeyExW(vk, MAPVK_VK_TO_VSC_EX, layout));
  return true;
}

bool TKvmWin32Input::LockWorkStation() { return ::LockWorkStation() != 0; }

TKvmSasCall TKvmWin32Input::SendSecureAttention(bool asUser) {
  wchar_t path[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryW(path, MAX_PATH);
  static constexpr wchar_t kName[] = L"\\sas.dll";
  constexpr UINT kNameUnits = sizeof kName / sizeof kName[0];  // with the terminator
  if (n == 0 || n >= MAX_PATH || n + kNameUnits > MAX_PATH) return TKvmSasCall::SasLibraryMissing;
  for (UINT i = 0; i < kNameUnits; ++i) path[n + i] = kName[i];
  HMODULE library = LoadLibraryW(path);
  if (!library) return TKvmSasCall::SasLibraryMissing;
  using SendSas = VOID(WINAPI*)(BOOL);
  auto entry = reinterpret_cast<SendSas>(reinterpret_cast<void*>(GetProcAddress(library, "SendSAS")));
  TKvmSasCall result = TKvmSasCall::SasEntryMissing;
  if (entry) {
    entry(asUser ? TRUE : FALSE);
    result = TKvmSasCall::SasCalled;
  }
  FreeLibrary(library);
  return result;
}
