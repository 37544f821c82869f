// The token presets' rules as a table, and the integrity RIDs.
#include "sandbox/win/src/token_level_rules.h"

#include <gtest/gtest.h>

#include "sandbox/win/src/security_level.h"
#include "sandbox/win/src/sid.h"

namespace sandbox {
namespace {

// Checks token levels 0 to 5 against literal expected values, so changing a preset's rules means
// changing its row here too.
TEST(TokenLevelRulesTest, EveryPreset) {
  struct Case {
    int level;
    bool deny_groups;
    std::vector<int> exceptions;
    bool user_deny;
    std::vector<int> restricting;
    // Rows fill these fields by position, and swapping two adjacent flags still compiles. Row 4,
    // for example, sets only user and groups of these six.
    bool random, user, groups, logon, remove, traverse;
  };
  // The lists are compared as vectors, so order counts: {15, 1, 5} does not match {1, 5, 15}.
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
    // Ends the test when a level has no rules, since the checks below dereference r.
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
  // Indexed by label, so label 3 expects 0x1800. The loop runs up to kIntegrityNone, which must
  // not exceed the seven entries here.
  const uint32_t kRids[] = {0x4000, 0x3000, 0x2000, 0x1800, 0x1000, 0x800, 0};
  for (int label = 0; label < kIntegrityNone; ++label) {
    SCOPED_TRACE(label);
    EXPECT_EQ(IntegrityRidForLabel(label), kRids[label]);
  }
  EXPECT_FALSE(IntegrityRidForLabel(kIntegrityNone));
}

}  // namespace
}  // namespace sandbox
