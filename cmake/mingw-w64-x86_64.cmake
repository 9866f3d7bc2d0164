# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix threads) tool chain.
# The libraries Debian does not ship for mingw (TurboJPEG, OpenSSL, GoogleTest, and Boost's
# headers through a link) come from the folder scripts/setup-windows prepares: KVM_WINDOWS_DEPS
# when given, else the set `current` names in the cache, which VIMBRIX_WINDOWS_CACHE moves for
# the script and this file alike (default /var/cache/vimbrix-windows).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_AR x86_64-w64-mingw32-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB x86_64-w64-mingw32-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT KVM_WINDOWS_DEPS)
  # As the script reads it: unset or empty is the default.
  set(_kvm_cache "$ENV{VIMBRIX_WINDOWS_CACHE}")
  if(_kvm_cache STREQUAL "")
    set(_kvm_cache /var/cache/vimbrix-windows)
  endif()
  set(KVM_WINDOWS_DEPS "${_kvm_cache}/current")
  unset(_kvm_cache)
endif()
set(KVM_WINDOWS_DEPS "${KVM_WINDOWS_DEPS}" CACHE PATH "Windows builds of the third-party libraries")
# try_compile projects see the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KVM_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 "${KVM_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Wine cannot find the tool chain's own DLLs (libwinpthread-1.dll, libstdc++-6.dll): link
# everything in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
