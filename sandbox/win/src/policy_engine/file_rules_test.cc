// File rules: what AddFileRule generates for each semantics and for pipes, as the
// diagnostics render it and as it evaluates.
#include "sandbox/win/src/policy_engine/file_rules.h"

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sandbox/win/src/policy_engine/case_insensitive_compare.h"
#include "sandbox/win/src/policy_engine/policy_evaluator.h"
#include "sandbox/win/src/policy_engine/rule_rendering.h"

namespace sandbox {
namespace {

// The rendered rules of every tag that has a list.
std::map<uint32_t, std::vector<std::string>> RenderAll(const CompiledRulesBuffer& rules) {
  std::map<uint32_t, std::vector<std::string>> out;
  for (uint32_t tag = 0; tag < kCompiledRulesTagCount; ++tag) {
    uint64_t address;
    // Each entry holds the address of its list inside the same buffer, or 0 for a tag without one.
    // Such a tag gets no key in the map, so comparing whole maps also checks which tags have no
    // rules.
    memcpy(&address, rules.data() + tag * 8, 8);
    if (address == 0) continue;
    // OpcodeList counts from the start of the buffer, so the entry's address is turned into an
    // offset first.
    out[tag] = RenderRules(OpcodeList{rules.data(), kCompiledRulesSize,
                                      address - reinterpret_cast<uintptr_t>(rules.data())});
  }
  return out;
}

TEST(FileRulesTest, GeneratedRules) {
  const std::string kAny = "prefix(p[0], '\\??\\c:\\data\\') -> askBroker";
  const std::string kReadonly =
      "!(p[1] & 5fedff56) && p[2] == 1 && prefix(p[0], '\\??\\c:\\data\\') -> askBroker";
  const std::string kPipe = "prefix(p[0], '\\??\\pipe\\quasar.') -> askBroker";
  const std::string kPipeUpper = "exact(p[0], '\\??\\PIPE\\x') -> askBroker";
  struct Case {
    const char* name;
    // Held as a plain number so that the last case can pass 2, a value with no enumerator. The
    // enum has a fixed underlying type, so the cast is well defined.
    uint32_t semantics;
    std::wstring pattern;
    std::map<uint32_t, std::vector<std::string>> rendered;
  };
  // The read-only and pipe cases leave out key 7, so a rename list generated for them would make
  // the maps differ.
  const Case kCases[] = {
      {"any access", 0, L"c:\\data\\*",
       {{3, {kAny}}, {4, {kAny}}, {5, {kAny}}, {6, {kAny}}, {7, {kAny}}}},
      {"read-only", 1, L"c:\\data\\*",
       {{3, {kReadonly}}, {4, {kReadonly}}, {5, {kAny}}, {6, {kAny}}}},
      {"any access, pipe: no rename rule", 0, L"\\??\\pipe\\quasar.*",
       {{3, {kPipe}}, {4, {kPipe}}, {5, {kPipe}}, {6, {kPipe}}}},
      {"pipe prefix in another case", 0, L"\\??\\PIPE\\x",
       {{3, {kPipeUpper}}, {4, {kPipeUpper}}, {5, {kPipeUpper}}, {6, {kPipeUpper}}}},
      {"other semantics: plain rules", 2, L"c:\\data\\*",
       {{3, {kAny}}, {4, {kAny}}, {5, {kAny}}, {6, {kAny}}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    CompiledRulesBuffer rules;
    RuleBuilder builder(&rules);
    ASSERT_TRUE(AddFileRule(builder, static_cast<FileSemantics>(c.semantics), c.pattern));
    ASSERT_TRUE(builder.Compile());
    EXPECT_EQ(RenderAll(rules), c.rendered);
  }
}

TEST(FileRulesTest, RefusedPatternsAddNothing) {
  // One empty pattern and two with adjacent stars.
  for (const wchar_t* pattern : {L"", L"c:\\a**\\b", L"**"}) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(wcslen(pattern)));
    CompiledRulesBuffer rules;
    RuleBuilder builder(&rules);
    EXPECT_FALSE(AddFileRule(builder, FileSemantics::kAllowAny, pattern));
    // A refusal must not leave rules behind for some of the tags.
    EXPECT_TRUE(builder.empty());
  }
}

TEST(FileRulesTest, Evaluation) {
  CompiledRulesBuffer rules;
  RuleBuilder builder(&rules);
  // Both calls add to tags 3 to 6, so a create or open request is tried against the read-only rule
  // first and then against the .log rule.
  ASSERT_TRUE(AddFileRule(builder, FileSemantics::kAllowReadonly, L"c:\\fonts\\*"));
  ASSERT_TRUE(AddFileRule(builder, FileSemantics::kAllowAny, L"c:\\temp\\*.log"));
  ASSERT_TRUE(builder.Compile());

  // Against the mask 0x5FEDFF56, kRead and kReadControl give 0, while kWrite leaves 0x40000000 and
  // kDelete leaves 0x00010000. The last two therefore fail the negated AND condition.
  constexpr uint32_t kRead = 0x80100080;         // GENERIC_READ | SYNCHRONIZE | attributes
  constexpr uint32_t kWrite = 0x40000000;        // GENERIC_WRITE
  constexpr uint32_t kReadControl = 0x00020000;  // READ_CONTROL alone
  constexpr uint32_t kDelete = 0x00010000;       // DELETE
  struct Case {
    const char* name;
    uint32_t tag;
    std::wstring path;
    uint32_t access;
    uint32_t open_only;
    PolicyAction expected;
  };
  const Case kCases[] = {
      {"read-only open", kFileOpenTag, L"\\??\\C:\\Fonts\\arial.ttf", kRead, 1,
       PolicyAction::kAskBroker},
      {"read control", kFileCreateTag, L"\\??\\c:\\fonts\\a", kReadControl, 1,
       PolicyAction::kAskBroker},
      {"write refused", kFileOpenTag, L"\\??\\c:\\fonts\\arial.ttf", kWrite, 1,
       PolicyAction::kDeny},
      {"delete refused", kFileOpenTag, L"\\??\\c:\\fonts\\arial.ttf", kRead | kDelete, 1,
       PolicyAction::kDeny},
      {"may create: refused", kFileCreateTag, L"\\??\\c:\\fonts\\new.ttf", kRead, 0,
       PolicyAction::kDeny},
      {"query needs no access check", kFileQueryAttributesTag, L"\\??\\c:\\fonts\\a.ttf", kWrite,
       0, PolicyAction::kAskBroker},
      {"no rename under read-only", kFileRenameTag, L"\\??\\c:\\fonts\\a.ttf", 0, 0,
       PolicyAction::kDeny},
      {"outside the directory", kFileOpenTag, L"\\??\\c:\\fontsx\\a.ttf", kRead, 1,
       PolicyAction::kDeny},
      {"any access, write", kFileCreateTag, L"\\??\\c:\\temp\\x\\run.LOG", kWrite, 0,
       PolicyAction::kAskBroker},
      {"any access, rename", kFileRenameTag, L"\\??\\c:\\temp\\run.log", 0, 0,
       PolicyAction::kAskBroker},
      {"any access, other suffix", kFileCreateTag, L"\\??\\c:\\temp\\run.log.txt", kWrite, 0,
       PolicyAction::kDeny},
      {"path without the NT prefix", kFileOpenTag, L"c:\\fonts\\arial.ttf", kRead, 1,
       PolicyAction::kDeny},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The order must follow the parameter indexes 0, 1 and 2. Evaluation reads the numbers through
    // these addresses, so the fields have to outlive it.
    const PolicyParameter params[] = {WideStringParameter(c.path.data(), c.path.size()),
                                      UInt32Parameter(&c.access), UInt32Parameter(&c.open_only)};
    EXPECT_EQ(EvaluateTag(rules.data(), c.tag, ParameterSet{params, 3}, PortableStringComparer()),
              c.expected);
  }
}

}  // namespace
}  // namespace sandbox
