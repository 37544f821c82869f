// The lockdown and initial tokens of a target, with and without app containers. The
// app-container token function is missing under Wine: the tests that need it supply it
// through the platform seam (a copy of the given token), everything else is real.
#include "sandbox/win/src/security/target_tokens_win.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sandbox/win/src/sandbox_result.h"
#include "sandbox/win/src/test/recording_platform_calls_win.h"
#include "sandbox/win/src/test/token_readers_win.h"

namespace sandbox {
namespace {

using sandbox::test::AceRecord;
using sandbox::test::RecordingPlatformCalls;
using sandbox::test::RunningUnderWine;

TOKEN_TYPE TypeOf(HANDLE token) {
  auto bytes = sandbox::test::ReadTokenBytes(token, TokenType);
  return bytes ? *reinterpret_cast<const TOKEN_TYPE*>(bytes->data()) : TOKEN_TYPE(0);
}

TEST(TargetTokensTest, LevelsAndRandomSid) {
  struct Case {
    int lockdown;
    int initial;
    bool random;
  };
  const Case kCases[] = {{0, 4, true}, {1, 3, false}, {5, 5, false}, {2, 2, true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.lockdown << "/" << c.initial << " random " << c.random);
    RecordingPlatformCalls recorder;
    TargetTokenSettings settings;
    settings.lockdown_level = c.lockdown;
    settings.initial_level = c.initial;
    settings.integrity = kIntegrityLow;
    settings.random_restricting_sid = c.random;
    TargetTokens tokens = BuildTargetTokens(settings);
    ASSERT_EQ(tokens.result, kSandboxOk);
    EXPECT_EQ(TypeOf(tokens.lockdown.get()), TokenPrimary);
    EXPECT_EQ(TypeOf(tokens.initial.get()), TokenImpersonation);
    // One random SID per spawn, in both tokens' default DACLs.
    std::vector<std::string> random_sids;
    for (const auto& call : recorder.Calls("SetTokenInformation")) {
      if (call.values[0] != TokenDefaultDacl) continue;
      for (const AceRecord& ace : call.aces) {
        if (ace.sid.rfind("S-1-0-", 0) == 0 && ace.sid != "S-1-0-0") random_sids.push_back(ace.sid);
      }
    }
    if (c.random) {
      ASSERT_EQ(random_sids.size(), 2u);
      EXPECT_EQ(random_sids[0], random_sids[1]);
      EXPECT_EQ(std::count(random_sids[0].begin(), random_sids[0].end(), '-'), 6);
    } else {
      EXPECT_TRUE(random_sids.empty());
    }
  }
}

TEST(TargetTokensTest, RandomSidsDifferPerSpawn) {
  EXPECT_NE(MakeRandomRestrictingSid(), MakeRandomRestrictingSid());
}

TEST(TargetTokensTest, FailingTokensReportTheirStep) {
  struct Case {
    int lockdown;
    int initial;
    int result;
  };
  const Case kCases[] = {{kTokenInvalid, 0, kSandboxLockdownTokenFailed},
                         {0, kTokenInvalid, kSandboxInitialTokenFailed}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.result);
    TargetTokenSettings settings;
    settings.lockdown_level = c.lockdown;
    settings.initial_level = c.initial;
    TargetTokens tokens = BuildTargetTokens(settings);
    EXPECT_EQ(tokens.result, c.result);
    EXPECT_FALSE(tokens.lockdown.is_valid());
    EXPECT_FALSE(tokens.initial.is_valid());
  }
}

int g_app_container_calls = 0;
int g_fail_app_container_call = 0;  // 1-based; 0 = never

// Stands in for CreateAppContainerToken: a copy of the token (its type kept).
BOOL WINAPI CopyAsAppContainerToken(HANDLE token, PSECURITY_CAPABILITIES, PHANDLE out) {
  if (++g_app_container_calls == g_fail_app_container_call) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return DuplicateTokenEx(token, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                          TokenPrimary, out);
}

std::unique_ptr<AppContainer> Lowbox() {
  return std::make_unique<AppContainer>(L"lowbox", *SidFromString(L"S-1-15-2-1-2-3-4-5-6-7"),
                                        kAppContainerLowbox);
}

TEST(TargetTokensTest, LowboxWithTheSystemsFunctions) {
  // Wine has no CreateAppContainerToken: the lowbox token fails with 51.
  std::unique_ptr<AppContainer> container = Lowbox();
  TargetTokenSettings settings;
  settings.app_container = container.get();
  TargetTokens tokens = BuildTargetTokens(settings);
  EXPECT_EQ(tokens.result, RunningUnderWine() ? kSandboxAppContainerTokenFailed : kSandboxOk);
}

TEST(TargetTokensTest, LowboxTokensThroughTheSeam) {
  std::unique_ptr<AppContainer> container = Lowbox();
  ASSERT_TRUE(container->AddCapabilitySidString(L"S-1-15-3-1"));
  ASSERT_TRUE(container->AddImpersonationCapabilitySidString(L"S-1-15-3-2"));
  g_app_container_calls = 0;
  g_fail_app_container_call = 0;
  RecordingPlatformCalls recorder;
  recorder.next().create_app_container_token = CopyAsAppContainerToken;
  TargetTokenSettings settings;
  settings.lockdown_level = kTokenLockdown;
  settings.initial_level = kTokenRestrictedSameAccess;
  settings.app_container = container.get();
  TargetTokens tokens = BuildTargetTokens(settings);
  ASSERT_EQ(tokens.result, kSandboxOk);
  EXPECT_EQ(TypeOf(tokens.lockdown.get()), TokenPrimary);
  EXPECT_EQ(TypeOf(tokens.initial.get()), TokenImpersonation);

  // The lockdown token with the capabilities, then the initial one with the
  // impersonation capabilities; both for the container SID.
  const auto calls = recorder.Calls("CreateAppContainerToken");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].sids, std::vector<std::string>{"S-1-15-2-1-2-3-4-5-6-7"});
  EXPECT_EQ(calls[0].restricting_sids, std::vector<std::string>{"S-1-15-3-1"});
  EXPECT_EQ(calls[0].sid_attributes, std::vector<uint32_t>{SE_GROUP_ENABLED});
  EXPECT_EQ(calls[1].restricting_sids, std::vector<std::string>{"S-1-15-3-2"});

  // The lowbox token's DACL: container SID revoked, all application packages granted
  // TOKEN_ALL_ACCESS; read back from the real token.
  const std::vector<AceRecord> grant = {{ACCESS_ALLOWED_ACE_TYPE, 0, 0xF01FF, "S-1-15-2-1"}};
  const auto set = recorder.Calls("SetSecurityInfo");
  ASSERT_EQ(set.size(), 2u);
  EXPECT_EQ(set[0].values, (std::vector<uint64_t>{SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION}));
  EXPECT_TRUE(std::find(set[0].aces.begin(), set[0].aces.end(), grant[0]) != set[0].aces.end())
      << sandbox::test::PrintAces(set[0].aces);
  const auto entries = recorder.Calls("SetEntriesInAclW");
  const auto edit = std::find_if(entries.begin(), entries.end(), [](const auto& call) {
    return call.sids.size() == 2 && call.sids[0] == "S-1-15-2-1-2-3-4-5-6-7";
  });
  ASSERT_NE(edit, entries.end());
  EXPECT_EQ(edit->sids[1], "S-1-15-2-1");
  EXPECT_EQ(edit->values, (std::vector<uint64_t>{2u, REVOKE_ACCESS, GRANT_ACCESS}));
  std::optional<std::vector<AceRecord>> lockdown_dacl =
      sandbox::test::ReadObjectDacl(tokens.lockdown.get(), SE_KERNEL_OBJECT);
  ASSERT_TRUE(lockdown_dacl);
  EXPECT_EQ(*lockdown_dacl, set[0].aces);
  // The initial token's duplicate keeps the app-container token's DACL.
  std::optional<std::vector<AceRecord>> initial_dacl =
      sandbox::test::ReadObjectDacl(tokens.initial.get(), SE_KERNEL_OBJECT);
  ASSERT_TRUE(initial_dacl);
  EXPECT_EQ(*initial_dacl, set[1].aces);
}

