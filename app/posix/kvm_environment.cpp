// The process's environment on POSIX systems: its bytes as they are (UTF-8 in practice).
#include <cstdlib>

#include "kvm_options.h"

std::string KvmProcessEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}
