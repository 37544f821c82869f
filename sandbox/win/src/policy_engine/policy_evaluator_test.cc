// Evaluation of compiled rules: one table of requests against a rule set that uses
// every opcode form, the single-opcode results, and the target's entry.
#include "sandbox/win/src/policy_engine/policy_evaluator.h"

#include <string.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sandbox/win/src/policy_engine/case_insensitive_compare.h"
#include "sandbox/win/src/policy_engine/rule_builder.h"

namespace sandbox {
namespace {

// Rules per tag (parameters: p0 a wide string, p1 and p2 numbers):
//   1: !(ends(p0, ".txt"))                                -> askBroker
//   2: p1 == 5 -> fakeSuccess;  p1 & 0x10 -> alarm
//   3: p1 == 7                                            -> returnConst 0x1234
//   4: exact(p0, "c:\a\file?.txt") -> fakeDenied;  prefix(p0, "\??\C:\Data\") -> askBroker
//   5: scan(p0, "mid") && ends(p0, "end")                 -> askBroker
//   6: !(a*b*c): !(prefix a) || !(scan b) || !(ends c)    -> alarm
//   7: p1 == 1 && prefix(p0, "x")                         -> askBroker
//   8: p0 == 1 (p0 is a string: an error, ignored)        -> fakeSuccess
//   9: p5 == 1 (no such parameter: an error, ignored)     -> fakeDenied
// Tag 10 has no rules.
class PolicyEvaluatorTest : public testing::Test {
 protected:
  // Every rule is added first and Compile() runs last, since the tests read the finished tables
  // straight out of rules_. gtest builds a new fixture for each test, so a test may edit rules_
  // without affecting another.
  void SetUp() override {
    RuleBuilder builder(&rules_);
    // A failed ASSERT inside the lambda returns from the lambda only, so SetUp carries on with the
    // next rule and the failure is reported by gtest.
    auto add = [&](uint32_t tag, RuleProgram rule) { ASSERT_TRUE(builder.AddRule(tag, std::move(rule))); };
    {
      RuleProgram r(PolicyAction::kAskBroker);
      ASSERT_TRUE(r.MatchString(MatchSense::kIsNot, 0, L"*.txt"));
      add(1, std::move(r));
    }
    {
      // Two rules under one tag are tried in the order they were added. With p1 = 0x30 the first
      // fails (0x30 is not 5) and the second matches, since 0x30 & 0x10 is nonzero. With p1 = 4
      // both fail, which gives deny. Each rule compiles to a condition and an action, so this
      // tag's list holds four opcodes, a count that a later test relies on.
      RuleProgram a(PolicyAction::kFakeSuccess);
      ASSERT_TRUE(a.MatchNumber(MatchSense::kIs, 1, 5, NumberMatch::kEquals));
      add(2, std::move(a));
      RuleProgram b(PolicyAction::kAlarm);
      ASSERT_TRUE(b.MatchNumber(MatchSense::kIs, 1, 0x10, NumberMatch::kAnd));
      add(2, std::move(b));
    }
    {
      RuleProgram r(PolicyAction::kReturnConst, 0x1234);
      ASSERT_TRUE(r.MatchNumber(MatchSense::kIs, 1, 7, NumberMatch::kEquals));
      add(3, std::move(r));
    }
    {
      RuleProgram a(PolicyAction::kFakeAccessDenied);
      ASSERT_TRUE(a.MatchString(MatchSense::kIs, 0, L"c:\\a\\file?.txt"));
      add(4, std::move(a));
      RuleProgram b(PolicyAction::kAskBroker);
      // The question marks here are plain characters too. Only the trailing star has a meaning: it
      // leaves the end of the name open, so the text before it, including the last backslash, has
      // to be present in full.
      ASSERT_TRUE(b.MatchString(MatchSense::kIs, 0, L"\\??\\C:\\Data\\*"));
      add(4, std::move(b));
    }
    {
      RuleProgram r(PolicyAction::kAskBroker);
      // The two pieces share one string position. In "xmidnd" the scan finds "mid" at 1 and moves
      // the position to 4; the remaining "nd" is too short for "end", so the rule fails. In
      // "midend" the pieces touch without overlapping, and the rule matches.
      ASSERT_TRUE(r.MatchString(MatchSense::kIs, 0, L"*mid*end"));
      add(5, std::move(r));
    }
    {
      RuleProgram r(PolicyAction::kAlarm);
      // Negating a chain turns its AND into an OR of negated pieces, so a single differing piece
      // is enough for the alarm. "a12c" passes the prefix and the end but has no "b", which makes
      // the middle condition true.
      ASSERT_TRUE(r.MatchString(MatchSense::kIsNot, 0, L"a*b*c"));
      add(6, std::move(r));
    }
    {
      RuleProgram r(PolicyAction::kAskBroker);
      // Conditions of one rule are joined by AND unless an option says otherwise, so a failure of
      // either one skips the action.
      ASSERT_TRUE(r.MatchNumber(MatchSense::kIs, 1, 1, NumberMatch::kEquals));
      ASSERT_TRUE(r.MatchString(MatchSense::kIs, 0, L"x*"));
      add(7, std::move(r));
    }
    {
      RuleProgram r(PolicyAction::kFakeSuccess);
      // The builder accepts a number condition on p0 because a rule carries no parameter types.
      // The mismatch shows only when a request supplies a string there.
      ASSERT_TRUE(r.MatchNumber(MatchSense::kIs, 0, 1, NumberMatch::kEquals));
      add(8, std::move(r));
    }
    {
      RuleProgram r(PolicyAction::kFakeAccessDenied);
      // Index 5 is likewise accepted here; the requests below pass three parameters, so it is out
      // of range only at evaluation.
      ASSERT_TRUE(r.MatchNumber(MatchSense::kIs, 5, 1, NumberMatch::kEquals));
      add(9, std::move(r));
    }
    ASSERT_TRUE(builder.Compile());
  }

