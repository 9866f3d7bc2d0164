#include "kvm_win32_clipboard.h"

#include <windows.h>

#include <cstring>

#include "kvm_win32_util.h"

namespace {

static_assert(sizeof(MSG) <= sizeof(TKvmClipMessage::Native), "a MSG fits the native record");
static_assert(alignof(MSG) <= 16, "the native record is aligned for a MSG");

// UTF-8 to a zero-terminated UTF-16 string; empty on invalid input.
std::wstring Wide(const std::string& text) {
  if (text.empty() || text.size() > 0x7FFFFFFF) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()),
                                    nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), out.data(), n);
  return out;
}

MSG NativeOf(const TKvmClipMessage& message) {
  MSG msg;
  std::memcpy(&msg, message.Native, sizeof msg);
  return msg;
}

}  // namespace

TKvmClipWindow TKvmWin32Clipboard::CreateMessageWindow(const std::string& className,
                                                       const std::string& title) {
  const std::wstring cls = Wide(className);
  const std::wstring caption = Wide(title);
  if (cls.empty()) return 0;
  HWND window = CreateWindowExW(0, cls.c_str(), caption.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE,
                                nullptr, GetModuleHandleA(nullptr), nullptr);
  return KvmWin32Handle(window);
}

bool TKvmWin32Clipboard::DestroyWindow(TKvmClipWindow window) {
  if (!window) return false;
  HWND w = KvmWin32Object<HWND>(window);
  // The system closes the clipboard only when its owner goes; an open one is ours to close.
  if (GetOpenClipboardWindow() == w) ::CloseClipboard();
  return ::DestroyWindow(w) != 0;
}

bool TKvmWin32Clipboard::PeekMessage(TKvmClipWindow window, TKvmClipMessage& message) {
  if (!window) return false;
  MSG msg{};
  if (!PeekMessageA(&msg, KvmWin32Object<HWND>(window), 0, 0, PM_REMOVE)) return false;
  message = TKvmClipMessage();
  message.Window = KvmWin32Handle(msg.hwnd);
  message.Message = msg.message;
  message.WParam = uint64_t(msg.wParam);
  message.LParam = uint64_t(msg.lParam);
  std::memcpy(message.Native, &msg, sizeof msg);
  return true;
}

void TKvmWin32Clipboard::TranslateMessage(const TKvmClipMessage& message) {
  const MSG msg = NativeOf(message);
  ::TranslateMessage(&msg);
}

void TKvmWin32Clipboard::DispatchMessage(const TKvmClipMessage& message) {
  const MSG msg = NativeOf(message);
  DispatchMessageA(&msg);
}

uint32_t TKvmWin32Clipboard::ClipboardSequenceNumber() { return GetClipboardSequenceNumber(); }

bool TKvmWin32Clipboard::OpenClipboard(TKvmClipWindow window) {
  return ::OpenClipboard(KvmWin32Object<HWND>(window)) != 0;
}

bool TKvmWin32Clipboard::CloseClipboard() { return ::CloseClipboard() != 0; }

bool TKvmWin32Clipboard::IsFormatAvailable(uint32_t format) {
  return IsClipboardFormatAvailable(format) != 0;
}

TKvmMemHandle TKvmWin32Clipboard::GetData(uint32_t format) {
  return KvmWin32Handle(GetClipboardData(format));
}

bool TKvmWin32Clipboard::EmptyClipboard() { return ::EmptyClipboard() != 0; }

bool TKvmWin32Clipboard::SetData(uint32_t format, TKvmMemHandle block) {
  if (!block) return false;  // a null block asks for delayed rendering, which we never offer
  return SetClipboardData(format, KvmWin32Object<HANDLE>(block)) != nullptr;
}

TKvmMemHandle TKvmWin32Clipboard::AllocBlock(uint32_t flags, uint64_t bytes) {
  if (bytes > KvmClipBlockStoreMax) return 0;
  const UINT f = (flags & KvmMemMoveable) ? GMEM_MOVEABLE : GMEM_FIXED;
  return KvmWin32Handle(GlobalAlloc(f, SIZE_T(bytes)));
}

uint64_t TKvmWin32Clipboard::BlockSize(TKvmMemHandle block) {
  if (!block) return 0;
  return GlobalSize(KvmWin32Object<HGLOBAL>(block));
}

void* TKvmWin32Clipboard::LockBlock(TKvmMemHandle block) {
  if (!block) return nullptr;
  return GlobalLock(KvmWin32Object<HGLOBAL>(block));
}

bool TKvmWin32Clipboard::UnlockBlock(TKvmMemHandle block) {
  if (!block) return false;
  // GlobalUnlock answers 0 both when the last lock went and on failure; the error tells.
  SetLastError(NO_ERROR);
  if (GlobalUnlock(KvmWin32Object<HGLOBAL>(block))) return true;
  return GetLastError() == NO_ERROR;
}

bool TKvmWin32Clipboard::FreeBlock(TKvmMemHandle block) {
  if (!block) return false;
  return GlobalFree(KvmWin32Object<HGLOBAL>(block)) == nullptr;
}
