// The Windows version value this executable sees. This test executable carries
// kestrel.exe's compatibility manifest (test/compatibility_manifest.rc), so it sees the
// version kestrel.exe sees: under the test prefix (Wine set to Windows 10) 10.0.18362,
// value 14. The test also checks that kestrel.exe's RT_MANIFEST resource is that same
// manifest.
#include "sandbox/win/src/mitigations/process_mitigations_win.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/win/scoped_module_win.h"
#include "sandbox/win/src/test/recording_platform_calls_win.h"
#include "test/child_process.h"

namespace sandbox {
namespace {

std::string ManifestOf(HMODULE module) {
  HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  if (!resource) return "";
  HGLOBAL data = LoadResource(module, resource);
  const DWORD size = SizeofResource(module, resource);
  if (!data || size == 0) return "";
  return std::string(static_cast<const char*>(LockResource(data)), size);
}

TEST(WindowsVersionTest, ManifestedExecutableSeesWindows10) {
  const std::string own = ManifestOf(GetModuleHandleW(nullptr));
  ASSERT_FALSE(own.empty()) << "this test executable carries the manifest";
  for (const char* id : {"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",   // Windows 10 and 11
                         "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",   // 8.1
                         "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",   // 8
                         "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"}) {  // 7
    EXPECT_NE(own.find(id), std::string::npos) << id;
  }
  // kestrel.exe carries the same bytes as its one manifest.
  const std::wstring kestrel = kestrel_test::SelfDir() + KESTREL_EXE_RELATIVE;
  base::win::ScopedModule owned_image(LoadLibraryExW(
      kestrel.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  const HMODULE image = owned_image.get();
  ASSERT_TRUE(image) << "kestrel.exe not found beside the tests";
  EXPECT_EQ(ManifestOf(image), own);
  // It is the image's only manifest (no default one from the toolchain beside it).
  std::vector<uintptr_t> ids;
  EnumResourceNamesW(
      image, MAKEINTRESOURCEW(24),
      [](HMODULE, LPCWSTR, LPWSTR name, LONG_PTR list) -> BOOL {
        reinterpret_cast<std::vector<uintptr_t>*>(list)->push_back(
            IS_INTRESOURCE(name) ? reinterpret_cast<uintptr_t>(name) : ~uintptr_t{0});
        return TRUE;
      },
      reinterpret_cast<LONG_PTR>(&ids));
  EXPECT_EQ(ids, std::vector<uintptr_t>{1});

  // The real version value (no seam in force).
  const int value = WindowsVersionValue();
  if (sandbox::test::RunningUnderWine()) {
    EXPECT_EQ(value, 14) << "the test prefix reports Windows 10 10.0.18362";
  } else {
    EXPECT_GE(value, 7) << "the manifest lets Windows 10 and later say so";
  }
}

TEST(WindowsVersionTest, SeamReplacesTheValue) {
  sandbox::test::RecordingPlatformCalls recorder;
  recorder.next().windows_version = [] { return 8; };
  EXPECT_EQ(WindowsVersionValue(), 8);
}

}  // namespace
}  // namespace sandbox
