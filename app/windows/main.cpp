// vimbrix-server.exe: shares this machine's desktop with authenticated viewers over WebSocket.
// See kvm_main.h for the start-up sequence and the exit codes.
//
// The arguments are read in UTF-16 and handed on in UTF-8. Until the Windows desktop
// services exist no platform is installed: the capture check finds no interactive desktop
// and the program ends with exit code 3.
#include <windows.h>

#include <shellapi.h>

#include <string>
#include <vector>

#include "kvm_base.h"
#include "kvm_main.h"
#include "kvm_wide.h"

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) {
    KvmLog("Error: cannot read the command line");
    return 2;
  }
  std::vector<std::string> args;
  try {
    for (int i = 1; i < argc; ++i) args.push_back(KvmUtf8(argv[i]));
  } catch (const Exception& e) {
    LocalFree(argv);
    KvmLog(std::string("Error: ") + e.what());
    return 2;
  }
  LocalFree(argv);
  return KvmMain(args);
}
