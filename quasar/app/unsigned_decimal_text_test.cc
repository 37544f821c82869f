// Decimal text: the crash-time formatter into a fixed buffer, and the 64-bit parser.
#include "quasar/app/unsigned_decimal_text.h"

#include <gtest/gtest.h>

#include <string>

namespace quasar {
namespace {

TEST(UnsignedDecimalTextTest, FormatsIntoTheGivenRoom) {
  struct Case {
    uint32_t value;
    size_t capacity;
    const wchar_t* expected;
    size_t digits;
  } cases[] = {
      {0, 32, L"0", 1},
      {7, 2, L"7", 1},
      {1234, 32, L"1234", 4},
      // The largest thread id takes 10 of the 32 reserved characters.
      {4294967295u, 32, L"4294967295", 10},
      {4294967295u, 11, L"4294967295", 10},
      // No room for the NUL: nothing but an empty string.
      {4294967295u, 10, L"", 0},
      {10, 2, L"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " in " + std::to_string(c.capacity));
    wchar_t buffer[32];
    for (wchar_t& ch : buffer) ch = L'#';
    EXPECT_EQ(FormatUnsignedDecimal(c.value, buffer, c.capacity), c.digits);
    EXPECT_EQ(std::wstring(buffer), c.expected);
    // Nothing is written past the digits and their NUL.
    for (size_t i = c.digits + 1; i < 32; ++i) EXPECT_EQ(buffer[i], L'#') << i;
  }
  EXPECT_EQ(FormatUnsignedDecimal(5, nullptr, 0), 0u);
}

TEST(UnsignedDecimalTextTest, Parses64BitValuesByTheCommandLineRule) {
  struct Case {
    const wchar_t* text;
    std::optional<uint64_t> expected;
  } cases[] = {
      {L"0", 0},
      {L"+42", 42},
      {L"18446744073709551615", UINT64_MAX},
      {L"0018446744073709551615", UINT64_MAX},
      {L"18446744073709551616", std::nullopt},
      {L"99999999999999999999", std::nullopt},
      {L"", std::nullopt},
      {L"+", std::nullopt},
      {L"-1", std::nullopt},
      {L" 1", std::nullopt},
      {L"1 ", std::nullopt},
      {L"0x10", std::nullopt},
      {L"++1", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "\"" << std::wstring(c.text).size() << " chars\"");
    EXPECT_EQ(ParseUnsignedDecimal64(c.text), c.expected);
  }
}

}  // namespace
}  // namespace quasar
