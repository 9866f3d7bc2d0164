// kvm_buildinfo: how this program was built, as the start-up lines print it.
//
// Both texts are fixed when the program is compiled; any thread may call these functions.
#pragma once

#include <string>

// The build description printed after "Build : ": what the program carries inside it and how
// it is linked.
std::string BuildCapabilities();

// The banner line: "Vimbrix v9 / " followed by the compiler and the WebSocket framework the
// program was built with.
std::string BannerText();
