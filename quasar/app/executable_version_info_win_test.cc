/*
 * Runs ReadExecutableVersionInfo on real binaries and compares the strings it returns with
 * expected ones. One table covers an official resource, an unofficial one, one without the
 * expected strings, a binary without a resource and a path that does not exist. A second test
 * varies the install details alone, since the channel comes from them and not from the binary.
 */
#include "quasar/app/executable_version_info_win.h"

#include <gtest/gtest.h>

#include "base/strings/utf_convert.h"
#include "quasar/app/test/test_install_win.h"
#include "test/child_process.h"

namespace quasar {
namespace {

InstallDetails Details(const wchar_t* channel, bool extended) {
  // Static because InstallDetails is given its address, which must stay valid after the return;
  // the next call overwrites it.
  static InstallDetailsPayload payload;
  payload = {};
  payload.channel = channel;
  payload.channel_length = wcslen(channel);
  payload.extended_stable = extended ? 1 : 0;
  return InstallDetails(&payload);
}

TEST(ExecutableVersionInfoTest, Resources) {
  struct Case {
    std::wstring path;
    const wchar_t* product;
    // A resource without ProductVersion gives "-devel": the value reads as empty, and the suffix
    // is added because "Official Build" is not "1".
    const wchar_t* version;
    const wchar_t* special;
  } cases[] = {
      // kestrel.exe's own resource: not an official build.
      {quasar::test::BuildBinDir() + L"\\kestrel.exe", L"Kestrel", L"156.0.0.22-devel", L""},
      {kestrel_test::SelfDir() + L"version_probe_official.dll", L"Probe", L"1.2.3.4", L"special"},
      {kestrel_test::SelfDir() + L"version_probe_bare.dll", L"", L"-devel", L""},
      // No version resource at all.
      {quasar::test::StandinPath(L"quasar_elf.dll"), L"Quasar", L"0.0.0.0-devel", L""},
      {kestrel_test::SelfDir() + L"no-such-file.exe", L"Quasar", L"0.0.0.0-devel", L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUTF8(c.path));
    ExecutableVersionInfo info = ReadExecutableVersionInfo(c.path, Details(L"", false));
    EXPECT_EQ(info.product_name, c.product);
    EXPECT_EQ(info.version, c.version);
    EXPECT_EQ(info.special_build, c.special);
  }
}

TEST(ExecutableVersionInfoTest, ChannelName) {
  const std::wstring exe = quasar::test::BuildBinDir() + L"\\kestrel.exe";
  EXPECT_EQ(ReadExecutableVersionInfo(exe, Details(L"", false)).channel_name, L"");
  EXPECT_EQ(ReadExecutableVersionInfo(exe, Details(L"canary", false)).channel_name, L"canary");
  EXPECT_EQ(ReadExecutableVersionInfo(exe, Details(L"", true)).channel_name, L"extended");
  EXPECT_EQ(ReadExecutableVersionInfo(exe, Details(L"beta", true)).channel_name, L"extended");
}

}  // namespace
}  // namespace quasar
