#include "quasar/app/super_fast_hash.h"

#include <gtest/gtest.h>

#include <string>

namespace quasar {
namespace {

TEST(SuperFastHashTest, KnownValues) {
  // Values from an independent implementation of the reference algorithm; they cover
  // every tail length and the signed reading of tail bytes at or above 0x80.
  struct Case {
    std::string bytes;
    uint32_t hash;
  } cases[] = {
      {"", 0},
      {"a", 0x115ea782},
      {"ab", 0x516b8b44},
      {"abc", 0xd2be198a},
      {"abcd", 0xdad8b8db},
      {"\xff", 0x0},
      {"\x80\x81\x82", 0x134071ed},
      {"hello world", 0xa68c6882},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(SuperFastHash(c.bytes.data(), c.bytes.size()), c.hash);
  }
}

TEST(SuperFastHashTest, MachineIdentifierAsUtf16) {
  const std::wstring guid = L"12345678-9abc-def0-1234-56789abcdef0";
  EXPECT_EQ(SuperFastHash(guid.data(), guid.size() * sizeof(wchar_t)), 0x56e7c344u);
  EXPECT_EQ(SuperFastHash(nullptr, 4), 0u);
}

}  // namespace
}  // namespace quasar
