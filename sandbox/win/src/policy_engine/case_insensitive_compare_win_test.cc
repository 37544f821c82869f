// The two comparers of policy strings: the portable one never calls two units equal
// that ntdll's RtlCompareUnicodeString tells apart, and the ntdll one works inside
// evaluation.
#include "sandbox/win/src/policy_engine/case_insensitive_compare_win.h"

#include <string>

#include "gtest/gtest.h"
#include "sandbox/win/src/policy_engine/policy_evaluator.h"
#include "sandbox/win/src/policy_engine/rule_builder.h"

namespace sandbox {
namespace {

// Holds the portable comparer against the ntdll one, first unit by unit, then on short strings,
// and lastly inside rule evaluation. The tests need a process with ntdll loaded, and each stops at
// once if NtStringComparer finds no function.
TEST(CaseInsensitiveCompareTest, PortableFoldingAgreesWithNtdll) {
  const std::optional<StringComparer> nt = NtStringComparer();
  ASSERT_TRUE(nt);
  const StringComparer portable = PortableStringComparer();
  // Every pair that the portable upcase joins, ntdll joins too.
  int joined = 0;
  // The counter is wider than 16 bits because a wchar_t could never exceed 0xFFFF, and the loop
  // would not end.
  for (uint32_t u = 1; u <= 0xFFFF; ++u) {
    const wchar_t c = static_cast<wchar_t>(u);
    const wchar_t upper = PortableUpcase(c);
    if (upper == c) continue;
    ++joined;
    // This checks one direction only: ntdll may join pairs that the portable folding keeps apart.
    ASSERT_TRUE(nt->equal(nt->context, &c, &upper, 1)) << std::hex << "U+" << u;
  }
  // Guards against the loop passing because nothing was folded; the ranges in PortableUpcase
  // change 242 units.
  EXPECT_GT(joined, 200);
  // Over ASCII and Latin-1 both comparers give the same answer for every pair.
  for (uint32_t a = 1; a < 0x100; ++a) {
    for (uint32_t b = 1; b < 0x100; ++b) {
      const wchar_t x = static_cast<wchar_t>(a);
      const wchar_t y = static_cast<wchar_t>(b);
      ASSERT_EQ(portable.equal(nullptr, &x, &y, 1), nt->equal(nt->context, &x, &y, 1))
          << std::hex << "U+" << a << " U+" << b;
    }
  }
}

TEST(CaseInsensitiveCompareTest, Strings) {
  const std::optional<StringComparer> nt = NtStringComparer();
  ASSERT_TRUE(nt);
  struct Case {
    const wchar_t* a;
    const wchar_t* b;
    uint32_t length;
    bool equal;
  };
  // The same strings differ at length 3 and match at length 2, which shows that the length
  // decides, not the terminator. The last row shows that wildcard characters are plain units to a
  // comparer.
  const Case kCases[] = {
      {L"C:\\Data\\File.TXT", L"c:\\data\\file.txt", 16, true},
      {L"abc", L"abd", 3, false},
      {L"abc", L"abd", 2, true},
      {L"x", L"y", 0, true},
      {L"\u00c9t\u00e9", L"\u00e9T\u00c9", 3, true},
      {L"\u0416", L"\u0436", 1, true},  // Cyrillic Zhe
      {L"a?", L"a*", 2, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << static_cast<const void*>(c.a));
    for (const StringComparer& compare : {PortableStringComparer(), *nt}) {
      EXPECT_EQ(compare.equal(compare.context, c.a, c.b, c.length), c.equal);
    }
  }
}

TEST(CaseInsensitiveCompareTest, TargetEvaluatesWithNtdll) {
  const std::optional<StringComparer> nt = NtStringComparer();
  ASSERT_TRUE(nt);
  CompiledRulesBuffer rules;
  RuleBuilder builder(&rules);
  RuleProgram rule(PolicyAction::kAskBroker);
  ASSERT_TRUE(rule.MatchString(MatchSense::kIs, 0, L"\\??\\C:\\Data\\*.Log"));
  ASSERT_TRUE(builder.AddRule(4, std::move(rule)));
  ASSERT_TRUE(builder.Compile());
  CompiledRulesBuffer copy;
  // The copy must be made after Compile, as it converts the entries found in the buffer at that
  // moment. AskBrokerFromRules then reads the copy with offsets, and EvaluateTag the broker's
  // buffer with addresses.
  ASSERT_TRUE(MakeTargetCopyOfCompiledRules(rules.data(), copy.data(), copy.size()));
  for (const std::wstring& name : {std::wstring(L"\\??\\c:\\DATA\\x.LOG"),
                                   std::wstring(L"\\??\\c:\\data\\x.logs")}) {
    SCOPED_TRACE(testing::Message() << name.size());
    const PolicyParameter params[] = {WideStringParameter(name.data(), name.size())};
    // Only the second name ends in "s"; the pattern ends in ".Log", so "x.logs" must not match.
    const bool expected = name.back() != L's';
    EXPECT_EQ(AskBrokerFromRules(copy.data(), copy.size(), 4, ParameterSet{params, 1}, *nt),
              expected);
    EXPECT_EQ(EvaluateTag(rules.data(), 4, ParameterSet{params, 1}, PortableStringComparer()) ==
                  PolicyAction::kAskBroker,
              expected);
  }
}

}  // namespace
}  // namespace sandbox
