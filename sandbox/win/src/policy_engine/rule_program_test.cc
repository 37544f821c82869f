// RuleProgram: the opcodes that string patterns and number matches turn into, and the
// limits of the rule buffer.
#include "sandbox/win/src/policy_engine/rule_program.h"

#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace sandbox {
namespace {

constexpr uint64_t kScan = kMatchScanForward;
constexpr uint64_t kEnd = kMatchAtEnd;

struct ExpectedString {
  uint64_t start;
  uint64_t exact_end;
  uint32_t options;
  std::wstring text;
};

struct PatternCase {
  const char* name;
  MatchSense sense;
  std::wstring pattern;
  bool accepted;
  std::vector<ExpectedString> opcodes;
};

TEST(RuleProgramTest, MatchStringPatterns) {
  const PatternCase kCases[] = {
      {"exact", MatchSense::kIs, L"c:\\a\\b.txt", true, {{0, 1, 2, L"c:\\a\\b.txt"}}},
      {"exact negated", MatchSense::kIsNot, L"c:\\a\\b.txt", true, {{0, 1, 3, L"c:\\a\\b.txt"}}},
      {"question mark is literal", MatchSense::kIs, L"file?.txt", true, {{0, 1, 2, L"file?.txt"}}},
      {"prefix", MatchSense::kIs, L"c:\\dir\\*", true, {{0, 0, 2, L"c:\\dir\\"}}},
      {"prefix negated", MatchSense::kIsNot, L"c:\\dir\\*", true, {{0, 0, 3, L"c:\\dir\\"}}},
      {"ends", MatchSense::kIs, L"*.txt", true, {{kEnd, 0, 2, L".txt"}}},
      {"ends negated", MatchSense::kIsNot, L"*.txt", true, {{kEnd, 0, 3, L".txt"}}},
      {"scan and ends", MatchSense::kIs, L"*mid*end", true,
       {{kScan, 0, 0, L"mid"}, {kEnd, 0, 2, L"end"}}},
      {"scan and ends negated", MatchSense::kIsNot, L"*mid*end", true,
       {{kScan, 0, 5, L"mid"}, {kEnd, 0, 3, L"end"}}},
      {"prefix scan ends", MatchSense::kIs, L"a*b*c", true,
       {{0, 0, 0, L"a"}, {kScan, 0, 0, L"b"}, {kEnd, 0, 2, L"c"}}},
      {"prefix scan ends negated", MatchSense::kIsNot, L"a*b*c", true,
       {{0, 0, 5, L"a"}, {kScan, 0, 5, L"b"}, {kEnd, 0, 3, L"c"}}},
      {"contains", MatchSense::kIs, L"*mid*", true, {{kScan, 0, 2, L"mid"}}},
      {"contains negated", MatchSense::kIsNot, L"*mid*", true, {{kScan, 0, 3, L"mid"}}},
      {"trailing star closes the last piece", MatchSense::kIsNot, L"a*b*", true,
       {{0, 0, 5, L"a"}, {kScan, 0, 3, L"b"}}},
      {"lone star matches anything", MatchSense::kIs, L"*", true, {}},
      {"lone star negated", MatchSense::kIsNot, L"*", false, {}},
      {"double star", MatchSense::kIs, L"a**b", false, {}},
      {"only double star", MatchSense::kIs, L"**", false, {}},
      {"empty", MatchSense::kIs, L"", false, {}},
  };
  for (const PatternCase& c : kCases) {
    SCOPED_TRACE(c.name);
    RuleProgram rule(PolicyAction::kAskBroker);
    ASSERT_EQ(rule.MatchString(c.sense, 3, c.pattern), c.accepted);
    ASSERT_EQ(rule.opcode_count(), c.opcodes.size());
    uint64_t stored_count;
    memcpy(&stored_count, rule.list().buffer, sizeof(stored_count));
    EXPECT_EQ(stored_count, c.opcodes.size());
    for (size_t i = 0; i < c.opcodes.size(); ++i) {
      SCOPED_TRACE(i);
      const PolicyOpcode& op = rule.opcode(i);
      EXPECT_EQ(op.id, static_cast<uint16_t>(OpcodeId::kStringMatch));
      EXPECT_EQ(op.one, 1);
      EXPECT_EQ(op.parameter, 3);
      EXPECT_EQ(op.options, c.opcodes[i].options);
      EXPECT_EQ(op.arguments[1], c.opcodes[i].text.size());
      EXPECT_EQ(op.arguments[2], c.opcodes[i].start);
      EXPECT_EQ(op.arguments[3], c.opcodes[i].exact_end);
      EXPECT_EQ(rule.OpcodeString(i), c.opcodes[i].text);
    }
  }
}

TEST(RuleProgramTest, NumberMatchesAndTheAction) {
  RuleProgram rule(PolicyAction::kReturnConst, 0x1122334455667788);
  ASSERT_TRUE(rule.MatchNumber(MatchSense::kIs, 2, 1, NumberMatch::kEquals));
  ASSERT_TRUE(rule.MatchNumber(MatchSense::kIsNot, 1, 0x5FEDFF56, NumberMatch::kAnd));
  ASSERT_TRUE(rule.AppendAction());
  ASSERT_EQ(rule.opcode_count(), 3u);
  const PolicyOpcode expected[] = {
      {0, 1, 2, 0, {1, 0, 0, 0}},
      {1, 1, 1, 1, {0x5FEDFF56, 0, 0, 0}},
      {3, 1, 0, 0, {8, 0x1122334455667788, 0, 0}},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(memcmp(&rule.opcode(i), &expected[i], sizeof(PolicyOpcode)), 0);
  }
  // A finished rule takes nothing more.
  EXPECT_TRUE(rule.done());
  EXPECT_FALSE(rule.MatchString(MatchSense::kIs, 0, L"abc"));
  EXPECT_FALSE(rule.MatchNumber(MatchSense::kIs, 0, 1, NumberMatch::kEquals));
  EXPECT_FALSE(rule.AppendAction());
  EXPECT_EQ(rule.opcode_count(), 3u);
}

TEST(RuleProgramTest, BufferLimits) {
  // 4096 bytes hold one opcode with a string of 2028 units (40 + 4056 bytes) exactly.
  {
    RuleProgram rule(PolicyAction::kAskBroker);
    EXPECT_FALSE(rule.MatchString(MatchSense::kIs, 0, std::wstring(2029, L'x')));
    EXPECT_EQ(rule.opcode_count(), 0u);
    ASSERT_TRUE(rule.MatchString(MatchSense::kIs, 0, std::wstring(2028, L'x')));
    EXPECT_FALSE(rule.AppendAction());  // no room left for the action
    EXPECT_FALSE(rule.done());
  }
  // A multi-piece pattern that does not fit leaves the rule as it was.
  {
    RuleProgram rule(PolicyAction::kAskBroker);
    ASSERT_TRUE(rule.MatchString(MatchSense::kIs, 0, std::wstring(1000, L'a')));
    EXPECT_FALSE(rule.MatchString(MatchSense::kIs, 0,
                                  std::wstring(500, L'b') + L"*" + std::wstring(500, L'c')));
    EXPECT_EQ(rule.opcode_count(), 1u);
    ASSERT_TRUE(rule.MatchString(MatchSense::kIs, 0, std::wstring(500, L'd')));
    ASSERT_TRUE(rule.AppendAction());
    EXPECT_EQ(rule.OpcodeString(1), std::wstring(500, L'd'));
  }
  // 102 opcodes of 40 bytes fill the area; the 103rd is refused.
  {
    RuleProgram rule(PolicyAction::kAskBroker);
    for (int i = 0; i < 102; ++i) {
      ASSERT_TRUE(rule.MatchNumber(MatchSense::kIs, 0, i, NumberMatch::kEquals)) << i;
    }
    EXPECT_FALSE(rule.MatchNumber(MatchSense::kIs, 0, 0, NumberMatch::kEquals));
    EXPECT_FALSE(rule.AppendAction());
  }
}

}  // namespace
}  // namespace sandbox
