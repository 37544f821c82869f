// Restricted tokens of every preset, built from this process's real token: what the
// token holds afterwards (read back from the real token) and the exact calls that made
// it (recorded at the platform seam), including what Wine accepts and then drops.
#include "sandbox/win/src/security/restricted_token_win.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "sandbox/win/src/security/sid.h"
#include "sandbox/win/src/security/token_level_rules.h"
#include "sandbox/win/src/test/recording_platform_calls_win.h"
#include "sandbox/win/src/test/token_readers_win.h"

namespace sandbox {
namespace {

using sandbox::test::AceRecord;
using sandbox::test::RecordingPlatformCalls;
using sandbox::test::RunningUnderWine;

// Builds tokens from this process's own token and checks them in two ways: by reading the finished
// token back, and by looking at the calls a RecordingPlatformCalls captured during the build. The
// expected lists are worked out from the source token's groups and the preset's rules, so they fit
// whatever account runs the tests. A recorder has to exist before the build it observes, and its
// next() table lets a test replace single calls, to hide the logon SID or force a failure. Where
// Wine and Windows differ, RunningUnderWine() picks the expected value.
constexpr uint32_t kDenyOnly = SE_GROUP_USE_FOR_DENY_ONLY;  // 0x10
constexpr uint32_t kLogonId = SE_GROUP_LOGON_ID;

// The optional is dereferenced unchecked, so `n` must be a KnownSid number from 0 to 25.
std::string Known(int n) { return Sid::FromKnown(n)->ToString(); }

bool HasAce(const std::vector<AceRecord>& aces, const AceRecord& ace) {
  return std::find(aces.begin(), aces.end(), ace) != aces.end();
}

// Matches on the SID alone, which is what a check for absence needs: an ACE for the SID with
// another mask or type is still found, where HasAce would miss it.
bool HasSidInAces(const std::vector<AceRecord>& aces, const std::string& sid) {
  return std::any_of(aces.begin(), aces.end(), [&](const AceRecord& a) { return a.sid == sid; });
}

Sid TestRandomSid() {
  const uint8_t bytes[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  return Sid::FromRandomBytes(bytes);
}

std::string LogonSidOf(HANDLE token) {
  for (const auto& g : sandbox::test::ReadGroups(token)) {
    // SE_GROUP_LOGON_ID is a mask of two bits (0xC0000000), so the whole mask is compared; a
    // nonzero test would also accept a group with just one of them.
    if ((g.attributes & kLogonId) == kLogonId) return g.sid;
  }
  // An empty string means that the token has no logon SID; callers test for it before they expect
  // the SID in a list.
  return "";
}

struct LevelCase {
  int level;
  bool primary;
  int integrity;
};

// The groups, privileges, default DACL and recorded calls of each preset's token.
TEST(RestrictedTokenTest, EveryLevelReadsBackAsItsRules) {
  // Covers the levels that can produce a token, 0 to 5, and mixes in both token types and
  // integrity requests with and without a label; kTokenInvalid has its own test.
  const LevelCase kCases[] = {
      {kTokenLockdown, true, kIntegrityLow},
      {kTokenLimited, true, kIntegrityNone},
      {kTokenInteractive, false, kIntegrityMedium},
      {kTokenRestrictedNonAdmin, true, kIntegrityUntrusted},
      {kTokenRestrictedSameAccess, false, kIntegrityNone},
      {kTokenUnprotected, true, kIntegrityNone},
  };
  base::win::ScopedHandle source = sandbox::test::OpenOwnProcessToken();
  ASSERT_TRUE(source.is_valid());
  // The source is read once, before the loop, as the baseline for all cases: each build makes a
  // new token, and the counts and lists below are compared with this snapshot.
  const std::vector<sandbox::test::GroupRecord> source_groups = sandbox::test::ReadGroups(source.get());
  const std::string user = sandbox::test::ReadUser(source.get())->sid;
  const std::string logon = LogonSidOf(source.get());
  const size_t source_privileges = sandbox::test::ReadPrivileges(source.get()).size();
  const std::vector<AceRecord> source_dacl = sandbox::test::ReadDefaultDacl(source.get());
  const Sid random = TestRandomSid();

  for (const LevelCase& c : kCases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level << " primary " << c.primary
                                    << " integrity " << c.integrity);
    // The expectations come from this rule table, so the test shows that a token follows the
    // table, not that the table holds the right rules.
    const TokenLevelRules rules = *RulesForTokenLevel(c.level);
    // A fresh recorder for each case keeps the call counts below from including calls of an
    // earlier level.
    RecordingPlatformCalls recorder;
    RestrictedTokenRequest request;
    request.level = c.level;
    request.primary = c.primary;
    request.integrity = c.integrity;
    request.random_sid = random;
    std::optional<base::win::ScopedHandle> token = BuildRestrictedTokenFrom(source.get(), request);
    ASSERT_TRUE(token && token->is_valid());

    // Expected deny-only and restricting lists, from the source token's groups.
    std::vector<std::string> deny_only;
    // The lists are later compared element by element, so the order of these steps is part of the
    // expectation: the user comes before the groups in deny_only, and restricting runs known SIDs,
    // random SID, user, groups, logon SID.
    if (rules.user_deny_only) deny_only.push_back(user);
    std::vector<std::string> restricting;
    for (int k : rules.restricting_known) restricting.push_back(Known(k));
    if (rules.restrict_with_random_sid) restricting.push_back(random.ToString());
    if (rules.restrict_with_user) restricting.push_back(user);
    for (const auto& g : source_groups) {
      // The logon SID and the integrity label are never expected in the deny-only list, whatever
      // the preset says about groups.
      const bool special = (g.attributes & (kLogonId | SE_GROUP_INTEGRITY)) != 0;
      bool exception = false;
      for (int k : rules.enabled_exceptions) exception |= g.sid == Known(k);
      if (rules.deny_only_groups && !special && !exception) deny_only.push_back(g.sid);
      // This filter is wider than the deny-only one: it drops just the integrity entry, so with
      // restrict_with_all_groups the logon SID is expected here as one of the groups.
      if (rules.restrict_with_all_groups && !(g.attributes & SE_GROUP_INTEGRITY)) {
        restricting.push_back(g.sid);
      }
    }
    if (rules.restrict_with_logon && !logon.empty()) restricting.push_back(logon);

    // The Windows contract: CreateRestrictedToken's lists and flag, or a plain copy.
    const auto restricted_calls = recorder.Calls("CreateRestrictedToken");
    // The unprotected preset restricts nothing, so its token must come from a copy, without any
    // CreateRestrictedToken call.
    if (c.level == kTokenUnprotected) {
      EXPECT_TRUE(restricted_calls.empty());
    } else {
      ASSERT_EQ(restricted_calls.size(), 1u);
      EXPECT_EQ(restricted_calls[0].values[0], rules.remove_privileges ? DISABLE_MAX_PRIVILEGE : 0u);
      EXPECT_EQ(restricted_calls[0].values[1], 0u) << "no privileges deleted by name";
      EXPECT_EQ(restricted_calls[0].sids, deny_only);
      EXPECT_EQ(restricted_calls[0].restricting_sids, restricting);
    }
    const auto adjust = recorder.Calls("AdjustTokenPrivileges");
    if (rules.remove_traverse_privilege) {
      ASSERT_EQ(adjust.size(), 1u);
      for (size_t i = 1; i < adjust[0].values.size(); ++i) {
        EXPECT_EQ(adjust[0].values[i], uint64_t{SE_PRIVILEGE_REMOVED});
      }
    } else {
      EXPECT_TRUE(adjust.empty());
    }

    // Groups read back: deny-only exactly where the rules say (attribute 0x10).
    for (const auto& g : sandbox::test::ReadGroups(token->get())) {
      // The comparison works in both directions: a listed group that stayed enabled fails, and so
      // does a group that became deny-only without being listed.
      const bool expected =
          std::find(deny_only.begin(), deny_only.end(), g.sid) != deny_only.end();
      EXPECT_EQ((g.attributes & kDenyOnly) != 0, expected) << g.sid;
    }
    // A deny-only user SID: Wine accepts it and keeps attribute 0.
    if (rules.user_deny_only) {
      EXPECT_EQ(sandbox::test::ReadUser(token->get())->attributes & kDenyOnly,
                RunningUnderWine() ? 0u : kDenyOnly);
    }

    // Privileges read back. Wine ignores DISABLE_MAX_PRIVILEGE (all privileges stay);
    // Windows keeps only the traverse privilege. Removal by AdjustTokenPrivileges works
    // on both.
    const size_t privileges = sandbox::test::ReadPrivileges(token->get()).size();
    // This branch has to come first. A preset that removes the traverse privilege as well as the
    // others ends with 0 privileges, not with the 1 that the next branch expects on Windows.
    if (rules.remove_traverse_privilege) {
      EXPECT_EQ(privileges, 0u);
    } else if (rules.remove_privileges) {
      EXPECT_EQ(privileges, RunningUnderWine() ? source_privileges : 1u);
    } else {
      EXPECT_EQ(privileges, source_privileges);
    }

    // The default DACL read back: the source's, plus restricted code (no lockdown
    // DACL), plus the random SID and owner rights.
    const std::vector<AceRecord> dacl = sandbox::test::ReadDefaultDacl(token->get());
    SCOPED_TRACE(sandbox::test::PrintAces(dacl));
    EXPECT_TRUE(HasAce(dacl, {ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, Known(kKnownSidRestrictedCode)}));
    EXPECT_TRUE(HasAce(dacl, {ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, random.ToString()}));
    EXPECT_TRUE(HasAce(dacl, {ACCESS_ALLOWED_ACE_TYPE, 0, READ_CONTROL, Known(kKnownSidOwnerRights)}));
    // The exact size also catches a lost or extra ACE that the three lookups above would not
    // notice: a source DACL of 3 entries must become one of 6.
    EXPECT_EQ(dacl.size(), source_dacl.size() + 3);
    const auto set_dacl = recorder.Calls("SetTokenInformation");
    ASSERT_FALSE(set_dacl.empty());
    // Fixes the order of the calls: the default DACL is set first, and the integrity label, if
    // there is one, is the second SetTokenInformation call. The recorded ACEs must equal those
    // read back, so nothing was altered on the way into the token.
    EXPECT_EQ(set_dacl[0].values[0], uint64_t{TokenDefaultDacl});
    EXPECT_EQ(set_dacl[0].aces, dacl);

    // Restricting SIDs: Wine accepts them and keeps none (the class cannot be read).
    std::optional<std::vector<std::string>> read_restricting =
        sandbox::test::ReadRestrictingSids(token->get());
    if (RunningUnderWine()) {
      EXPECT_TRUE(!read_restricting || read_restricting->empty());
    } else {
      // A list that cannot be read counts as empty here, so it passes only for a preset that
      // expects no restricting SIDs.
      EXPECT_EQ(read_restricting.value_or(std::vector<std::string>{}), restricting);
    }

    // The integrity label: recorded as asked; Wine reads back High whatever was set.
    const auto label_calls = recorder.Calls("SetTokenInformation");
    if (c.integrity == kIntegrityNone) {
      EXPECT_EQ(label_calls.size(), 1u) << "only the default DACL";
    } else {
      ASSERT_EQ(label_calls.size(), 2u);
      EXPECT_EQ(label_calls[1].values[0], uint64_t{TokenIntegrityLevel});
      // The RID can be dereferenced because kIntegrityNone took the other branch. For
      // kIntegrityLow, label 4 gives RID 0x1000 and the string S-1-16-4096.
      const std::string label = Sid::FromIntegrityRid(*IntegrityRidForLabel(c.integrity)).ToString();
      EXPECT_EQ(label_calls[1].sids, std::vector<std::string>{label});
      EXPECT_EQ(label_calls[1].sid_attributes, std::vector<uint32_t>{SE_GROUP_INTEGRITY});
      EXPECT_EQ(sandbox::test::ReadIntegritySid(token->get()),
                RunningUnderWine() ? Known(kKnownSidHighLabel) : label);
    }

    // Token type and, for an impersonation token, its level.
    const auto type = sandbox::test::ReadTokenBytes(token->get(), TokenType);
    // Stops the test before the raw bytes are read through a pointer that would not be there if
    // the query failed.
    ASSERT_TRUE(type);
    EXPECT_EQ(*reinterpret_cast<const TOKEN_TYPE*>(type->data()),
              c.primary ? TokenPrimary : TokenImpersonation);
    // Windows answers the TokenImpersonationLevel query only for impersonation tokens; asking it
    // of a primary token fails.
    if (!c.primary) {
      const auto level = sandbox::test::ReadTokenBytes(token->get(), TokenImpersonationLevel);
      ASSERT_TRUE(level);
      EXPECT_EQ(*reinterpret_cast<const SECURITY_IMPERSONATION_LEVEL*>(level->data()),
                SecurityImpersonation);
    }
  }
}

// The request leaves out the random SID, the integrity label and the lockdown DACL, so this pins
// down what a build changes by default: one added ACE, against three when a random SID is given.
TEST(RestrictedTokenTest, UnprotectedWithoutExtrasIsACopyWithRestrictedCodeInTheDacl) {
  base::win::ScopedHandle source = sandbox::test::OpenOwnProcessToken();
  RecordingPlatformCalls recorder;
  RestrictedTokenRequest request;
  request.level = kTokenUnprotected;
  std::optional<base::win::ScopedHandle> token = BuildRestrictedTokenFrom(source.get(), request);
  ASSERT_TRUE(token);
  EXPECT_EQ(recorder.Calls("CreateRestrictedToken").size(), 0u);
  const auto duplicates = recorder.Calls("DuplicateTokenEx");
  ASSERT_EQ(duplicates.size(), 1u);
  EXPECT_EQ(duplicates[0].values[0], uint64_t{TOKEN_ALL_ACCESS});
  // The request does not set `primary`, so this also checks that its default leads to a primary
  // token.
  EXPECT_EQ(duplicates[0].values[2], uint64_t{TokenPrimary});
  std::vector<AceRecord> expected = sandbox::test::ReadDefaultDacl(source.get());
  const std::vector<AceRecord> dacl = sandbox::test::ReadDefaultDacl(token->get());
  EXPECT_EQ(dacl.size(), expected.size() + 1);
  EXPECT_TRUE(HasAce(dacl, {ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_ALL, Known(kKnownSidRestrictedCode)}));
  for (const auto& group : sandbox::test::ReadGroups(token->get())) {
    EXPECT_EQ(group.attributes & kDenyOnly, 0u) << group.sid;
  }
  // The one call is the default DACL; setting a label would make a second.
  EXPECT_EQ(recorder.Calls("SetTokenInformation").size(), 1u) << "integrity left untouched";
}

// GetTokenInformation that hides the logon SID: the token then looks as if it had
// none (a service or batch logon may have none).
BOOL WINAPI GroupsWithoutLogonSid(HANDLE token, TOKEN_INFORMATION_CLASS c, LPVOID info,
                                  DWORD size, PDWORD needed) {
  // Goes to the real table, not through the recorder whose entry this function replaces. A failed
  // call, such as a size query with too small a buffer, is passed on unchanged, so the caller can
  // still react to the error.
  if (!RealPlatformCalls().get_token_information(token, c, info, size, needed)) return FALSE;
  // Other information classes pass through untouched, and a null `info` has no groups to edit.
  if (c == TokenGroups && info) {
    auto* groups = static_cast<TOKEN_GROUPS*>(info);
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
      // Only the caller's buffer is changed, not the token. The entry stays in the list with its
      // SID, so the group count and buffer size remain valid; it just no longer carries the logon
      // mark.
      groups->Groups[i].Attributes &= ~SE_GROUP_LOGON_ID;
    }
  }
  return TRUE;
}

TEST(RestrictedTokenTest, LockdownDefaultDaclRevokesTheLogonSidAndToleratesItsAbsence) {
  base::win::ScopedHandle source = sandbox::test::OpenOwnProcessToken();
  const std::string logon = LogonSidOf(source.get());
  for (bool hide_logon : {false, true}) {
    SCOPED_TRACE(hide_logon ? "no logon SID" : "with logon SID");
    RecordingPlatformCalls recorder;
    // The replacement goes into the table behind the recorder, so calls are still recorded. It
    // must be in place before the build reads the groups.
    if (hide_logon) recorder.next().get_token_information = GroupsWithoutLogonSid;
    RestrictedTokenRequest request;
    request.level = kTokenLimited;
    request.lockdown_default_dacl = true;
    std::optional<base::win::ScopedHandle> token = BuildRestrictedTokenFrom(source.get(), request);
    ASSERT_TRUE(token);
    const std::vector<AceRecord> dacl = sandbox::test::ReadDefaultDacl(token->get());
    SCOPED_TRACE(sandbox::test::PrintAces(dacl));
    // With the lockdown DACL the restricted code SID must get no ACE of any kind, in contrast to
    // the ordinary default DACL.
    EXPECT_FALSE(HasSidInAces(dacl, Known(kKnownSidRestrictedCode)));
    const auto entries = recorder.Calls("SetEntriesInAclW");
    ASSERT_EQ(entries.size(), 1u);
    // The real token may have no logon SID either; then both passes of the loop take this branch.
    if (hide_logon || logon.empty()) {
      // SetEntriesInAclW is still called once, with a count of 0, so a missing logon SID does not
      // skip the DACL step or fail the build.
      EXPECT_EQ(entries[0].values, std::vector<uint64_t>{0u}) << "no entries";
      // The request has no random SID and no logon SID is found, so neither adds to these 3.
      EXPECT_EQ(recorder.Calls("CreateRestrictedToken")[0].restricting_sids.size(), 3u);
    } else {
      // {logon SID, revoke}: ACCESS_MODE 4.
      EXPECT_EQ(entries[0].values, (std::vector<uint64_t>{1u, REVOKE_ACCESS}));
      EXPECT_EQ(entries[0].sids, std::vector<std::string>{logon});
      // Checked by SID alone, since revoking must leave no ACE for the logon SID, whatever its
      // mask.
      EXPECT_FALSE(HasSidInAces(dacl, logon));
    }
  }
}

// The level is rejected before either call that could create a token, so there is no handle to
// clean up.
TEST(RestrictedTokenTest, InvalidLevelFailsWithoutCalls) {
  RecordingPlatformCalls recorder;
  RestrictedTokenRequest request;
  request.level = kTokenInvalid;
  EXPECT_FALSE(BuildRestrictedToken(request));
  EXPECT_TRUE(recorder.Calls("CreateRestrictedToken").empty());
  EXPECT_TRUE(recorder.Calls("DuplicateTokenEx").empty());
}

TEST(RestrictedTokenTest, FailingWindowsCallsFailTheToken) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas below capture nothing; each one
    // overwrites a single entry of the table and leaves the others working.
    void (*break_it)(PlatformCalls*);
  };
  const Case kCases[] = {
      {"CreateRestrictedToken",
       [](PlatformCalls* c) {
         c->create_restricted_token = [](HANDLE, DWORD, DWORD, PSID_AND_ATTRIBUTES, DWORD,
                                         PLUID_AND_ATTRIBUTES, DWORD, PSID_AND_ATTRIBUTES,
                                         PHANDLE) -> BOOL {
           SetLastError(ERROR_ACCESS_DENIED);
           return FALSE;
         };
       }},
      {"SetTokenInformation",
       [](PlatformCalls* c) {
         c->set_token_information = [](HANDLE, TOKEN_INFORMATION_CLASS, LPVOID, DWORD) -> BOOL {
           SetLastError(ERROR_INVALID_PARAMETER);
           return FALSE;
         };
       }},
      {"AdjustTokenPrivileges",
       [](PlatformCalls* c) {
         c->adjust_token_privileges = [](HANDLE, BOOL, PTOKEN_PRIVILEGES, DWORD,
                                         PTOKEN_PRIVILEGES, PDWORD) -> BOOL {
           // AdjustTokenPrivileges reports a partial result only through the last error, so a
           // build that looked at the return value alone would pass this case as a success.
           SetLastError(ERROR_NOT_ALL_ASSIGNED);
           return TRUE;  // succeeds with ERROR_NOT_ALL_ASSIGNED: not everything removed
         };
       }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingPlatformCalls recorder;
    c.break_it(&recorder.next());
    RestrictedTokenRequest request;
    // Lockdown is a level whose build reaches all three calls; at a level that never adjusts
    // privileges the third case could not fail. No label is requested, so the SetTokenInformation
    // failure hits the default DACL.
    request.level = kTokenLockdown;
    EXPECT_FALSE(BuildRestrictedToken(request));
  }
}

