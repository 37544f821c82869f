// The target services in real targets: children of this test executable that a broker
// spawned under the lockdown token, with an impersonation token on their main thread.
// Each child initialises the target services and lowers its rights; the calls that
// LowerRights makes are wrapped (and one of them made to fail) so that the child can
// check their order and values, and the parent checks the exit code.
#include "sandbox/win/src/target_services/target_services_win.h"
#include "sandbox/win/src/test/target_spawn_win.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/win/scoped_handle_win.h"
#include "sandbox/win/src/broker/broker_delegate_win.h"
#include "sandbox/win/src/broker/broker_services_win.h"
#include "sandbox/win/src/broker/sandboxed_process_win.h"
#include "sandbox/win/src/mitigations/process_mitigations.h"
#include "sandbox/win/src/security/security_level.h"
#include "sandbox/win/src/target/target_state.h"
#include "sandbox/win/src/target/target_variables_win.h"
#include "sandbox/win/src/target_services/handle_closer_win.h"
#include "test/child_process.h"

namespace sandbox {
namespace {

using base::win::ScopedHandle;

// --- The child ---------------------------------------------------------------------

// Which call fails in the child (one letter of the trace below), or none.
std::wstring g_fail;
// One letter per call LowerRights made: O open token, L label, R revert (r: before
// state 2), K/k a root key opened / refused, C a key closed, P predefined cache,
// N locale name, H handle closer, M mitigations.
std::string g_trace;
std::vector<HKEY> g_roots;
DWORD g_token_access = 0;
uint32_t g_label_rid = 0;
MitigationSet g_mitigations_applied = 0;
MitigationSet g_mitigations_added = 0;

bool Failing(const wchar_t* step) { return g_fail == step; }

BOOL WINAPI WrappedOpenProcessToken(HANDLE process, DWORD access, HANDLE* token) {
  g_trace += 'O';
  g_token_access = access;
  if (Failing(L"open_token")) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return RealLowerRightsCalls().open_process_token(process, access, token);
}

bool WrappedLabelToken(HANDLE token, uint32_t rid) {
  g_trace += 'L';
  g_label_rid = rid;
  if (Failing(L"label")) return false;
  return RealLowerRightsCalls().label_token(token, rid);
}

BOOL WINAPI WrappedRevertToSelf() {
  g_trace += TargetStateValue() == 2 ? 'R' : 'r';
  if (Failing(L"revert")) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return RealLowerRightsCalls().revert_to_self();
}

LSTATUS WINAPI WrappedRegOpenKey(HKEY root, LPCWSTR path, DWORD options, REGSAM access,
                                 PHKEY key) {
  g_roots.push_back(root);
  LSTATUS status = ERROR_ACCESS_DENIED;
  if (Failing(L"reg_close")) {
    *key = reinterpret_cast<HKEY>(uintptr_t{0x1234});  // "opens", then cannot be closed
    status = ERROR_SUCCESS;
  } else if (!Failing(L"reg_open") && path == nullptr && access == MAXIMUM_ALLOWED) {
    status = RealLowerRightsCalls().reg_open_key(root, path, options, access, key);
  }
  g_trace += status == ERROR_SUCCESS ? 'K' : 'k';
  return status;
}

LSTATUS WINAPI WrappedRegCloseKey(HKEY key) {
  g_trace += 'C';
  if (Failing(L"reg_close")) return ERROR_INVALID_HANDLE;
  return RealLowerRightsCalls().reg_close_key(key);
}

LSTATUS WINAPI WrappedRegDisablePredefinedCache() {
  g_trace += 'P';
  if (Failing(L"predefined_cache")) return ERROR_ACCESS_DENIED;
  return RealLowerRightsCalls().reg_disable_predefined_cache();
}

int WINAPI WrappedGetUserDefaultLocaleName(LPWSTR name, int characters) {
  g_trace += 'N';
  if (characters != 85) return 0;
  if (Failing(L"locale")) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  return RealLowerRightsCalls().get_user_default_locale_name(name, characters);
}

// Wine has no handle-table query; the closer gets every handle value that answers a
// type query instead (see handle_closer_win_test.cc).
bool ProbeHandles(std::vector<HANDLE>* handles) {
  handles->clear();
  for (uintptr_t value = 4; value <= 0x4000; value += 4) {
    const HANDLE handle = reinterpret_cast<HANDLE>(value);
    if (HandleCloser::TypeName(handle)) handles->push_back(handle);
  }
  return true;
}
constexpr HandleCloserQueries kProbingQueries = {&ProbeHandles, &HandleCloser::ObjectName};

bool WrappedCloseHandles(const HandleCloseFlags& flags) {
  g_trace += 'H';
  if (Failing(L"closer")) return false;
  HandleCloser::SetQueriesForTesting(&kProbingQueries);
  const bool closed = RealLowerRightsCalls().close_handles(flags);
  HandleCloser::SetQueriesForTesting(nullptr);
  return closed;
}

bool WrappedApplyMitigations(MitigationSet already_applied, MitigationSet additional) {
  g_trace += 'M';
  g_mitigations_applied = already_applied;
  g_mitigations_added = additional;
  if (Failing(L"mitigations")) return false;
  return RealLowerRightsCalls().apply_mitigations(already_applied, additional);
}

constexpr LowerRightsCalls kWrappedCalls = {
    &WrappedOpenProcessToken,  &WrappedLabelToken,
    &WrappedRevertToSelf,      &WrappedRegOpenKey,
    &WrappedRegCloseKey,       &WrappedRegDisablePredefinedCache,
    &WrappedGetUserDefaultLocaleName, &WrappedCloseHandles,
    &WrappedApplyMitigations,
};

bool ImpersonatesOnMainThread() {
  HANDLE raw = nullptr;
  if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, FALSE, &raw)) {
    ScopedHandle token(raw);
    return true;
  }
  return false;
}

