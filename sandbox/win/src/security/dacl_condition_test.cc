// The text of a token DACL condition, checked on strings: every value kind, and what
// a conditional expression cannot carry (a quote or a NUL in a string literal, an
// attribute name outside the name alphabet) refused instead of written.
#include "sandbox/win/src/security/dacl_condition.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace sandbox {
namespace {

TEST(DaclConditionTest, FormatsEachValueKind) {
  struct Case {
    std::vector<ConditionValue> values;
    const wchar_t* expected;
  };
  const Case kCases[] = {
      {{std::wstring(L"alpha"), std::wstring(L"beta")}, L"(ATTR == {\"alpha\",\"beta\"})"},
      {{int64_t{-3}, int64_t{7}}, L"(ATTR == {-3,7})"},
      {{uint64_t{18446744073709551615u}}, L"(ATTR == {18446744073709551615})"},
      {{}, L"(ATTR == {})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.values.size() << " values");
    const std::optional<std::wstring> text = FormatDaclCondition(L"ATTR", c.values);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.expected);
  }
}

TEST(DaclConditionTest, RefusesWhatTheConditionCannotHold) {
  struct Case {
    const char* name;
    std::wstring attribute;
    std::vector<ConditionValue> values;
  };
  const Case kCases[] = {
      // Closing the literal early would add terms of the value's choosing.
      {"quote in a value", L"ATTR", {std::wstring(L"a\"}) || (1 == 1")}},
      {"NUL in a value", L"ATTR", {std::wstring(L"a\0b", 3)}},
      {"quote in the name", L"AT\"TR", {int64_t{1}}},
      {"space in the name", L"A B", {int64_t{1}}},
      {"empty name", L"", {int64_t{1}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::wstring> text = FormatDaclCondition(c.attribute, c.values);
    EXPECT_FALSE(text.has_value());
  }
}

}  // namespace
}  // namespace sandbox
