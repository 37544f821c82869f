// The text form of InitialClientData and its parser.
#include "faultbay/util/win/initial_client_data_win.h"

#include <gtest/gtest.h>

namespace faultbay {
namespace {

// Checks that the eight values survive printing and parsing, and that bad text is refused without
// disturbing values already stored. The handles are plain integers cast by H and are never used as
// real objects, so no test here asks HandlesHaveTheirKinds. The tests go from a full round trip,
// through number bases and sign extension, to a table of malformed texts and finally a failed
// parse on an object that was valid before.
HANDLE H(intptr_t value) { return reinterpret_cast<HANDLE>(value); }

TEST(InitialClientDataTest, RoundTripsThroughText) {
  // 0x7ffffff0 has bit 31 clear, so sign extension leaves it unchanged. The all-ones address is
  // the largest that the parser accepts.
  InitialClientData data(H(0x10), H(0x14), H(0x18), H(0x1c), H(0x7ffffff0), 0x7ff612340000ull,
                         0xffffffffffffffffull, 0x1);
  std::string text = data.StringRepresentation();
  EXPECT_EQ(text, "0x10,0x14,0x18,0x1c,0x7ffffff0,0x7ff612340000,0xffffffffffffffff,0x1");
  InitialClientData parsed;
  ASSERT_TRUE(parsed.InitializeFromString(text));
  EXPECT_TRUE(parsed.IsValid());
  EXPECT_EQ(parsed.request_crash_dump(), H(0x10));
  EXPECT_EQ(parsed.request_non_crash_dump(), H(0x14));
  EXPECT_EQ(parsed.non_crash_dump_completed(), H(0x18));
  EXPECT_EQ(parsed.first_pipe_instance(), H(0x1c));
  EXPECT_EQ(parsed.client_process(), H(0x7ffffff0));
  EXPECT_EQ(parsed.crash_exception_information(), 0x7ff612340000ull);
  EXPECT_EQ(parsed.non_crash_exception_information(), 0xffffffffffffffffull);
  EXPECT_EQ(parsed.debug_critical_section_address(), 0x1u);
}

TEST(InitialClientDataTest, ParsesBasesAndSignExtendsHandles) {
  InitialClientData parsed;
  // Decimal, octal and hexadecimal pieces; 0xfffffffe is the pseudo handle -2.
  ASSERT_TRUE(parsed.InitializeFromString("16,020,0x10,0XFFFFFFFE,0,0x0,00,18446744073709551615"));
  // "16", "020" and "0x10" all denote 16, so the first three handles must be equal.
  EXPECT_EQ(parsed.request_crash_dump(), H(16));
  EXPECT_EQ(parsed.request_non_crash_dump(), H(16));
  EXPECT_EQ(parsed.non_crash_dump_completed(), H(16));
  EXPECT_EQ(parsed.first_pipe_instance(), H(-2));
  EXPECT_EQ(parsed.client_process(), H(0));
  // 18446744073709551615 sits exactly on the overflow bound: before the last digit the value is
  // 1844674407370955161, which equals (UINT64_MAX - 5) / 10 and is therefore still accepted.
  EXPECT_EQ(parsed.debug_critical_section_address(), 0xffffffffffffffffull);
}

TEST(InitialClientDataTest, RejectsMalformedText) {
  const char* const kGood[] = {"0x1", "0x2", "0x3", "0x4", "0x5", "0x6", "0x7", "0x8"};
  // Builds a good text with one piece swapped, so that a case fails for that piece alone. An index
  // of -1 matches no piece and gives the good text unchanged, which the trailing comma case
  // extends.
  auto join = [&](int replace_index, const char* piece) {
    std::string text;
    for (int i = 0; i < 8; ++i) {
      if (i) text += ",";
      text += i == replace_index ? piece : kGood[i];
    }
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"seven pieces", "0x1,0x2,0x3,0x4,0x5,0x6,0x7"},
      {"nine pieces", "0x1,0x2,0x3,0x4,0x5,0x6,0x7,0x8,0x9"},
      {"trailing comma", join(-1, "") + ","},
      {"INVALID_HANDLE_VALUE", join(0, "0xffffffff")},
      {"handle above 32 bits", join(3, "0x100000000")},
      {"leading space", join(1, " 0x2")},
      {"trailing characters", join(2, "0x3z")},
      {"empty handle", join(4, "")},
      {"bare prefix", join(0, "0x")},
      {"sign", join(1, "-1")},
      {"plus sign", join(1, "+1")},
      {"octal digit out of range", join(2, "08")},
      {"address above 64 bits", join(5, "0x10000000000000000")},
      {"address with suffix", join(6, "0x7 ")},
      {"empty address", join(7, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each case keeps the cases independent. It starts out invalid, so the loss
    // of an earlier validity is shown by the next test instead.
    InitialClientData parsed;
    EXPECT_FALSE(parsed.InitializeFromString(c.text)) << c.text;
    EXPECT_FALSE(parsed.IsValid());
  }
}

TEST(InitialClientDataTest, FailedParseLeavesEarlierValuesAlone) {
  InitialClientData parsed;
  ASSERT_TRUE(parsed.InitializeFromString("0x1,0x2,0x3,0x4,0x5,0x6,0x7,0x8"));
  // Seven pieces parse and only the last fails, so a parser that stored values as it went would
  // leave 9 in the first handle instead of 1.
  EXPECT_FALSE(parsed.InitializeFromString("0x9,0x9,0x9,0x9,0x9,0x9,0x9,zz"));
  EXPECT_FALSE(parsed.IsValid());
  EXPECT_EQ(parsed.request_crash_dump(), H(1));
}

}  // namespace
}  // namespace faultbay
