// The process's environment on Windows: read in UTF-16 and given as UTF-8, like every text
// the server handles (the C runtime's getenv would give the system's code page).
#include <windows.h>

#include "kvm_base.h"
#include "kvm_options.h"
#include "kvm_wide.h"

std::string KvmProcessEnv(const char* name) {
  const std::wstring wideName = KvmWide(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(wideName.c_str(), value.data(),
                                            static_cast<DWORD>(value.size()));
    if (n == 0) return {};  // unset, or set to the empty text
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    value.assign(n, L'\0');  // n is the size needed, terminator included
  }
  try {
    return KvmUtf8(value);
  } catch (const Exception&) {
    return {};  // not valid text: treated as unset, never half-read
  }
}
