#include "kvm_clipboard_win.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "kvm_base.h"
#include "kvm_platform.h"

namespace {

bool IsHighSurrogate(uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }


// Converts UTF-16 units to UTF-8, turning CR LF and lone CR into LF. False on an unpaired
// surrogate (`out` is then unspecified).
bool Utf16ToUtf8Lf(const std::u16string& units, std::string& out) {
  out.clear();
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    uint16_t u = units[i];
    if (u == '\r') {
      out += '\n';
      if (i + 1 < units.size() && units[i + 1] == '\n') ++i;
    } else if (IsHighSurrogate(u)) {
      if (i + 1 >= units.size() || !IsLowSurrogate(units[i + 1])) return false;
      uint32_t cp = 0x10000 + ((uint32_t(u) - 0xD800) << 10) + (uint32_t(units[i + 1]) - 0xDC00);
      AppendUtf8(out, cp);
      ++i;
    } else if (IsLowSurrogate(u)) {
      return false;
    } else {
      AppendUtf8(out, u);
    }
  }
  return true;
}

// Converts UTF-8 that passed IsValidUtf8Text to UTF-16, writing every LF as CR LF.
std::u16string Utf8ToUtf16CrLf(const std::string& text) {
  std::u16string out;
  out.reserve(text.size() + 16);
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = s[i];
    size_t extra = cp < 0x80 ? 0 : cp < 0xE0 ? 1 : cp < 0xF0 ? 2 : 3;
    if (extra) cp &= 0x3F >> extra;
    for (size_t k = 1; k <= extra; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    i += extra + 1;
    if (cp == '\n') out += u'\r';
    if (cp >= 0x10000) {
      out += char16_t(0xD800 + ((cp - 0x10000) >> 10));
      out += char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += char16_t(cp);
    }
  }
  return out;
}

// Closes the clipboard when it leaves scope.
class ClipboardCloser {
 public:
  explicit ClipboardCloser(IKvmClipboardApi& api) : api_(api) {}
  ~ClipboardCloser() { api_.CloseClipboard(); }
  ClipboardCloser(const ClipboardCloser&) = delete;
  ClipboardCloser& operator=(const ClipboardCloser&) = delete;

 private:
  IKvmClipboardApi& api_;
};

// Unlocks a locked block when it leaves scope, unless Unlock was called first.
class BlockUnlocker {
 public:
  BlockUnlocker(IKvmClipboardApi& api, TKvmMemHandle block) : api_(api), block_(block) {}
  ~BlockUnlocker() { Unlock(); }
  void Unlock() {
    if (block_) api_.UnlockBlock(block_);
    block_ = 0;
  }
  BlockUnlocker(const BlockUnlocker&) = delete;
  BlockUnlocker& operator=(const BlockUnlocker&) = delete;

 private:
  IKvmClipboardApi& api_;
  TKvmMemHandle block_;
};

// Frees a caller-owned block when it leaves scope, unless the system took it.
class BlockFreer {
 public:
  BlockFreer(IKvmClipboardApi& api, TKvmMemHandle block) : api_(api), block_(block) {}
  ~BlockFreer() {
    if (block_) api_.FreeBlock(block_);
  }
  void Release() { block_ = 0; }
  BlockFreer(const BlockFreer&) = delete;
  BlockFreer& operator=(const BlockFreer&) = delete;

 private:
  IKvmClipboardApi& api_;
  TKvmMemHandle block_;
};

}  // namespace

TKvmWindowsClipboard::TKvmWindowsClipboard() : api_(KvmPlatform().Clipboard) {
  if (api_) Window = api_->CreateMessageWindow(KvmClipWindowClass, KvmClipWindowTitle);
}

TKvmWindowsClipboard::~TKvmWindowsClipboard() {
  if (Window != 0) api_->DestroyWindow(Window);
}

bool TKvmWindowsClipboard::IsAvailable() { return Window != 0; }

int64_t TKvmWindowsClipboard::SequenceNumber() {
  return api_ ? int64_t(uint64_t(api_->ClipboardSequenceNumber())) : 0;
}

void TKvmWindowsClipboard::PumpMessages() {
  if (Window == 0) return;
  TKvmClipMessage message;
  while (api_->PeekMessage(Window, message)) {
    api_->TranslateMessage(message);
    api_->DispatchMessage(message);
  }
}

TKvmClipStatus TKvmWindowsClipboard::GetText(TKvmBytes& text) {
  text.clear();
  if (!IsAvailable()) return ClipUnavailable;
  if (!api_->OpenClipboard(Window)) return ClipBusy;
  ClipboardCloser closer(*api_);

  if (!api_->IsFormatAvailable(KvmClipFormatUnicodeText)) return ClipNoText;
  TKvmMemHandle block = api_->GetData(KvmClipFormatUnicodeText);
  if (block == 0) return ClipFailed;
  uint64_t size = api_->BlockSize(block);
  if (size < 2 || size % 2 != 0) return ClipInvalid;
  const auto* bytes = static_cast<const uint8_t*>(api_->LockBlock(block));
  if (bytes == nullptr) return ClipFailed;
  BlockUnlocker unlocker(*api_, block);

  // The text ends at the first zero unit. Past KvmClipMaxTextUnits units it is too large
  // whatever follows, so a larger block is never searched further.
  const uint64_t blockUnits = size / 2;
  const uint64_t searched = std::min<uint64_t>(blockUnits, KvmClipMaxTextUnits + 1);
  std::u16string units;
  units.reserve(size_t(std::min<uint64_t>(searched, 4096)));
  bool terminated = false;
  for (uint64_t i = 0; i < searched; ++i) {
    char16_t u;
    std::memcpy(&u, bytes + 2 * i, 2);
    if (u == 0) {
      terminated = true;
      break;
    }
    units += u;
  }
  if (!terminated) return blockUnits > searched ? ClipTooLarge : ClipInvalid;

  std::string utf8;
  bool paired = Utf16ToUtf8Lf(units, utf8);
  unlocker.Unlock();
  if (!paired) return ClipInvalid;
  if (utf8.size() > KvmClipMaxText) return ClipTooLarge;
  if (!NormalizeClipText(utf8, text)) return ClipInvalid;
  return ClipOk;
}

TKvmClipStatus TKvmWindowsClipboard::SetText(const TKvmBytes& text) {
  if (!IsAvailable()) return ClipUnavailable;
  TKvmBytes normalized;
  if (!NormalizeClipText(text, normalized)) return ClipInvalid;
  std::u16string units = Utf8ToUtf16CrLf(normalized);

  const uint64_t bytes = (uint64_t(units.size()) + 1) * 2;
  TKvmMemHandle block = api_->AllocBlock(KvmMemMoveable, bytes);
  if (block == 0) return ClipFailed;
  BlockFreer freer(*api_, block);
  void* memory = api_->LockBlock(block);
  if (memory == nullptr) return ClipFailed;
  units += u'\0';
  std::memcpy(memory, units.data(), size_t(bytes));
  api_->UnlockBlock(block);

  if (!api_->OpenClipboard(Window)) return ClipBusy;
  ClipboardCloser closer(*api_);
  if (!api_->EmptyClipboard()) return ClipFailed;
  if (!api_->SetData(KvmClipFormatUnicodeText, block)) return ClipFailed;
  freer.Release();
  return ClipOk;
}

std::unique_ptr<TKvmClipboardBackend> CreateClipboardBackend() {
  return std::make_unique<TKvmWindowsClipboard>();
}
