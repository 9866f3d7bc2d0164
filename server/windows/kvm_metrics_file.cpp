// The metrics file on Windows: CreateFileW with CREATE_NEW and no sharing, not inheritable.
#include "kvm_metrics_file.h"

#include <windows.h>

#include "kvm_base.h"
#include "kvm_wide.h"

TKvmMetricsFile::TKvmMetricsFile(const std::string& name) {
  const std::wstring wide = KvmWide(name);
  // A null security description: the handle is not inherited by child processes.
  const HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS)
      throw Exception("Metrics file already exists: " + name);
    throw Exception("Cannot create file \"" + name + "\": " + KvmSystemErrorText(err));
  }
  handle_ = reinterpret_cast<intptr_t>(file);
}

TKvmMetricsFile::~TKvmMetricsFile() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

void TKvmMetricsFile::Write(const std::string& bytes) {
  // A metrics line is a few hundred bytes: far below what one WriteFile takes.
  const DWORD size = static_cast<DWORD>(bytes.size());
  DWORD written = 0;
  if (!WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data(), size, &written, nullptr)) {
    throw Exception("Metrics file write error: " + KvmSystemErrorText(GetLastError()));
  }
  if (written != size) {
    throw Exception("Metrics file write error: " + KvmShortWriteText(written, size));
  }
}
