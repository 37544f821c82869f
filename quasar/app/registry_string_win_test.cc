/*
 * Checks the bounded registry string read, and the opening of keys, against real values under
 * HKEY_CURRENT_USER. The fixture gives each test a fresh key, which the tests fill or reopen by
 * its path, and removes it with its contents afterwards.
 */
#include "quasar/app/registry_string_win.h"

#include <gtest/gtest.h>

#include <string>

namespace quasar {
namespace {

class RegistryStringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and tick count keep test processes that run at the same time out of each
    // other's keys.
    path_ = L"Software\\KestrelLauncherTest\\regstr-" + std::to_wstring(GetCurrentProcessId()) +
            L"-" + std::to_wstring(GetTickCount64());
    HKEY raw = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &raw, nullptr),
              ERROR_SUCCESS);
    key_.reset(raw);
  }
  void TearDown() override {
    // The handle is closed first, because Windows keeps a deleted key until its last handle
    // closes.
    key_.reset();
    RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
  }
  void Set(const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
    ASSERT_EQ(RegSetValueExW(key_.get(), name, 0, type, static_cast<const BYTE*>(data), bytes),
              ERROR_SUCCESS);
  }
  void SetText(const wchar_t* name, DWORD type, const std::wstring& text) {
    // The byte count includes the terminator: "plain" is stored as 12 bytes.
    Set(name, type, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  }
  std::wstring path_;
  base::win::ScopedRegistryKey key_;
};

TEST_F(RegistryStringTest, Values) {
  SetEnvironmentVariableW(L"KESTREL_TEST_REGSTR", L"expanded");
  SetText(L"sz", REG_SZ, L"plain");
  SetText(L"expand", REG_EXPAND_SZ, L"%KESTREL_TEST_REGSTR%\\x");
  // With its terminator this takes 2050 bytes, over the reader's 2048, so the query itself fails;
  // 1023 characters fill the 2048 exactly.
  SetText(L"long", REG_SZ, std::wstring(1024, L'l'));
  SetText(L"longest", REG_SZ, std::wstring(1023, L'm'));
  SetText(L"expands_too_long", REG_EXPAND_SZ, L"%KESTREL_TEST_REGSTR_BIG%");
  // Setting this after the value is stored is early enough, since expansion happens on reading.
  // The 1100 characters plus terminator exceed the 1024 allowed.
  SetEnvironmentVariableW(L"KESTREL_TEST_REGSTR_BIG", std::wstring(1100, L'b').c_str());
  DWORD number = 5;
  Set(L"dword", REG_DWORD, &number, sizeof(number));
  // Stored without a terminator and with an embedded null.
  const wchar_t raw[] = {L'a', L'b', L'\0', L'c'};
  Set(L"raw", REG_SZ, raw, sizeof(raw));

  struct Case {
    const wchar_t* name;
    uint32_t error;
    std::wstring value;
  } cases[] = {
      {L"sz", ERROR_SUCCESS, L"plain"},
      {L"expand", ERROR_SUCCESS, L"expanded\\x"},
      {L"long", ERROR_MORE_DATA, L""},
      {L"longest", ERROR_SUCCESS, std::wstring(1023, L'm')},
      {L"expands_too_long", ERROR_MORE_DATA, L""},
      {L"dword", ERROR_CANTREAD, L""},
      {L"raw", ERROR_SUCCESS, L"ab"},
      {L"absent", ERROR_FILE_NOT_FOUND, L""},
  };
  // The text is compared for failures too, so an error must leave the value empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.error));
    RegistryString result = ReadRegistryString(key_.get(), c.name);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.value, c.value);
  }
}

TEST_F(RegistryStringTest, OpenRegistryKey) {
  base::win::ScopedRegistryKey key;
  EXPECT_EQ(base::win::OpenRegistryKey(HKEY_CURRENT_USER, path_.c_str(), KEY_READ, &key),
            ERROR_SUCCESS);
  EXPECT_TRUE(key.is_valid());
  base::win::ScopedRegistryKey missing;
  EXPECT_EQ(base::win::OpenRegistryKey(HKEY_CURRENT_USER, (path_ + L"\\nope").c_str(),
                                       KEY_READ, &missing),
            ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(missing.is_valid());
}

}  // namespace
}  // namespace quasar