TEST(TargetTokensTest, AppContainerFailuresReportTheirStep) {
  std::unique_ptr<AppContainer> lowbox = Lowbox();
  AppContainer derived(L"quasar.test", *SidFromString(L"S-1-15-2-9-9-9-9-9-9-9"),
                       kAppContainerDerived);
  struct Case {
    const char* name;
    const AppContainer* container;
    int fail_call;
    bool fail_dacl;
    int result;
  };
  const Case kCases[] = {
      {"lowbox token", lowbox.get(), 1, false, kSandboxAppContainerTokenFailed},
      {"lowbox DACL", lowbox.get(), 0, true, kSandboxAppContainerTokenDaclFailed},
      {"lowbox impersonation", lowbox.get(), 2, false,
       kSandboxAppContainerImpersonationTokenFailed},
      // A derived container changes only the initial token.
      {"derived impersonation", &derived, 1, false,
       kSandboxAppContainerImpersonationTokenFailed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    g_app_container_calls = 0;
    g_fail_app_container_call = c.fail_call;
    RecordingPlatformCalls recorder;
    recorder.next().create_app_container_token = CopyAsAppContainerToken;
    if (c.fail_dacl) {
      recorder.next().set_security_info = [](HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID,
                                             PSID, PACL, PACL) -> DWORD {
        return ERROR_ACCESS_DENIED;
      };
    }
    TargetTokenSettings settings;
    settings.app_container = c.container;
    EXPECT_EQ(BuildTargetTokens(settings).result, c.result);
  }
  g_fail_app_container_call = 0;
}

}  // namespace
}  // namespace sandbox
