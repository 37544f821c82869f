/*
 * Checks the version parser against a table of accepted and rejected switch values.
 */
#include "quasar/app/child_module_version.h"

#include <gtest/gtest.h>

namespace quasar {
namespace {

TEST(ChildModuleVersionTest, Parse) {
  // Only the first piece is refused for leading zeros: "1.02.003" becomes 1, 2, 3 and is rejoined
  // as "1.2.3", while "01.2" fails. 4294967295 is the largest piece that fits in 32 bits.
  struct Case {
    const char* value;
    const wchar_t* expected;  // null: no version
  } cases[] = {
      {"1.2.3", L"1.2.3"},
      {"7", L"7"},
      {"1.02.003", L"1.2.3"},
      {"0.1", L"0.1"},
      {"4294967295.0", L"4294967295.0"},
      {"", nullptr},
      {"01.2", nullptr},
      {"00", nullptr},
      {"1..2", nullptr},
      {"1.2.", nullptr},
      {".1", nullptr},
      {"+1.2", nullptr},
      {"1.+2", nullptr},
      {"-1", nullptr},
      {" 1.2", nullptr},
      {"1.2a", nullptr},
      {"4294967296.1", nullptr},
      {"1\\..\\2", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::optional<std::wstring> version = ParseChildModuleVersion(c.value);
    if (c.expected == nullptr) {
      EXPECT_FALSE(version.has_value());
    } else {
      // Fatal, because the next line dereferences the optional.
      ASSERT_TRUE(version.has_value());
      EXPECT_EQ(*version, c.expected);
    }
  }
}

}  // namespace
}  // namespace quasar
