// Standard output on Windows: the handle itself, written until all of it is taken. A console
// shows the bytes in its output code page, which the program sets to UTF-8 while it runs.
#include <windows.h>

#include <algorithm>

#include "kvm_log.h"

void KvmWriteStandardOutput(std::string_view text) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;  // no output at all
  // One call takes at most a DWORD's worth; a lot less keeps a console's buffers small.
  constexpr size_t kMaxWrite = 64 * 1024;
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD size = static_cast<DWORD>(std::min(text.size(), kMaxWrite));
    if (!WriteFile(out, text.data(), size, &written, nullptr) || written == 0) return;
    text.remove_prefix(std::min<size_t>(written, text.size()));
  }
}
