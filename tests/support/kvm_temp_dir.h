// A fresh folder under the system's temporary folder, removed with everything in it.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>

#include "kvm_test_system.h"

class TKvmTempDir {
 public:
  explicit TKvmTempDir(const std::string& stem) {
    static std::atomic<int> serial{0};
    path_ = std::filesystem::temp_directory_path() /
            (stem + "_" + std::to_string(KvmProcessId()) + "_" + std::to_string(serial++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TKvmTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TKvmTempDir(const TKvmTempDir&) = delete;
  TKvmTempDir& operator=(const TKvmTempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // `name` inside the folder, in UTF-8.
  std::string File(const std::string& name) const {
    const std::u8string text = (path_ / std::u8string(name.begin(), name.end())).u8string();
    return std::string(text.begin(), text.end());
  }

 private:
  std::filesystem::path path_;
};
