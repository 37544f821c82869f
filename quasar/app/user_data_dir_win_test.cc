// The default user-data directory, the "UserDataDir" policy and its path variables.
// Policy cases use registry keys of their own as roots, so that no other test (and no
// browser running meanwhile) sees them.
#include "quasar/app/user_data_dir_win.h"

#include <gtest/gtest.h>

#include <string>

#include "base/strings/utf_convert.h"
#include "base/win/scoped_registry_key_win.h"
#include "quasar/app/registry_string_win.h"

#include <shlobj.h>

namespace quasar::test {
namespace {

// Checks the computed directories against values the tests ask Windows for themselves, so the
// expectations fit any account and machine. Folder and user-name lookups return an empty string on
// failure, and several tests assert against that before building expectations from it. The policy
// tests write a value below a temporary registry root, pass that root to the code under test and
// let the root's destructor remove it. Paths preset to "unchanged" show whether a failed read left
// its output alone.
std::wstring Folder(int csidl) {
  wchar_t buffer[MAX_PATH] = {};
  if (!SHGetSpecialFolderPathW(nullptr, buffer, csidl, FALSE)) return {};
  return buffer;
}

std::wstring UserName() {
  wchar_t buffer[256];
  DWORD size = 256;
  return GetUserNameW(buffer, &size) ? std::wstring(buffer) : std::wstring();
}

// A fresh key under HKCU\Software that stands in for a registry root.
class ScopedTestRoot {
 public:
  // The tag, process id and tick count form a name such as "policy-1234-567890". Two roots alive
  // at the same time need different tags, because both can be created within one tick. Reusing a
  // tag one after the other works, since the earlier root is deleted first.
  explicit ScopedTestRoot(const wchar_t* tag) {
    path_ = L"Software\\KestrelLauncherTest\\" + std::wstring(tag) + L"-" +
            std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
    HKEY raw = nullptr;
    RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                    &raw, nullptr);
    key_.reset(raw);
  }
  // Closes the key before deleting it. The tree form of the delete is needed because SetPolicy may
  // have created subkeys, which a plain key delete refuses to remove. The common parent key stays.
  ~ScopedTestRoot() {
    key_.reset();
    RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
  }
  HKEY get() const { return key_.get(); }
  // Creates the same subkey path that ReadPolicyUserDataDir opens, including the levels in
  // between. A failed ASSERT here leaves only this helper; the calling test goes on.
  void SetPolicy(DWORD type, const std::wstring& value) {
    HKEY raw = nullptr;
    ASSERT_EQ(RegCreateKeyExW(key_.get(), L"SOFTWARE\\Policies\\Nimbus", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &raw, nullptr),
              ERROR_SUCCESS);
    base::win::ScopedRegistryKey policy(raw);
    // The registry takes the size in bytes with the terminator included: 1023 characters are
    // written as 2048 bytes.
    RegSetValueExW(policy.get(), L"UserDataDir", 0, type,
                   reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  }
  // Stores a value with the right name but a type that is not a string, to exercise the reader's
  // refusal of it.
  void SetDwordPolicy(DWORD value) {
    HKEY raw = nullptr;
    ASSERT_EQ(RegCreateKeyExW(key_.get(), L"SOFTWARE\\Policies\\Nimbus", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &raw, nullptr),
              ERROR_SUCCESS);
    base::win::ScopedRegistryKey policy(raw);
    RegSetValueExW(policy.get(), L"UserDataDir", 0, REG_DWORD,
                   reinterpret_cast<const BYTE*>(&value),
                   sizeof(value));
  }

 private:
  std::wstring path_;
  base::win::ScopedRegistryKey key_;
};

// The records are static because the details are built from the payload's address, and the payload
// refers to the mode the same way; locals would be gone on return. Every call rewrites the same
// two records, so finish with one result before asking for the next.
quasar::InstallDetails DetailsWithSuffix(const wchar_t* suffix) {
  static quasar::InstallModeRecord mode;
  mode.install_suffix = suffix;
  static quasar::InstallDetailsPayload payload;
  payload.mode = &mode;
  return quasar::InstallDetails(&payload);
}

TEST(UserDataDirTest, DefaultDirectoryCarriesTheInstallSuffix) {
  const std::wstring local = Folder(CSIDL_LOCAL_APPDATA);
  ASSERT_FALSE(local.empty());
  struct Case {
    // The suffix is joined on unchanged, so the space in " SxS" has to be part of the suffix.
    const wchar_t* suffix;
    std::wstring expected;
  } cases[] = {
      {L"", local + L"\\Kestrel\\Kestrel\\User Data"},
      {L" SxS", local + L"\\Kestrel\\Kestrel SxS\\User Data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUTF8(c.suffix));
    std::wstring path;
    ASSERT_TRUE(quasar::ComputeDefaultUserDataDir(DetailsWithSuffix(c.suffix), &path));
    EXPECT_EQ(path, c.expected);
  }
}

TEST(UserDataDirTest, SubstitutePathVariables) {
  const std::wstring profile = Folder(CSIDL_PROFILE);
  const std::wstring local = Folder(CSIDL_LOCAL_APPDATA);
  const std::wstring user = UserName();
  ASSERT_FALSE(user.empty());
  // Besides plain substitution, the cases pin down the edges: an unbalanced or lone quote stays, a
  // pair with nothing inside becomes empty, and a second "${user_name}" is left as written because
  // only the first is replaced.
  struct Case {
    std::wstring text;
    std::wstring expected;
  } cases[] = {
      {L"\"${local_app_data}\\Custom\"", local + L"\\Custom"},
      {L"'${profile}\\x'", profile + L"\\x"},
      {L"\"unbalanced", L"\"unbalanced"},
      {L"\"", L"\""},
      {L"''", L""},
      {L"${user_name}\\${user_name}", user + L"\\${user_name}"},
      {L"${windows}|${program_files}|${global_app_data}|${roaming_app_data}|${documents}",
       Folder(0x24) + L"|" + Folder(0x26) + L"|" + Folder(0x23) + L"|" + Folder(0x1A) + L"|" +
           Folder(0x05)},
      {L"${Profile}\\${unknown}", L"${Profile}\\${unknown}"},  // names are case-sensitive
      {L"C:\\plain\\path", L"C:\\plain\\path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUTF8(c.text));
    EXPECT_EQ(quasar::SubstitutePathVariables(c.text), c.expected);
  }
  // The machine name comes from the DNS host name; it is there on every machine.
  EXPECT_EQ(quasar::SubstitutePathVariables(L"${machine_name}").find(L"${"), std::wstring::npos);
}

TEST(UserDataDirTest, TrailingBackslashOfAFolderIsNotDoubled) {
  // A drive root is the one folder that ends with a backslash.
  const std::wstring windows = Folder(0x24);
  // Three characters is the shortest absolute folder, a drive root such as "C:\"; an empty result
  // from a failed lookup stops the test here.
  ASSERT_GE(windows.size(), 3u);
  const std::wstring result = quasar::SubstitutePathVariables(L"${windows}\\..\\x");
  EXPECT_EQ(result.find(L"\\\\"), std::wstring::npos) << WideToUTF8(result);
}

TEST(UserDataDirTest, PolicyValue) {
  const std::wstring local = Folder(CSIDL_LOCAL_APPDATA);
  // The two long values sit on either side of the limit: 1023 characters are read, while 1024 are
  // refused and leave the path alone.
  struct Case {
    const char* name;
    DWORD type;  // 0: no value at all
    std::wstring value;
    bool found;
    std::wstring expected;
  } cases[] = {
      {"plain", REG_SZ, L"D:\\Profiles\\Kestrel", true, L"D:\\Profiles\\Kestrel"},
      {"quoted with variable", REG_SZ, L"\"${local_app_data}\\Custom\"", true, local + L"\\Custom"},
      {"expand string", REG_EXPAND_SZ, L"%KESTREL_TEST_POLICY_BASE%\\p", true, L"E:\\base\\p"},
      {"empty", REG_SZ, L"", true, L""},
      {"too long", REG_SZ, std::wstring(1024, L'a'), false, L"unchanged"},
      {"longest", REG_SZ, std::wstring(1023, L'b'), true, std::wstring(1023, L'b')},
      {"missing", 0, L"", false, L"unchanged"},
  };
  // REG_EXPAND_SZ text is expanded from this process's environment, so the variable must be set
  // before the loop reads "%KESTREL_TEST_POLICY_BASE%\p" as "E:\base\p".
  SetEnvironmentVariableW(L"KESTREL_TEST_POLICY_BASE", L"E:\\base");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case, so that "missing" does not find the value of the case before it.
    ScopedTestRoot root(L"policy");
    if (c.type != 0) root.SetPolicy(c.type, c.value);
    std::wstring path = L"unchanged";
    EXPECT_EQ(quasar::ReadPolicyUserDataDir(root.get(), &path), c.found);
    EXPECT_EQ(path, c.expected);
  }
  ScopedTestRoot dword_root(L"dword");
  dword_root.SetDwordPolicy(5);
  std::wstring path = L"unchanged";
  EXPECT_FALSE(quasar::ReadPolicyUserDataDir(dword_root.get(), &path));
  EXPECT_EQ(path, L"unchanged");
}

TEST(UserDataDirTest, MachinePolicyWinsOverUserPolicy) {
  // The default comes from the function under test itself; this test is about precedence, and the
  // directory's form is checked in DefaultDirectoryCarriesTheInstallSuffix.
  std::wstring default_dir;
  const quasar::InstallDetails details = DetailsWithSuffix(L"");
  ASSERT_TRUE(quasar::ComputeDefaultUserDataDir(details, &default_dir));
  struct Case {
    const wchar_t* machine;  // null: no policy
    const wchar_t* user;
    std::wstring expected;
  } cases[] = {
      {nullptr, nullptr, default_dir},
      {L"M:\\dir", nullptr, L"M:\\dir"},
      {nullptr, L"U:\\dir", L"U:\\dir"},
      {L"M:\\dir", L"U:\\dir", L"M:\\dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.machine != nullptr) << (c.user != nullptr));
    // Both roots exist in every case. A null entry leaves its root without the policy subkey, so
    // the read fails when opening the key.
    ScopedTestRoot machine(L"machine");
    ScopedTestRoot user(L"user");
    if (c.machine) machine.SetPolicy(REG_SZ, c.machine);
    if (c.user) user.SetPolicy(REG_SZ, c.user);
    std::wstring path;
    ASSERT_TRUE(quasar::ResolveUserDataDirForHandOff(details, machine.get(), user.get(), &path));
    EXPECT_EQ(path, c.expected);
  }
}

}  // namespace
}  // namespace quasar::test
