// kvm_win32_util: small helpers the win32 services share: handles to and from the 64-bit
// values of the platform interface, bounded UTF-16 buffers to strings, and user32 entry
// points looked up at run time.
#pragma once

#include <windows.h>

#include <cstdint>

// The platform interface names its operations after the calls they stand for; the system
// headers' A/W macros of those names would rename our methods. Every win32 source includes
// this header after <windows.h> and calls the A or W form by its full name.
#undef DispatchMessage
#undef EnumMonitors
#undef GetMonitorInfo
#undef MapVirtualKey
#undef PeekMessage
#include <string>

// A system handle or object pointer as the interface's 64-bit value, and back.
template <typename T>
inline uint64_t KvmWin32Handle(T handle) {
  return uint64_t(reinterpret_cast<uintptr_t>(handle));
}
template <typename T>
inline T KvmWin32Object(uint64_t handle) {
  return reinterpret_cast<T>(uintptr_t(handle));
}

// The text of a UTF-16 buffer of `units` units: up to the first zero, never past the end.
inline std::u16string KvmWin32Text(const wchar_t* buffer, size_t units) {
  size_t n = 0;
  while (n < units && buffer[n] != 0) ++n;
  return std::u16string(reinterpret_cast<const char16_t*>(buffer), n);
}

// UTF-16 text as UTF-8 (unpaired surrogates become U+FFFD).
std::string KvmWin32Utf8(const std::u16string& text);

// An entry point of user32 (always loaded in a program that shows windows); null when this
// system has none of that name.
template <typename F>
inline F KvmWin32User32Entry(const char* name) {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (!user32) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(user32, name)));
}