  // Finds a tag's opcode list through the table at the start of the buffer, which has one 8-byte
  // entry per tag: tag 4's entry is at byte 32. In this buffer an entry is an absolute address, so
  // the base is subtracted to get the offset that OpcodeList wants. Call it only for tags that
  // have rules, because a zero entry would wrap in the subtraction.
  OpcodeList ListOf(uint32_t tag) const {
    uint64_t address;
    memcpy(&address, rules_.data() + tag * 8, 8);
    return OpcodeList{rules_.data(), kCompiledRulesSize,
                      address - reinterpret_cast<uintptr_t>(rules_.data())};
  }

  // The entries are addresses inside this same buffer, so a plain byte copy elsewhere would still
  // point back here. The target's copy is therefore made by MakeTargetCopyOfCompiledRules.
  CompiledRulesBuffer rules_;
};

// One row of the table. An expected kDeny stands for "no rule matched", as no rule in the set has
// deny as its own action.
struct Request {
  const char* name;
  uint32_t tag;
  std::wstring p0;
  uint32_t p1;
  PolicyAction expected;
};

TEST_F(PolicyEvaluatorTest, RequestTable) {
  const StringComparer compare = PortableStringComparer();
  const Request kRequests[] = {
      // A negated star-suffix matches every name that does not end in the suffix.
      {"not .txt: .doc", 1, L"c:\\x\\a.doc", 0, PolicyAction::kAskBroker},
      {"not .txt: .txt", 1, L"c:\\x\\a.txt", 0, PolicyAction::kDeny},
      {"not .txt: .TXT", 1, L"c:\\x\\a.TXT", 0, PolicyAction::kDeny},
      {"not .txt: exactly .txt", 1, L".txt", 0, PolicyAction::kDeny},
      {"not .txt: shorter than the suffix", 1, L"txt", 0, PolicyAction::kAskBroker},
      {"not .txt: .txt inside", 1, L"a.txt.doc", 0, PolicyAction::kAskBroker},
      // Every rule of the tag fails: deny.
      {"all rules fail", 2, L"", 4, PolicyAction::kDeny},
      {"first rule", 2, L"", 5, PolicyAction::kFakeSuccess},
      {"second rule", 2, L"", 0x30, PolicyAction::kAlarm},
      {"returnConst", 3, L"", 7, PolicyAction::kReturnConst},
      // Exact matches take "?" literally; all matches ignore case.
      {"exact, question mark", 4, L"c:\\a\\file?.txt", 0, PolicyAction::kFakeAccessDenied},
      {"exact, other case", 4, L"C:\\A\\FILE?.TXT", 0, PolicyAction::kFakeAccessDenied},
      {"exact, no wildcard", 4, L"c:\\a\\file1.txt", 0, PolicyAction::kDeny},
      {"exact, longer parameter", 4, L"c:\\a\\file?.txt2", 0, PolicyAction::kDeny},
      {"prefix, other case", 4, L"\\??\\c:\\DATA\\f.bin", 0, PolicyAction::kAskBroker},
      {"prefix, the directory itself", 4, L"\\??\\c:\\data", 0, PolicyAction::kDeny},
      {"prefix, parameter shorter than the match string", 4, L"\\??\\", 0, PolicyAction::kDeny},
      {"scan and end", 5, L"1mid2end", 0, PolicyAction::kAskBroker},
      {"scan and end, overlapping", 5, L"midend", 0, PolicyAction::kAskBroker},
      {"scan and end, end inside mid", 5, L"xmiend", 0, PolicyAction::kDeny},
      {"scan and end, end before mid", 5, L"endmid", 0, PolicyAction::kDeny},
      {"scan and end, mid used up", 5, L"xmidnd", 0, PolicyAction::kDeny},
      {"negated chain: all pieces match", 6, L"a1b2c", 0, PolicyAction::kDeny},
      {"negated chain: prefix differs", 6, L"z1b2c", 0, PolicyAction::kAlarm},
      {"negated chain: middle missing", 6, L"a12c", 0, PolicyAction::kAlarm},
      {"negated chain: end differs", 6, L"a1b2z", 0, PolicyAction::kAlarm},
      {"negated chain: empty name", 6, L"", 0, PolicyAction::kAlarm},
      {"number and string", 7, L"xyz", 1, PolicyAction::kAskBroker},
      {"number and string, number fails", 7, L"xyz", 2, PolicyAction::kDeny},
      {"number and string, string fails", 7, L"yz", 1, PolicyAction::kDeny},
      // A condition that is an error counts neither way: the rule's action follows.
      {"type mismatch is ignored", 8, L"abc", 0, PolicyAction::kFakeSuccess},
      {"missing parameter is ignored", 9, L"abc", 0, PolicyAction::kFakeAccessDenied},
      {"tag without rules", 10, L"abc", 0, PolicyAction::kDeny},
      {"tag 14 without rules", 14, L"abc", 0, PolicyAction::kDeny},
      {"tag beyond the table", 15, L"abc", 0, PolicyAction::kDeny},
  };
  for (const Request& r : kRequests) {
    SCOPED_TRACE(r.name);
    // No rule tests p2. It is passed to give the set its third parameter, and it needs a variable
    // because number parameters are built from an address.
    const uint32_t p2 = 0;
    const PolicyParameter params[] = {WideStringParameter(r.p0.data(), r.p0.size()),
                                      UInt32Parameter(&r.p1), UInt32Parameter(&p2)};
    EXPECT_EQ(EvaluateTag(rules_.data(), r.tag, ParameterSet{params, 3}, compare), r.expected);
  }
  // A null rule buffer must deny. The array has one element only because C++ has no empty arrays;
  // the count of 0 passed with it makes the set empty.
  const PolicyParameter none[] = {UInt32Parameter(nullptr)};
  EXPECT_EQ(EvaluateTag(nullptr, 1, ParameterSet{none, 0}, compare), PolicyAction::kDeny);
}

// Calls Evaluate directly, since EvaluateTag yields just the action and the constant is visible
// only in the full result.
TEST_F(PolicyEvaluatorTest, ReturnConstCarriesItsConstant) {
  const uint32_t seven = 7;
  const PolicyParameter params[] = {WideStringParameter(L"", 0), UInt32Parameter(&seven)};
  const EvaluationResult result = Evaluate(ListOf(3), ParameterSet{params, 2}, PortableStringComparer());
  EXPECT_EQ(result.status, EvaluationStatus::kMatch);
  EXPECT_EQ(result.action, PolicyAction::kReturnConst);
  EXPECT_EQ(result.constant, 0x1234u);
}

// A list must end in an action. If its last condition is true, the walk runs off the end with
// nothing to yield, which is an error; if that condition is false, the rule is simply skipped and
// the result is an ordinary no-match.
TEST_F(PolicyEvaluatorTest, ListEndingWithATrueConditionIsAnError) {
  // This rule is never handed to a builder. Its list() is evaluated as it stands, with the
  // condition as the last opcode.
  RuleProgram unfinished(PolicyAction::kAskBroker);
  ASSERT_TRUE(unfinished.MatchNumber(MatchSense::kIs, 0, 3, NumberMatch::kEquals));
  const uint32_t three = 3;
  const uint32_t four = 4;
  const PolicyParameter hit[] = {UInt32Parameter(&three)};
  const PolicyParameter miss[] = {UInt32Parameter(&four)};
  const StringComparer compare = PortableStringComparer();
  EXPECT_EQ(Evaluate(unfinished.list(), ParameterSet{hit, 1}, compare).status,
            EvaluationStatus::kError);
  EXPECT_EQ(Evaluate(unfinished.list(), ParameterSet{miss, 1}, compare).status,
            EvaluationStatus::kNoMatch);

  // The same in compiled rules: drop tag 2's last action; the broker denies.
  OpcodeList list = ListOf(2);
  // A list starts with its opcode count in 8 bytes, and the opcodes follow directly.
  uint64_t count;
  memcpy(&count, list.buffer + list.offset, 8);
  ASSERT_EQ(count, 4u);
  --count;
  // Lowering the count from 4 to 3 hides the last action while its bytes stay in place. The list
  // variable points into rules_, so it sees the new count without being fetched again.
  memcpy(rules_.data() + list.offset, &count, 8);
  // 0x10 fails the first rule (it is not 5) and satisfies the second, so the walk passes its last
  // condition and finds no action. Evaluate reports the error, while EvaluateTag turns it into
  // deny.
  const uint32_t p1 = 0x10;
  const PolicyParameter params[] = {WideStringParameter(L"", 0), UInt32Parameter(&p1)};
  EXPECT_EQ(Evaluate(list, ParameterSet{params, 2}, compare).status, EvaluationStatus::kError);
  EXPECT_EQ(EvaluateTag(rules_.data(), 2, ParameterSet{params, 2}, compare), PolicyAction::kDeny);
}

// The target's entry over its copy of the rules (entries hold offsets).
TEST_F(PolicyEvaluatorTest, AskBrokerFromRulesTable) {
  CompiledRulesBuffer copy;
  ASSERT_TRUE(MakeTargetCopyOfCompiledRules(rules_.data(), copy.data(), copy.size()));
  // The offset is taken from the original buffer, where the list has the same distance from the
  // start as in the copy. The cases use it to place entries and size limits exactly at or below
  // the list.
  const uint64_t tag4 = ListOf(4).offset;
  struct Case {
    const char* name;
    uint32_t tag;
    // The offset comes in as an argument because a lambda converts to a plain function pointer
    // only if it captures nothing.
    void (*mutate)(uint8_t* copy, uint64_t tag4);
    // The size told to the evaluator, not the real one: the buffer behind it keeps its full size
    // in every case. The header takes 128 bytes, 15 entries (tags 0 to 14) and then the data size
    // at byte 120, so 127 is one byte short. A tag of 15 would index that size field as if it were
    // an entry.
    uint64_t copied_size;
    bool missing;
    bool expected;
  };
  auto none = [](uint8_t*, uint64_t) {};
  const Case kCases[] = {
      {"matching rule", 4, none, kCompiledRulesSize, false, true},
      {"rule with another action", 2, none, kCompiledRulesSize, false, false},
      {"missing copy", 4, none, kCompiledRulesSize, true, false},
      {"copy shorter than its header", 4, none, 127, false, false},
      {"tag 0", 0, [](uint8_t* c, uint64_t t) { memcpy(c, &t, 8); }, kCompiledRulesSize, false,
       false},
      {"tag 15", 15, none, kCompiledRulesSize, false, false},
      {"tag without an entry", 10, none, kCompiledRulesSize, false, false},
      {"offset at the data size", 4,
       [](uint8_t* c, uint64_t t) {
         // The limit is inclusive: a list offset equal to the data size is still accepted, and the
         // next case, with a size 8 bytes lower, is refused.
         const uint64_t size = t;
         memcpy(c + 120, &size, 8);
       },
       kCompiledRulesSize, false, true},
      {"offset beyond the data size", 4,
       [](uint8_t* c, uint64_t t) {
         const uint64_t size = t - 8;
         memcpy(c + 120, &size, 8);
       },
       kCompiledRulesSize, false, false},
      {"data size beyond the copied size", 4, none, kCompiledRulesDataSize - 1, false, false},
      // The strings lie past a copied size of 24,400: the string condition is an error,
      // which a list walk passes over, so the rule asks the broker (which decides).
      {"copied size cuts off the strings", 4, none, kCompiledRulesDataSize, false, true},
  };
  // Matches tag 4's second rule, whose prefix is written with capitals, and fails the exact match
  // of the first. The unmodified copy therefore answers true, and a false in another tag 4 case
  // comes from what that case changes.
  const std::wstring name = L"\\??\\c:\\data\\x";
  const uint32_t zero = 0;
  const PolicyParameter params[] = {WideStringParameter(name.data(), name.size()),
                                    UInt32Parameter(&zero)};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy, so one mutation cannot leak into the next case.
    CompiledRulesBuffer mutated;
    memcpy(mutated.data(), copy.data(), kCompiledRulesSize);
    c.mutate(mutated.data(), tag4);
    EXPECT_EQ(AskBrokerFromRules(c.missing ? nullptr : mutated.data(), c.copied_size, c.tag,
                                 ParameterSet{params, 2}, PortableStringComparer()),
              c.expected);
  }
}

// An OR option joins a condition with the next one only: "a || b && c" is
// a || (b && c), as the rendering reads.
TEST(PolicyListEvaluationTest, OrBindsTheNextConditionOnly) {
  // Builds a list by hand: the 8-byte count, then four 40-byte opcodes. The alignment is needed
  // because opcodes are read in place as 8-byte words.
  alignas(8) uint8_t buffer[8 + 4 * kOpcodeSize];
  const uint64_t count = 4;
  const PolicyOpcode ops[] = {
      MakeNumberOpcode(OpcodeId::kNumberEquals, 0, 1, kPolicyOrWithNext),
      MakeNumberOpcode(OpcodeId::kNumberEquals, 1, 1, 0),
      MakeNumberOpcode(OpcodeId::kNumberEquals, 2, 1, 0),
      MakeActionOpcode(PolicyAction::kAlarm, 0),
  };
  memcpy(buffer, &count, 8);
  memcpy(buffer + 8, ops, sizeof(ops));
  // Runs through all eight values of the three inputs. The cases that tell the two readings apart
  // are bits = 1 and bits = 3, where a is true and c is false: a || (b && c) matches, while (a ||
  // b) && c would not.
  for (uint32_t bits = 0; bits < 8; ++bits) {
    SCOPED_TRACE(bits);
    const uint32_t a = bits & 1, b = (bits >> 1) & 1, c = (bits >> 2) & 1;
    const PolicyParameter params[] = {UInt32Parameter(&a), UInt32Parameter(&b),
                                      UInt32Parameter(&c)};
    const bool expected = a || (b && c);
    EXPECT_EQ(Evaluate(OpcodeList{buffer, sizeof(buffer), 0}, ParameterSet{params, 3},
                       PortableStringComparer())
                  .status,
              expected ? EvaluationStatus::kMatch : EvaluationStatus::kNoMatch);
  }
}

// Single opcodes, including the conditions a list walk ignores.
TEST(PolicyOpcodeEvaluationTest, Results) {
  // A row checks the position as well as the result. A string condition that holds moves the
  // position just past its match; one that fails or is an error leaves it alone. With start 2 from
  // position 1, "de" is compared at 3 and the position becomes 5. The option to clear the context
  // acts after the match, so that row ends at 0 and not at 2.
  struct Case {
    const char* name;
    PolicyOpcode op;
    std::wstring string;  // stored right after the opcode
    // When false, a null context is passed and the local one must stay untouched.
    bool with_context;
    uint64_t position;     // context position before
    PolicyAction expected;
    uint64_t position_after;
  };
  const uint64_t kAfter = kOpcodeSize;  // distance to a string stored after the opcode
  // The rows with raw braces write opcode fields directly, because MakeActionOpcode has no options
  // argument and always sets a valid id. Value 9 is one past kLastPolicyAction, and id 4 is one
  // past kAction.
  const Case kCases[] = {
      {"equals", MakeNumberOpcode(OpcodeId::kNumberEquals, 1, 6, 0), L"", true, 0,
       PolicyAction::kTrue, 0},
      {"equals, other", MakeNumberOpcode(OpcodeId::kNumberEquals, 1, 7, 0), L"", true, 0,
       PolicyAction::kFalse, 0},
      {"and", MakeNumberOpcode(OpcodeId::kNumberAnd, 1, 2, 0), L"", true, 0,
       PolicyAction::kTrue, 0},
      {"and, negated", MakeNumberOpcode(OpcodeId::kNumberAnd, 1, 1, kPolicyNegate), L"", true, 0,
       PolicyAction::kTrue, 0},
      {"number on a string parameter", MakeNumberOpcode(OpcodeId::kNumberEquals, 0, 6, 0), L"",
       true, 0, PolicyAction::kError, 0},
      {"string on a number parameter", MakeStringOpcode(1, kAfter, 1, 0, 1, 0), L"a", true, 0,
       PolicyAction::kError, 0},
      {"parameter index = count", MakeNumberOpcode(OpcodeId::kNumberEquals, 2, 6, 0), L"", true, 0,
       PolicyAction::kError, 0},
      {"parameter index 255", MakeNumberOpcode(OpcodeId::kNumberEquals, 255, 6, 0), L"", true, 0,
       PolicyAction::kError, 0},
      {"negated error stays an error",
       MakeNumberOpcode(OpcodeId::kNumberEquals, 2, 6, kPolicyNegate), L"", true, 0,
       PolicyAction::kError, 0},
      {"string without a context", MakeStringOpcode(0, kAfter, 3, 0, 0, 0), L"abc", false, 0,
       PolicyAction::kError, 0},
      {"prefix advances the position", MakeStringOpcode(0, kAfter, 3, 0, 0, 0), L"ABC", true, 0,
       PolicyAction::kTrue, 3},
      {"start 2 from position 1", MakeStringOpcode(0, kAfter, 2, 2, 0, 0), L"de", true, 1,
       PolicyAction::kTrue, 5},
      {"start 2 exact end, not at the end", MakeStringOpcode(0, kAfter, 2, 2, 1, 0), L"de", true,
       1, PolicyAction::kFalse, 1},
      {"start 2 exact end, at the end", MakeStringOpcode(0, kAfter, 3, 3, 1, 0), L"efg", true, 1,
       PolicyAction::kTrue, 7},
      {"start beyond the parameter", MakeStringOpcode(0, kAfter, 2, 100, 0, 0), L"de", true, 0,
       PolicyAction::kFalse, 0},
      {"scan from the position", MakeStringOpcode(0, kAfter, 1, kMatchScanForward, 0, 0), L"C",
       true, 3, PolicyAction::kFalse, 3},
      {"scan finds the first hit", MakeStringOpcode(0, kAfter, 1, kMatchScanForward, 0, 0), L"d",
       true, 1, PolicyAction::kTrue, 4},
      {"ends", MakeStringOpcode(0, kAfter, 2, kMatchAtEnd, 0, 0), L"FG", true, 2,
       PolicyAction::kTrue, 7},
      {"match string longer than the parameter", MakeStringOpcode(0, kAfter, 8, 0, 1, 0),
       L"abcdefgh", true, 0, PolicyAction::kFalse, 0},
      {"match string longer than the rest", MakeStringOpcode(0, kAfter, 3, 0, 0, 0), L"fgh", true,
       5, PolicyAction::kFalse, 5},
      {"nothing left", MakeStringOpcode(0, kAfter, 1, kMatchScanForward, 0, 0), L"a", true, 7,
       PolicyAction::kFalse, 7},
      {"match string over 32767 units", MakeStringOpcode(0, kAfter, 32768, 0, 0, 0), L"a", true,
       0, PolicyAction::kFalse, 0},  // longer than the parameter comes first: false
      {"clear context", MakeStringOpcode(0, kAfter, 1, 0, 0, kPolicyClearContext), L"b", true, 1,
       PolicyAction::kTrue, 0},
      {"action", MakeActionOpcode(PolicyAction::kAskBroker, 0), L"", true, 0,
       PolicyAction::kAskBroker, 0},
      {"negated action", {3, 1, 0, kPolicyNegate, {3, 0, 0, 0}}, L"", true, 0,
       PolicyAction::kError, 0},
      {"action value 9", {3, 1, 0, 0, {9, 0, 0, 0}}, L"", true, 0, PolicyAction::kError, 0},
      {"opcode id 4", {4, 1, 0, 0, {0, 0, 0, 0}}, L"", true, 0, PolicyAction::kError, 0},
  };
  // Seven units, so position 7 is the end, where nothing is left to match.
  const std::wstring name = L"abcdefg";
  // Six is binary 110: AND with 2 is true, and AND with 1 is false, which the negated row turns
  // into true.
  const uint32_t six = 6;
  const PolicyParameter params[] = {WideStringParameter(name.data(), name.size()),
                                    UInt32Parameter(&six)};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The opcode sits at offset 0 with its string right behind it. The 64 spare bytes hold the
    // longest string here, 8 units or 16 bytes. The row that claims 32768 units stores just one,
    // because its length is rejected against the 7-unit parameter first.
    alignas(8) uint8_t buffer[kOpcodeSize + 64] = {};
    memcpy(buffer, &c.op, kOpcodeSize);
    memcpy(buffer + kOpcodeSize, c.string.data(), c.string.size() * 2);
    MatchContext context;
    // Presetting the position lets a single opcode run as though earlier string conditions had
    // already used up part of the name.
    context.position = c.position;
    uint64_t constant = 0;
    EXPECT_EQ(EvaluateOpcode(OpcodeList{buffer, sizeof(buffer), 0}, 0, ParameterSet{params, 2},
                             c.with_context ? &context : nullptr, PortableStringComparer(),
                             &constant),
              c.expected);
    EXPECT_EQ(context.position, c.position_after);
  }
}

