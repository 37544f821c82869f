// The token presets' rules as a table, and the integrity RIDs.
#include "sandbox/win/src/security/token_level_rules.h"

#include <gtest/gtest.h>

#include <string>

#include "base/logging.h"
#include "sandbox/win/src/security/security_level.h"
#include "sandbox/win/src/security/sid.h"
#include "test/child_process.h"

namespace sandbox {
namespace {

TEST(TokenLevelRulesTest, EveryPreset) {
  struct Case {
    int level;
    bool deny_groups;
    std::vector<int> exceptions;
    bool user_deny;
    std::vector<int> restricting;
    bool random, user, groups, logon, remove, traverse;
  };
  const Case kCases[] = {
      {0, true, {}, true, {0}, true, false, false, false, true, true},
      {1, true, {15, 1, 5}, false, {15, 1, 10}, true, false, false, true, true, false},
      {2, true, {15, 1, 5, 9}, false, {15, 1, 10}, true, true, false, true, true, false},
      {3, true, {15, 1, 5, 9}, false, {15, 1, 5, 9, 10}, true, true, false, true, true, false},
      {4, false, {}, false, {}, false, true, true, false, false, false},
      {5, false, {}, false, {}, false, false, false, false, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.level);
    const std::optional<TokenLevelRules> r = RulesForTokenLevel(c.level);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->deny_only_groups, c.deny_groups);
    EXPECT_EQ(r->enabled_exceptions, c.exceptions);
    EXPECT_EQ(r->user_deny_only, c.user_deny);
    EXPECT_EQ(r->restricting_known, c.restricting);
    EXPECT_EQ(r->restrict_with_random_sid, c.random);
    EXPECT_EQ(r->restrict_with_user, c.user);
    EXPECT_EQ(r->restrict_with_all_groups, c.groups);
    EXPECT_EQ(r->restrict_with_logon, c.logon);
    EXPECT_EQ(r->remove_privileges, c.remove);
    EXPECT_EQ(r->remove_traverse_privilege, c.traverse);
  }
  EXPECT_FALSE(RulesForTokenLevel(kTokenInvalid));
}

TEST(TokenLevelRulesTest, IntegrityRids) {
  const uint32_t kRids[] = {0x4000, 0x3000, 0x2000, 0x1800, 0x1000, 0x800, 0};
  for (int label = 0; label < kIntegrityNone; ++label) {
    SCOPED_TRACE(label);
    EXPECT_EQ(IntegrityRidForLabel(label), kRids[label]);
  }
  EXPECT_FALSE(IntegrityRidForLabel(kIntegrityNone));
}

// In a child: asks for an invalid level (args: "token" or "integrity", the value, the
// file for the fatal record); the fatal record ends the child with 0x4D.
std::wstring g_record_path;
void WriteRecordAndExit(const std::string& line) {
  (void)kestrel_test::WriteFileBytes(g_record_path, line);
  ExitProcess(0x4D);
}

KESTREL_CHILD_MAIN(InvalidSecurityLevel) {
  g_record_path = args.at(2);
  logging::SetFatalRecordHandlerForTesting(&WriteRecordAndExit);
  const int value = std::stoi(args.at(1));
  if (args.at(0) == L"token") {
    (void)RulesForTokenLevel(value);
  } else {
    (void)IntegrityRidForLabel(value);
  }
  return 1;
}

TEST(TokenLevelRulesTest, ValuesOutsideTheTablesAreFatal) {
  struct Case {
    const wchar_t* kind;
    const wchar_t* value;
    const char* message;
  };
  const Case kCases[] = {
      {L"token", L"7", "invalid token level 7"},
      {L"token", L"-1", "invalid token level -1"},
      {L"integrity", L"8", "invalid integrity label 8"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    kestrel_test::ScopedTempDir dir;
    const std::wstring path = dir.path() + L"\\fatal.txt";
    auto child = kestrel_test::SpawnChild("InvalidSecurityLevel", {c.kind, c.value, path});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->WaitForExit(20000), 0x4Du);
    const std::string line = kestrel_test::ReadFileBytes(path).value_or("");
    EXPECT_NE(line.find(":FATAL:"), std::string::npos) << line;
    EXPECT_NE(line.find(c.message), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace sandbox
