// The text of each opcode form in the policy diagnostics.
#include "sandbox/win/src/policy_engine/rule_rendering.h"

#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sandbox/win/src/policy_engine/rule_program.h"

namespace sandbox {
namespace {

// Two tables of rules go through RenderRules, and each row compares the whole vector of strings,
// so a missing or extra rule fails as well as wrong text. The first table builds its rules with
// RuleProgram: the row's callback appends the conditions, AppendAction closes the rule, and list()
// hands the result to the renderer. The second lays opcodes out in a raw buffer, which reaches
// forms such as unknown ids and constants for returnConst. Rows are independent, and each is named
// in the failure trace.
struct RuleCase {
  const char* name;
  bool (*build)(RuleProgram&);
  PolicyAction action;
  std::vector<std::string> expected;
};

TEST(RuleRenderingTest, OpcodeForms) {
  // The place of the stars decides the string conditions: text without a star gives exact, text
  // before the first star prefix, text between stars scan, and text after the last star ends. A
  // negated pattern joins its pieces with OR, because one failing piece is enough for "a*b*c" not
  // to match.
  const RuleCase kCases[] = {
      {"equals", [](RuleProgram& r) { return r.MatchNumber(MatchSense::kIs, 2, 1, NumberMatch::kEquals); },
       PolicyAction::kAskBroker, {"p[2] == 1 -> askBroker"}},
      {"and, negated, hex",
       [](RuleProgram& r) { return r.MatchNumber(MatchSense::kIsNot, 1, 0x5FEDFF56, NumberMatch::kAnd); },
       PolicyAction::kDeny, {"!(p[1] & 5fedff56) -> deny"}},
      {"exact", [](RuleProgram& r) { return r.MatchString(MatchSense::kIs, 0, L"a\\b.txt"); },
       PolicyAction::kAlarm, {"exact(p[0], 'a\\b.txt') -> alarm"}},
      {"prefix, non-ASCII as UTF-8",
       [](RuleProgram& r) { return r.MatchString(MatchSense::kIs, 0, L"c:\\caf\u00e9\\*"); },
       PolicyAction::kFakeSuccess, {"prefix(p[0], 'c:\\caf\xc3\xa9\\') -> fakeSuccess"}},
      {"scan and ends",
       [](RuleProgram& r) { return r.MatchString(MatchSense::kIs, 3, L"*mid*.end"); },
       PolicyAction::kFakeAccessDenied, {"scan(p[3], 'mid') && ends(p[3], '.end') -> fakeDenied"}},
      {"negated chain",
       [](RuleProgram& r) { return r.MatchString(MatchSense::kIsNot, 0, L"a*b*c"); },
       PolicyAction::kAskBroker,
       {"!(prefix(p[0], 'a')) || !(scan(p[0], 'b')) || !(ends(p[0], 'c')) -> askBroker"}},
      {"and of number and string",
       [](RuleProgram& r) {
         // The number is appended first, so p[2] leads the text although it has the higher index:
         // order follows the calls, not the parameters.
         return r.MatchNumber(MatchSense::kIs, 2, 0xABC, NumberMatch::kEquals) &&
                r.MatchString(MatchSense::kIsNot, 0, L"*.x");
       },
       PolicyAction::kAskBroker, {"p[2] == abc && !(ends(p[0], '.x')) -> askBroker"}},
      {"unconditional", [](RuleProgram&) { return true; }, PolicyAction::kFakeSuccess,
       {" -> fakeSuccess"}},
      {"condition results as actions", [](RuleProgram&) { return true; }, PolicyAction::kTrue,
       {" -> true"}},
      {"false", [](RuleProgram&) { return true; }, PolicyAction::kFalse, {" -> false"}},
      {"error", [](RuleProgram&) { return true; }, PolicyAction::kError, {" -> error"}},
  };
  for (const RuleCase& c : kCases) {
    SCOPED_TRACE(c.name);
    RuleProgram rule(c.action);
    ASSERT_TRUE(c.build(rule));
    // The action has to be appended before list() is read, since it supplies the " -> " part and
    // ends the rule.
    ASSERT_TRUE(rule.AppendAction());
    EXPECT_EQ(RenderRules(rule.list()), c.expected);
  }
}

TEST(RuleRenderingTest, HandWrittenLists) {
  // Lists that rule building never makes: written opcode by opcode.
  struct Case {
    const char* name;
    std::vector<PolicyOpcode> ops;
    std::vector<std::string> expected;
  };
  // A list is split at its actions: the five opcodes of "two rules" give two strings. An unknown
  // opcode id still counts as a condition, so " && " follows it.
  const Case kCases[] = {
      {"returnConst with its constant",
       {MakeActionOpcode(PolicyAction::kReturnConst, 0x2A)},
       {" -> returnConst 000000000000002A"}},
      {"two rules",
       {MakeNumberOpcode(OpcodeId::kNumberEquals, 0, 1, 0),
        MakeActionOpcode(PolicyAction::kDeny, 0),
        MakeNumberOpcode(OpcodeId::kNumberAnd, 1, 0xFF, kPolicyOrWithNext),
        MakeNumberOpcode(OpcodeId::kNumberEquals, 2, 3, 0),
        MakeActionOpcode(PolicyAction::kAlarm, 0)},
       {"p[0] == 1 -> deny", "p[1] & ff || p[2] == 3 -> alarm"}},
      {"unknown opcode id",
       {PolicyOpcode{9, 1, 0, 0, {0, 0, 0, 0}}, MakeNumberOpcode(OpcodeId::kNumberEquals, 0, 1, 0),
        MakeActionOpcode(PolicyAction::kDeny, 0)},
       {"Unknown && p[0] == 1 -> deny"}},
      {"unknown match kind",
       {MakeStringOpcode(0, 2 * kOpcodeSize, 1, 7, 0, 0), MakeActionOpcode(PolicyAction::kDeny, 0)},
       {"unknown(p[0], 'z') -> deny"}},
      {"string outside the buffer",
       {MakeStringOpcode(0, 100000, 1, 0, 1, 0), MakeActionOpcode(PolicyAction::kDeny, 0)},
       {"Unknown -> deny"}},
      {"action value out of range",
       {PolicyOpcode{3, 1, 0, 0, {12, 0, 0, 0}}},
       {" -> Unknown"}},
      {"conditions without an action",
       {MakeNumberOpcode(OpcodeId::kNumberEquals, 0, 1, 0)},
       {"p[0] == 1"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Count, opcodes, then "z" for the string opcode that refers past the opcodes.
    std::vector<uint64_t> storage(1 + 5 * c.ops.size() + 1, 0);
    // Backing the bytes with uint64_t keeps the count and the opcodes 8-byte aligned. Five words
    // are reserved per opcode, so two opcodes take 1 + 10 + 1 = 12 words, or 96 bytes.
    uint8_t* bytes = reinterpret_cast<uint8_t*>(storage.data());
    const uint64_t count = c.ops.size();
    memcpy(bytes, &count, 8);
    memcpy(bytes + 8, c.ops.data(), c.ops.size() * kOpcodeSize);
    const wchar_t z = L'z';
    // The string offset 2 * kOpcodeSize in the table leads here: it does not include the 8 bytes
    // of the count.
    memcpy(bytes + 8 + c.ops.size() * kOpcodeSize, &z, 2);
    EXPECT_EQ(RenderRules(OpcodeList{bytes, storage.size() * 8, 0}), c.expected);
  }
}

}  // namespace
}  // namespace sandbox
