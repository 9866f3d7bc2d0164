#include "kvm_sim_clipboard.h"

#include <cstring>

TKvmClipWindow TKvmSimClipboard::CreateMessageWindow(const std::string& className,
                                                     const std::string& title) {
  if (desk_.ShouldFail("CreateWindowEx")) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  TKvmClipWindow handle = nextWindow_++;
  windows_[handle] = Window{className, title, {}};
  return handle;
}

bool TKvmSimClipboard::DestroyWindow(TKvmClipWindow window) {
  if (desk_.ShouldFail("DestroyWindow")) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (windows_.erase(window) == 0) {
    ++misuse_;
    return false;
  }
  if (openBy_ == window) openBy_ = 0;
  return true;
}

bool TKvmSimClipboard::PeekMessage(TKvmClipWindow window, TKvmClipMessage& message) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = windows_.find(window);
  if (it == windows_.end() || it->second.Queue.empty()) return false;
  message = TKvmClipMessage();
  message.Window = window;
  message.Message = it->second.Queue.front();
  it->second.Queue.erase(it->second.Queue.begin());
  return true;
}

void TKvmSimClipboard::TranslateMessage(const TKvmClipMessage&) {}

void TKvmSimClipboard::DispatchMessage(const TKvmClipMessage& message) {
  std::lock_guard<std::mutex> lock(mu_);
  if (windows_.count(message.Window)) ++dispatched_;
}

uint32_t TKvmSimClipboard::ClipboardSequenceNumber() {
  std::lock_guard<std::mutex> lock(mu_);
  return sequence_;
}

bool TKvmSimClipboard::OpenClipboard(TKvmClipWindow window) {
  if (desk_.ShouldFail("OpenClipboard")) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (!windows_.count(window)) {
    ++misuse_;
    return false;
  }
  if (held_ || openBy_ != 0) return false;
  openBy_ = window;
  return true;
}

bool TKvmSimClipboard::CloseClipboard() {
  if (desk_.ShouldFail("CloseClipboard")) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (openBy_ == 0) {
    ++misuse_;
    return false;
  }
  openBy_ = 0;
  return true;
}

bool TKvmSimClipboard::IsFormatAvailable(uint32_t format) {
  std::lock_guard<std::mutex> lock(mu_);
  return data_.count(format) != 0;
}

TKvmMemHandle TKvmSimClipboard::GetData(uint32_t format) {
  if (desk_.ShouldFail("GetClipboardData")) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  if (openBy_ == 0) {
    ++misuse_;
    return 0;
  }
  auto it = data_.find(format);
  return it == data_.end() ? 0 : it->second;
}

void TKvmSimClipboard::EmptyLocked() {
  for (const auto& [format, block] : data_) blocks_.FreeSystem(block);
  data_.clear();
}

void TKvmSimClipboard::ChangedLocked() {
  if (++sequence_ == 0) sequence_ = 1;
}

bool TKvmSimClipboard::EmptyClipboard() {
  if (desk_.ShouldFail("EmptyClipboard")) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (openBy_ == 0) {
    ++misuse_;
    return false;
  }
  EmptyLocked();
  owner_ = openBy_;
  ChangedLocked();
  return true;
}

bool TKvmSimClipboard::SetData(uint32_t format, TKvmMemHandle block) {
  if (desk_.ShouldFail("SetClipboardData")) return false;
  std::lock_guard<std::mutex> lock(mu_);
  if (openBy_ == 0 || owner_ != openBy_ || !blocks_.GiveToSystem(block)) {
    ++misuse_;
    return false;
  }
  auto it = data_.find(format);
  if (it != data_.end()) blocks_.FreeSystem(it->second);
  data_[format] = block;
  ChangedLocked();
  return true;
}

TKvmMemHandle TKvmSimClipboard::AllocBlock(uint32_t, uint64_t bytes) {
  if (desk_.ShouldFail("GlobalAlloc")) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  return blocks_.Alloc(bytes, false, 0xCD);
}

uint64_t TKvmSimClipboard::BlockSize(TKvmMemHandle block) {
  std::lock_guard<std::mutex> lock(mu_);
  return blocks_.Size(block);
}

void* TKvmSimClipboard::LockBlock(TKvmMemHandle block) {
  if (desk_.ShouldFail("GlobalLock")) return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  return blocks_.Lock(block);
}

bool TKvmSimClipboard::UnlockBlock(TKvmMemHandle block) {
  std::lock_guard<std::mutex> lock(mu_);
  if (blocks_.Unlock(block)) return true;
  ++misuse_;
  return false;
}

bool TKvmSimClipboard::FreeBlock(TKvmMemHandle block) {
  std::lock_guard<std::mutex> lock(mu_);
  if (blocks_.FreeOwned(block)) return true;
  ++misuse_;
  return false;
}

void TKvmSimClipboard::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  EmptyLocked();
  owner_ = 0;
  ChangedLocked();
}

void TKvmSimClipboard::Put(uint32_t format, std::string_view bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = data_.find(format);
  if (it != data_.end()) blocks_.FreeSystem(it->second);
  data_[format] = blocks_.AllocCopy(std::string(bytes), true);
  ChangedLocked();
}

void TKvmSimClipboard::PutUnits(std::u16string_view units, bool terminate) {
  std::string bytes(units.size() * 2, '\0');
  if (!units.empty()) std::memcpy(bytes.data(), units.data(), bytes.size());
  if (terminate) bytes.append(2, '\0');
  Put(KvmClipFormatUnicodeText, bytes);
}

bool TKvmSimClipboard::HoldOpen(bool hold) {
  std::lock_guard<std::mutex> lock(mu_);
  if (hold && (held_ || openBy_ != 0)) return false;
  held_ = hold;
  return true;
}

void TKvmSimClipboard::SetSequenceNumber(uint32_t value) {
  std::lock_guard<std::mutex> lock(mu_);
  sequence_ = value;
}

std::optional<std::string> TKvmSimClipboard::Block(uint32_t format) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = data_.find(format);
  if (it == data_.end()) return std::nullopt;
  const std::vector<uint8_t>* bytes = blocks_.Bytes(it->second);
  return std::string(bytes->begin(), bytes->end());
}

std::vector<uint32_t> TKvmSimClipboard::Formats() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint32_t> formats;
  for (const auto& [format, block] : data_) formats.push_back(format);
  return formats;
}

bool TKvmSimClipboard::IsOpen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_ || openBy_ != 0;
}

TKvmClipWindow TKvmSimClipboard::Owner() const {
  std::lock_guard<std::mutex> lock(mu_);
  return owner_;
}

size_t TKvmSimClipboard::Windows() const {
  std::lock_guard<std::mutex> lock(mu_);
  return windows_.size();
}

std::string TKvmSimClipboard::WindowTitle(TKvmClipWindow window) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = windows_.find(window);
  return it == windows_.end() ? std::string() : it->second.Title;
}

std::string TKvmSimClipboard::WindowClass(TKvmClipWindow window) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = windows_.find(window);
  return it == windows_.end() ? std::string() : it->second.Class;
}

size_t TKvmSimClipboard::CallerBlocks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return blocks_.CallerBlocks();
}

size_t TKvmSimClipboard::Locks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return blocks_.Locks();
}

size_t TKvmSimClipboard::Misuse() const {
  std::lock_guard<std::mutex> lock(mu_);
  return misuse_;
}

void TKvmSimClipboard::PostMessage(TKvmClipWindow window, uint32_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = windows_.find(window);
  if (it != windows_.end()) it->second.Queue.push_back(id);
}

size_t TKvmSimClipboard::Dispatched() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dispatched_;
}