// args: the failing step ("none", or a name above; "bad_integrity" and "bad_mitigations"
// spoil what the broker wrote), the expected trace without the registry letters, the
// expected delegate data ("-": none).
KESTREL_CHILD_MAIN(TargetLowersRights) {
  if (args.size() != 3) return 2;
  g_fail = args[0];
  const std::string expected_trace(args[1].begin(), args[1].end());
  if (!IsSandboxedProcess()) return 10;
  TargetServicesBase* target = TargetServicesBase::GetInstance();
  if (target != TargetServicesBase::GetInstance()) return 11;
  const uint8_t* data = nullptr;
  size_t size = 0;
  if (target->State() != 0 || target->DelegateData(&data, &size)) return 12;
  if (target->Initialize() != 0 || target->State() != 1) return 13;
  const bool has_data = target->DelegateData(&data, &size);
  if (args[2] == L"-" ? has_data
                      : !has_data || std::wstring(data, data + size) != args[2]) {
    return 14;
  }
  if (!ImpersonatesOnMainThread()) return 15;

  // What the policy's handle closer is to close: a section opened by hand.
  const HANDLE counters = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                             4096, L"windows_shell_global_counters");
  if (!counters) return 16;
  if (g_fail == L"bad_integrity") g_delayed_integrity_level = 9;
  if (g_fail == L"bad_mitigations") g_delayed_mitigations = g_delayed_mitigations | 0x4;
  TargetServicesBase::SetLowerRightsCallsForTesting(&kWrappedCalls);
  target->LowerRights();
  TargetServicesBase::SetLowerRightsCallsForTesting(nullptr);

  if (target->State() != 3) return 20;
  if (ImpersonatesOnMainThread() || GetLastError() != ERROR_NO_TOKEN) return 21;
  // The registry letters: three roots in order, each opened one closed again.
  std::string trace;
  for (size_t i = 0; i < g_trace.size(); ++i) {
    const char c = g_trace[i];
    if (c == 'k') continue;
    if (c == 'K') {
      if (i + 1 >= g_trace.size() || g_trace[i + 1] != 'C') return 22;
      ++i;
      continue;
    }
    trace += c;
  }
  if (g_roots != std::vector<HKEY>{HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT, HKEY_USERS}) return 23;
  if (trace != expected_trace) {
    fprintf(stderr, "trace %s, expected %s\n", g_trace.c_str(), expected_trace.c_str());
    return 24;
  }
  if (trace.find('O') != std::string::npos &&
      (g_token_access != TOKEN_ADJUST_DEFAULT || g_label_rid != 0x1000)) {
    return 25;
  }
  if (trace.find('M') != std::string::npos &&
      (g_mitigations_applied != g_starting_mitigations ||
       g_mitigations_added != g_delayed_mitigations)) {
    return 26;
  }
  const bool closer = g_handle_close_flags.enabled != 0;
  const std::optional<std::wstring> type = HandleCloser::TypeName(counters);
  if (closer == (type && *type == L"Section")) return 27;
  return 0;
}

// --- The parent --------------------------------------------------------------------

using sandbox::test::OnSpawned;
using sandbox::test::SpawnOutcome;
using sandbox::test::TargetCommandLine;

class TargetServicesTest : public testing::Test {
 protected:
  void SetUp() override {
    // The first user32 call may pull explorer.exe into the next job under Wine; make
    // it before any job exists.
    GetProcessWindowStation();
    broker_ = std::make_unique<BrokerServicesBase>();
    delegate_ = new ThreadBrokerDelegate();
    ASSERT_EQ(broker_->Initialize(delegate_), 0);
  }

  SandboxPolicy* LockdownPolicy() {
    SandboxPolicy* policy = broker_->NewPolicy("");
    EXPECT_EQ(policy->Config()->SetTokenLevels(kTokenRestrictedSameAccess, kTokenLockdown), 0);
    EXPECT_EQ(policy->Config()->ConfigureJob(kJobLockdown, 0), 0);
    return policy;
  }

