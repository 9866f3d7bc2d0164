// What the built vimbrix-server.exe carries: the application manifest and the version
// information Windows reads from its resources, and no path of the machine it was built on
// among the directories OpenSSL would look in. KVM_SERVER_EXE names it (the build gives it).
#include "kvm_buildinfo.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "kvm_wide.h"

namespace {

class ProgramResources : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = LoadLibraryExW(KvmWide(KVM_SERVER_EXE).c_str(), nullptr,
                          LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(exe_, nullptr) << KVM_SERVER_EXE << ": error " << GetLastError();
  }
  void TearDown() override {
    if (exe_ != nullptr) FreeLibrary(exe_);
  }
  HMODULE exe_ = nullptr;
};

TEST_F(ProgramResources, TheManifestSaysWindows10And11PerMonitorDpiAndAsInvoker) {
  // The process's manifest is resource 1 of type RT_MANIFEST.
  const HRSRC found = FindResourceW(exe_, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr);
  const HGLOBAL loaded = LoadResource(exe_, found);
  ASSERT_NE(loaded, nullptr);
  const std::string manifest(static_cast<const char*>(LockResource(loaded)),
                             SizeofResource(exe_, found));
  for (const char* part : {
           R"(<supportedOS Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"/>)",  // 10 and 11
           ">PerMonitorV2, PerMonitor</dpiAwareness>",
           ">true/pm</dpiAware>",
           R"(<requestedExecutionLevel level="asInvoker" uiAccess="false"/>)",
       }) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part;
  }
}

TEST_F(ProgramResources, TheVersionInformationCarriesTheBuildDescription) {
  const std::wstring path = KvmWide(KVM_SERVER_EXE);
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileType, DWORD(VFT_APP));
  const auto text = [&](const wchar_t* name) {
    wchar_t* value = nullptr;
    UINT chars = 0;
    const std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &chars) ||
        chars == 0)
      return std::string();
    return KvmUtf8(std::wstring(value, wcsnlen(value, chars)));
  };
  EXPECT_EQ(text(L"Comments"), BuildCapabilities());
  EXPECT_EQ(text(L"FileDescription"), KVM_FILE_DESCRIPTION);
  EXPECT_EQ(text(L"ProductName"), KVM_PRODUCT_NAME);
  EXPECT_EQ(text(L"OriginalFilename"), "vimbrix-server.exe");
}

TEST(ProgramFile, OpenSslLooksOnlyUnderTheSystemDirectoryNeverInTheBuildMachinesPaths) {
  std::ifstream file(KVM_SERVER_EXE, std::ios::binary);
  ASSERT_TRUE(file);
  const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  // The directories OpenSSL has compiled in: OPENSSLDIR (its certificates, private keys and
  // configuration file) and MODULESDIR, each a text of their own in the program.
  const std::regex compiledIn(R"re(([ -~]*)/(ssl/certs|ossl-modules)\0)re");
  int seen = 0;
  for (auto it = std::sregex_iterator(bytes.begin(), bytes.end(), compiledIn);
       it != std::sregex_iterator(); ++it, ++seen) {
    // A path that starts with '/' would be on the current drive, where anyone may create it.
    EXPECT_EQ((*it)[1].str().rfind("C:/Windows/System32/", 0), 0u) << (*it)[0];
  }
  EXPECT_GE(seen, 2);
  // Nor anywhere else: no path of the folders the libraries were built in and taken from.
  for (const char* buildPath : {"/var/cache/vimbrix-windows", KVM_WINDOWS_DEPS})
    EXPECT_EQ(bytes.find(buildPath), std::string::npos) << buildPath;
}

}  // namespace
