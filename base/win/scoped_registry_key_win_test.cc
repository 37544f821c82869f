// ScopedRegistryKey and OpenRegistryKey on a real key under a subkey of HKCU that the
// test creates and deletes.
#include "base/win/scoped_registry_key_win.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using base::win::ScopedRegistryKey;

// Fixture that gives each test a registry key of its own: SetUp creates it and keeps it open in
// created_, and TearDown closes and deletes it. Tests reach the same key again by name through
// path_.
class ScopedRegistryKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the tick count keep concurrent or repeated runs from sharing a key.
    path_ = L"Software\\KestrelBaseTest\\key-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(GetTickCount64());
    HKEY raw = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &raw, nullptr),
              ERROR_SUCCESS);
    created_.reset(raw);
  }
  void TearDown() override {
    // A deleted registry key lingers until its last handle is closed, so the fixture's own handle
    // goes first.
    created_.reset();
    RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
  }

  std::wstring path_;
  ScopedRegistryKey created_;
};

TEST_F(ScopedRegistryKeyTest, OpensUsesAndClosesAKey) {
  DWORD value = 42;
  ASSERT_EQ(RegSetValueExW(created_.get(), L"answer", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&value), sizeof(value)),
            ERROR_SUCCESS);
  ScopedRegistryKey key;
  ASSERT_EQ(base::win::OpenRegistryKey(HKEY_CURRENT_USER, path_.c_str(), KEY_READ, &key),
            ERROR_SUCCESS);
  ASSERT_TRUE(key.is_valid());
  // Kept as a plain copy, because after the reset the owner can no longer supply the value for the
  // closing check.
  HKEY raw = key.get();
  DWORD read = 0, size = sizeof(read);
  EXPECT_EQ(RegQueryValueExW(raw, L"answer", nullptr, nullptr, reinterpret_cast<BYTE*>(&read),
                             &size),
            ERROR_SUCCESS);
  EXPECT_EQ(read, 42u);

  SetLastError(1234);
  key.reset();
  EXPECT_EQ(GetLastError(), 1234u);
  EXPECT_FALSE(key.is_valid());
  // The value the owner held no longer names an open key.
  size = sizeof(read);
  EXPECT_NE(RegQueryValueExW(raw, L"answer", nullptr, nullptr, reinterpret_cast<BYTE*>(&read),
                             &size),
            ERROR_SUCCESS);
}

TEST_F(ScopedRegistryKeyTest, OpenFailureLeavesTheOwnerEmpty) {
  ScopedRegistryKey key;
  ASSERT_EQ(base::win::OpenRegistryKey(HKEY_CURRENT_USER, path_.c_str(), KEY_READ, &key),
            ERROR_SUCCESS);
  // The owner still holds the key from the first open here. OpenRegistryKey resets it to null when
  // the open fails, so the old key is closed and not left behind as if it were the result.
  EXPECT_EQ(base::win::OpenRegistryKey(HKEY_CURRENT_USER, (path_ + L"\\missing").c_str(),
                                       KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(key.is_valid());
}

}  // namespace
