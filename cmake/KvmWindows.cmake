# Windows (mingw-w64 cross-build, see mingw-w64-x86_64.cmake): the libraries come from the
# folder scripts/setup-windows prepares, linked statically.
set(KVM_SYSTEM windows)
# The program's resources (manifest, version information) are compiled by windres.
enable_language(RC)
if(NOT EXISTS "${KVM_WINDOWS_DEPS}/include/turbojpeg.h")
  message(FATAL_ERROR "No Windows libraries in ${KVM_WINDOWS_DEPS}: run scripts/setup-windows (with the same VIMBRIX_WINDOWS_CACHE)")
endif()

# Windows 10 API; winsock2.h before windows.h (Asio's order) and none of the min/max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)

add_library(kvm_turbojpeg STATIC IMPORTED)
set_target_properties(kvm_turbojpeg PROPERTIES
  IMPORTED_LOCATION "${KVM_WINDOWS_DEPS}/lib/libturbojpeg.a"
  INTERFACE_INCLUDE_DIRECTORIES "${KVM_WINDOWS_DEPS}/include")

# Boost.Asio and Beast are header-only here; Asio needs Winsock.
add_library(Boost::boost INTERFACE IMPORTED)
set_target_properties(Boost::boost PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${KVM_WINDOWS_DEPS}/include"
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")

set(OPENSSL_ROOT_DIR "${KVM_WINDOWS_DEPS}")
set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL 3 REQUIRED)
# The static OpenSSL reads the system's certificate store and sockets.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32)

# Tests run under Wine through this launcher (CTest puts it before every test command).
set(CMAKE_CROSSCOMPILING_EMULATOR "${PROJECT_SOURCE_DIR}/scripts/wine-run;--prefix;${CMAKE_BINARY_DIR}/wine")