TEST(RestrictedTokenTest, LabelTokenSetsTheLabelSidWithTheIntegrityAttribute) {
  base::win::ScopedHandle source = sandbox::test::OpenOwnProcessToken();
  RestrictedTokenRequest request;
  // The label is put on a copy. `source` is this process's own token, and labelling it would lower
  // the integrity of the test process itself.
  request.level = kTokenUnprotected;
  std::optional<base::win::ScopedHandle> token = BuildRestrictedTokenFrom(source.get(), request);
  ASSERT_TRUE(token);
  // Created after the build, so the build's own SetTokenInformation call for the default DACL is
  // not counted and the single call below is LabelToken's.
  RecordingPlatformCalls recorder;
  EXPECT_TRUE(LabelToken(token->get(), 0x1000));
  const auto calls = recorder.Calls("SetTokenInformation");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].values[0], uint64_t{TokenIntegrityLevel});
  EXPECT_EQ(calls[0].sids, std::vector<std::string>{"S-1-16-4096"});
  EXPECT_EQ(calls[0].sid_attributes, std::vector<uint32_t>{0x20u});
  // Wine accepts every level and reads back High.
  EXPECT_EQ(sandbox::test::ReadIntegritySid(token->get()),
            RunningUnderWine() ? "S-1-16-12288" : "S-1-16-4096");
}

}  // namespace
}  // namespace sandbox
