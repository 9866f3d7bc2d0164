#include "kvm_buildinfo.h"

#include <boost/version.hpp>

namespace {

#if defined(__clang__)
constexpr const char* kCompiler = "Clang " __clang_version__;
#elif defined(__GNUC__)
constexpr const char* kCompiler = "GCC " __VERSION__;
#else
constexpr const char* kCompiler = "unknown compiler";
#endif

}  // namespace

std::string BuildCapabilities() { return KVM_BUILD_DESCRIPTION; }

std::string BannerText() {
  constexpr int kBoostMajor = BOOST_VERSION / 100000;
  constexpr int kBoostMinor = BOOST_VERSION / 100 % 1000;
  return std::string("Vimbrix v9 / ") + kCompiler + ", Boost.Beast (Boost " +
         std::to_string(kBoostMajor) + "." + std::to_string(kBoostMinor) + ")";
}
