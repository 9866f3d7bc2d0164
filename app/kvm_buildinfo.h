// kvm_buildinfo: how this program was built, as the start-up lines print it.
//
// Both texts are fixed when the program is compiled; any thread may call these functions.
// The macros below are shared with the Windows resource script (windows/vimbrix-server.rc),
// whose version information carries the same description; that script sees only them.
#pragma once

// What the program carries inside it and how it is linked.
#define KVM_BUILD_DESCRIPTION \
  "autonome: TurboJPEG integre; DXGI integre; codec JPEG uniquement; dynamic system libraries"
#define KVM_PRODUCT_NAME "Vimbrix"
#define KVM_FILE_DESCRIPTION "Vimbrix v9 remote desktop server"

#ifndef RC_INVOKED

#include <string>

// The build description printed after "Build : ": KVM_BUILD_DESCRIPTION.
std::string BuildCapabilities();

// The banner line: "Vimbrix v9 / " followed by the compiler and the WebSocket framework the
// program was built with.
std::string BannerText();

#endif  // RC_INVOKED
