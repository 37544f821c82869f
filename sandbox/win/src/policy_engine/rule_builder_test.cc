// The compiled-rules buffer is a format shared with targets: checked byte for byte.
#include "sandbox/win/src/policy_engine/rule_builder.h"

#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace sandbox {
namespace {

void Put(std::vector<uint8_t>& bytes, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Writes an opcode the way the format describes it, field by field.
void PutOpcode(std::vector<uint8_t>& bytes, size_t at, uint16_t id, uint8_t parameter,
               uint32_t options, uint64_t a0, uint64_t a1, uint64_t a2, uint64_t a3) {
  Put(bytes, at, id, 2);
  Put(bytes, at + 2, 1, 1);
  Put(bytes, at + 3, parameter, 1);
  Put(bytes, at + 4, options, 4);
  Put(bytes, at + 8, a0, 8);
  Put(bytes, at + 16, a1, 8);
  Put(bytes, at + 24, a2, 8);
  Put(bytes, at + 32, a3, 8);
}

void PutString(std::vector<uint8_t>& bytes, size_t at, const std::wstring& text) {
  for (size_t i = 0; i < text.size(); ++i) Put(bytes, at + 2 * i, text[i], 2);
}

// Two tags: a number rule with returnConst on tag 1, and on tag 4 a negated two-piece
// pattern (an OR chain of a prefix and an end match) before a number rule.
void AddSmallRuleSet(RuleBuilder& builder) {
  RuleProgram number(PolicyAction::kReturnConst, 0x77);
  ASSERT_TRUE(number.MatchNumber(MatchSense::kIs, 1, 0x2A, NumberMatch::kEquals));
  ASSERT_TRUE(builder.AddRule(1, std::move(number)));
  RuleProgram chain(PolicyAction::kAskBroker);
  ASSERT_TRUE(chain.MatchString(MatchSense::kIsNot, 0, L"ab*cd"));
  ASSERT_TRUE(builder.AddRule(4, std::move(chain)));
  RuleProgram second(PolicyAction::kFakeSuccess);
  ASSERT_TRUE(second.MatchNumber(MatchSense::kIsNot, 2, 0x10, NumberMatch::kAnd));
  ASSERT_TRUE(second.MatchString(MatchSense::kIs, 0, L"xyz"));
  ASSERT_TRUE(builder.AddRule(4, std::move(second)));
}

TEST(RuleBuilderTest, CompiledBufferByteForByte) {
  CompiledRulesBuffer rules;
  RuleBuilder builder(&rules);
  AddSmallRuleSet(builder);
  ASSERT_TRUE(builder.Compile());
  const uint64_t base = reinterpret_cast<uintptr_t>(rules.data());

  std::vector<uint8_t> expected(kCompiledRulesSize, 0);
  // Entry table: tags 1 and 4; the data size.
  Put(expected, 1 * 8, base + 128, 8);
  Put(expected, 4 * 8, base + 224, 8);
  Put(expected, 120, 24400, 8);
  // Tag 1 at 128: 2 opcodes (88 bytes) in a 96-byte step.
  Put(expected, 128, 2, 8);
  PutOpcode(expected, 136, 0, 1, 0, 0x2A, 0, 0, 0);
  PutOpcode(expected, 176, 3, 0, 0, 8, 0x77, 0, 0);
  // Tag 4 at 224: prefix "ab" (negate + OR), end "cd" (negate + clear), askBroker,
  // then !(p[2] & 10), exact "xyz", fakeSuccess.
  // Strings downwards from 128 + 24400 = 24528 in the order met: "ab", "cd", "xyz".
  Put(expected, 224, 6, 8);
  PutOpcode(expected, 232, 2, 0, 5, 24524 - 232, 2, 0, 0);
  PutOpcode(expected, 272, 2, 0, 3, 24520 - 272, 2, 0xFFFFF, 0);
  PutOpcode(expected, 312, 3, 0, 0, 3, 0, 0, 0);
  PutOpcode(expected, 352, 1, 2, 1, 0x10, 0, 0, 0);
  PutOpcode(expected, 392, 2, 0, 2, 24514 - 392, 3, 0, 1);
  PutOpcode(expected, 432, 3, 0, 0, 6, 0, 0, 0);
  PutString(expected, 24524, L"ab");
  PutString(expected, 24520, L"cd");
  PutString(expected, 24514, L"xyz");
  for (size_t i = 0; i < kCompiledRulesSize; ++i) {
    ASSERT_EQ(rules.data()[i], expected[i]) << "first difference at byte " << i;
  }
  EXPECT_EQ(CompiledListStep(2), 96u);
  EXPECT_EQ(CompiledListStep(6), 288u);

  // The target's copy holds offsets instead of addresses, and nothing else changes.
  std::vector<uint8_t> copy(kCompiledRulesSize);
  ASSERT_TRUE(MakeTargetCopyOfCompiledRules(rules.data(), copy.data(), copy.size()));
  Put(expected, 1 * 8, 128, 8);
  Put(expected, 4 * 8, 224, 8);
  EXPECT_EQ(copy, expected);
}

TEST(RuleBuilderTest, ListSteps) {
  const struct {
    uint64_t count;
    uint64_t step;
  } kCases[] = {{0, 48}, {1, 48}, {2, 96}, {3, 144}, {6, 288}, {7, 288}, {13, 528}, {14, 576}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(CompiledListStep(c.count), c.step);
    EXPECT_GE(c.step, 8 + 40 * c.count);  // the count and the opcodes always fit
  }
}

TEST(RuleBuilderTest, CompileFailures) {
  struct Case {
    const char* name;
    void (*add)(RuleBuilder&);
    bool compiles;
  };
  const Case kCases[] = {
      {"tag 14 is the last one",
       [](RuleBuilder& b) { ASSERT_TRUE(b.AddRule(14, RuleProgram(PolicyAction::kDeny))); }, true},
      {"tag 15 is out of range",
       [](RuleBuilder& b) {
         ASSERT_TRUE(b.AddRule(3, RuleProgram(PolicyAction::kDeny)));
         ASSERT_TRUE(b.AddRule(15, RuleProgram(PolicyAction::kDeny)));
       },
       false},
      {"strings fill the data size exactly",
       [](RuleBuilder& b) {
         // 6 rules of 1992 units: 8 + 6 * 80 + 6 * 3984 = 24,392 bytes of 24,400.
         for (int i = 0; i < 6; ++i) {
           RuleProgram r(PolicyAction::kAskBroker);
           ASSERT_TRUE(r.MatchString(MatchSense::kIs, 0, std::wstring(1992, L'a' + i)));
           ASSERT_TRUE(b.AddRule(3, std::move(r)));
         }
       },
       true},
      {"strings exceed the data size",
       [](RuleBuilder& b) {
         // One unit more each: 24,404 bytes.
         for (int i = 0; i < 6; ++i) {
           RuleProgram r(PolicyAction::kAskBroker);
           ASSERT_TRUE(r.MatchString(MatchSense::kIs, 0, std::wstring(1993, L'a' + i)));
           ASSERT_TRUE(b.AddRule(3, std::move(r)));
         }
       },
       false},
      {"opcodes exceed the data size",
       [](RuleBuilder& b) {
         // 610 opcodes of 40 bytes do not fit into 24,400 bytes with their counts.
         for (uint32_t tag = 0; tag < 6; ++tag) {
           RuleProgram r(PolicyAction::kAskBroker);
           for (int i = 0; i < 101; ++i)
             ASSERT_TRUE(r.MatchNumber(MatchSense::kIs, 0, i, NumberMatch::kEquals));
           ASSERT_TRUE(b.AddRule(tag, std::move(r)));
         }
       },
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CompiledRulesBuffer rules;
    RuleBuilder builder(&rules);
    c.add(builder);
    EXPECT_EQ(builder.Compile(), c.compiles);
    CompiledRulesHeader header;
    memcpy(&header, rules.data(), sizeof(header));
    EXPECT_EQ(header.data_size, kCompiledRulesDataSize);  // never changed
    if (!c.compiles) {
      for (uint64_t entry : header.entries) EXPECT_EQ(entry, 0u);
    }
  }
}

TEST(RuleBuilderTest, TargetCopyRefusesBadInput) {
  CompiledRulesBuffer rules;
  RuleBuilder builder(&rules);
  AddSmallRuleSet(builder);
  ASSERT_TRUE(builder.Compile());
  std::vector<uint8_t> copy(kCompiledRulesSize, 0xEE);
  EXPECT_FALSE(MakeTargetCopyOfCompiledRules(rules.data(), copy.data(), copy.size() - 1));
  // An entry that does not point into the buffer.
  const uint64_t outside = reinterpret_cast<uintptr_t>(rules.data()) + kCompiledRulesSize;
  memcpy(rules.data() + 2 * 8, &outside, 8);
  EXPECT_FALSE(MakeTargetCopyOfCompiledRules(rules.data(), copy.data(), copy.size()));
  EXPECT_EQ(copy, std::vector<uint8_t>(kCompiledRulesSize, 0xEE));
}

}  // namespace
}  // namespace sandbox
