#include "kvm_codec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

const char* const kReason =
    "H264 is not included in this standalone build (rebuild with --with-codec). JPEG is available.";

TEST(Codec, H264IsNeverAvailableFromAnyThread) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        std::string reason = "stale";
        if (H264Available(reason) || reason != kReason) wrong.fetch_add(1);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Codec, CreatingAnEncoderFailsWithTheReason) {
  for (const char* name : {"h264_nvenc", "libx264", ""}) {
    try {
      TKvmH264Encoder enc(name, "", 1920, 1080, 30, 8000);
      ADD_FAILURE() << "created " << name;
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), kReason);
    }
  }
}

}  // namespace