// Counterpart of the 32768-unit row above. Here the parameter is long enough to hold the match
// string, so the check for a too long match no longer answers false and the limit of 32767
// decides.
TEST(PolicyOpcodeEvaluationTest, MatchStringOver32767UnitsIsAnError) {
  std::vector<uint8_t> storage(kOpcodeSize + 2 * 32768 + 8);
  // A byte vector promises no 8-byte alignment, so the start is rounded up: an address with
  // remainder 3 moves by 5, and an aligned one by 0. The 8 extra bytes in the allocation cover
  // this shift, which is at most 7.
  uint8_t* buffer = storage.data() + (8 - reinterpret_cast<uintptr_t>(storage.data()) % 8) % 8;
  const PolicyOpcode op = MakeStringOpcode(0, kOpcodeSize, 32768, 0, 0, 0);
  memcpy(buffer, &op, kOpcodeSize);
  // 40000 units, more than the 32768 of the match string; a shorter name would yield false instead
  // of the error.
  const std::wstring name(40000, L'a');
  const PolicyParameter params[] = {WideStringParameter(name.data(), name.size())};
  MatchContext context;
  EXPECT_EQ(EvaluateOpcode(OpcodeList{buffer, kOpcodeSize + 2 * 32768, 0}, 0,
                           ParameterSet{params, 1}, &context, PortableStringComparer(), nullptr),
            PolicyAction::kError);
}

}  // namespace
}  // namespace sandbox