  // Spawns the target, lets it run and returns its exit code (nullopt: no target).
  std::optional<uint32_t> Run(SandboxPolicy* policy, const std::vector<std::wstring>& args) {
    SpawnOutcome outcome;
    broker_->StartTarget(TargetCommandLine(L"TargetLowersRights", args).c_str(), policy,
                         OnSpawned, &outcome);
    const ULONGLONG deadline = GetTickCount64() + 30000;
    while (outcome.calls == 0 && GetTickCount64() < deadline) delegate_->RunReplies(500);
    EXPECT_EQ(outcome.result.result, 0) << "last error " << outcome.result.last_error;
    if (outcome.calls != 1 || outcome.result.result != 0) return std::nullopt;
    EXPECT_EQ(ResumeThread(outcome.thread.get()), 1u);
    if (WaitForSingleObject(outcome.process.get(), 30000) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "the target did not end";
      TerminateProcess(outcome.process.get(), 1);
      return std::nullopt;
    }
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(outcome.process.get(), &code));
    return code;
  }

  std::unique_ptr<BrokerServicesBase> broker_;
  ThreadBrokerDelegate* delegate_ = nullptr;  // owned by the broker
};

// Every delayed step set: integrity, handle closer (shell counters), mitigations.
void DelayEverything(PolicyConfig* config) {
  config->SetDelayedIntegrity(kIntegrityLow);
  config->CloseKernelObjectKind(0);
  EXPECT_EQ(config->SetDelayedMitigations(kMitigationHeapTerminate), 0);
}

TEST_F(TargetServicesTest, LowersRightsInOrder) {
  const std::string kData = "delegate data";
  struct Case {
    const char* what;
    bool delay;
    bool lockdown_default_dacl;
    bool data;
    const wchar_t* fail;
    const wchar_t* trace;
  };
  const Case kCases[] = {
      {"nothing delayed", false, false, false, L"none", L"RPN"},
      {"everything delayed", true, false, true, L"none", L"OLRPNHM"},
      // Under Wine a lockdown target cannot open its own token once it no longer
      // impersonates, whatever its default DACL; the integrity step opens the token
      // while the initial token still impersonates, so both default DACLs work.
      {"everything delayed, default DACL locked down", true, true, false, L"none",
       L"OLRPNHM"},
      {"no root key opens", false, false, false, L"reg_open", L"RPN"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SandboxPolicy* policy = LockdownPolicy();
    if (c.delay) DelayEverything(policy->Config());
    if (c.lockdown_default_dacl) policy->Config()->LockDownDefaultDacl();
    if (c.data) {
      policy->AttachDelegateData(reinterpret_cast<const uint8_t*>(kData.data()), kData.size());
    }
    const std::wstring data = c.data ? std::wstring(kData.begin(), kData.end()) : L"-";
    EXPECT_EQ(Run(policy, {c.fail, c.trace, data}), 0u)
        << "10 no target, 11-15 before LowerRights, 20 state, 21 still impersonating, "
           "22-24 calls, 25 integrity, 26 mitigations, 27 closer";
  }
}

TEST_F(TargetServicesTest, FailedStepEndsTheTargetWithItsCode) {
  struct Case {
    const wchar_t* fail;
    uint32_t code;
  };
  const Case kCases[] = {
      {L"open_token", kTargetIntegrityExitCode},
      {L"label", kTargetIntegrityExitCode},
      {L"bad_integrity", kTargetIntegrityExitCode},
      {L"revert", kTargetRevertExitCode},
      {L"reg_close", kTargetRegistryCloseExitCode},
      {L"predefined_cache", kTargetRegistryCacheExitCode},
      {L"locale", kTargetLocaleExitCode},
      {L"closer", kTargetHandleCloserExitCode},
      {L"mitigations", kTargetMitigationsExitCode},
      {L"bad_mitigations", kTargetMitigationsExitCode},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.fail, c.fail + wcslen(c.fail)));
    SandboxPolicy* policy = LockdownPolicy();
    DelayEverything(policy->Config());
    EXPECT_EQ(Run(policy, {c.fail, L"-", L"-"}), c.code);
  }
}

TEST(TargetServicesStateTest, OutsideATargetOnlyTheStateMoves) {
  ResetTargetStateForTesting();
  TargetServicesBase* target = TargetServicesBase::GetInstance();
  EXPECT_EQ(target->State(), 0);
  const uint8_t* data = reinterpret_cast<const uint8_t*>(1);
  size_t size = 1;
  EXPECT_FALSE(target->DelegateData(&data, &size));
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(target->Initialize(), 0);
  EXPECT_EQ(target->State(), 1);
  EXPECT_EQ(target->Initialize(), 0);
  EXPECT_EQ(target->State(), 1) << "raised at most to 1";
  EXPECT_FALSE(target->DelegateData(&data, &size)) << "no shared section in this process";
  ResetTargetStateForTesting();
}

}  // namespace
}  // namespace sandbox
