// ConstantTimeEqual seen through memory protection: a comparison that stops early reads
// less of its tokens, which a page that may not be read makes visible (POSIX: mmap, mprotect
// and a SIGSEGV handler).
#include "kvm_protocol.h"

#include <gtest/gtest.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace {

sigjmp_buf guardJump;

void OnGuardFault(int) { siglongjmp(guardJump, 1); }

// Whether ConstantTimeEqual(a, b) reads a byte of `a` past its first `readable` ones: the
// rest of `a` lies on a page that may not be read, and a read there ends the comparison.
bool ReadsPast(size_t readable, const std::string& a, const std::string& b) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* const map =
      mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(map, MAP_FAILED);
  if (map == MAP_FAILED) return false;
  char* const copy = static_cast<char*>(map) + page - readable;
  a.copy(copy, a.size());
  EXPECT_EQ(mprotect(static_cast<char*>(map) + page, page, PROT_NONE), 0);
  struct sigaction guard{}, previous{};
  guard.sa_handler = OnGuardFault;
  sigemptyset(&guard.sa_mask);
  sigaction(SIGSEGV, &guard, &previous);
  volatile bool faulted = true;
  if (sigsetjmp(guardJump, 1) == 0) {
    const volatile bool equal = ConstantTimeEqual(std::string_view(copy, a.size()), b);
    (void)equal;
    faulted = false;
  }
  sigaction(SIGSEGV, &previous, nullptr);
  munmap(map, 2 * page);
  return faulted;
}

// The time taken must not tell where two tokens differ: a comparison that stops at the first
// differing byte reads less of them.
TEST(ConstantTimeEqual, ReadsEveryByteWhereverTheTokensDiffer) {
  const std::string token(200, 'k');
  std::string firstDiffers = token;
  firstDiffers[0] = 'j';
  EXPECT_TRUE(ReadsPast(1, token, firstDiffers));
  EXPECT_TRUE(ReadsPast(1, token, "j"));  // shorter, and different from the first byte
  EXPECT_TRUE(ReadsPast(199, token, token));
  // The probe itself: a token that fits on the readable page is read without a fault.
  EXPECT_FALSE(ReadsPast(200, token, firstDiffers));
}

}  // namespace
