// Real targets spawned through a broker, for tests.
#include "sandbox/win/src/test/broker_test_targets_win.h"

#include <utility>

#include "base/logging.h"
#include "sandbox/win/src/security/security_level.h"
#include "sandbox/win/src/test/target_spawn_win.h"

namespace sandbox::test {

void RecordingBrokerDelegate::OnCreateThreadActionCreateFailure(uint32_t windows_error) {
  // The error is stored before the count is raised, so a test that sees the new count reads this
  // error or a later one, not an older one.
  last_error_.store(windows_error);
  create_failures_.fetch_add(1);
  ThreadBrokerDelegate::OnCreateThreadActionCreateFailure(windows_error);
}

void RecordingBrokerDelegate::OnCreateThreadActionDuplicateFailure(uint32_t windows_error) {
  last_error_.store(windows_error);
  duplicate_failures_.fetch_add(1);
  ThreadBrokerDelegate::OnCreateThreadActionDuplicateFailure(windows_error);
}

BrokerTestTargets::BrokerTestTargets() {
  // The first user32 call may pull explorer.exe into the next job under Wine; make it
  // before any job exists.
  GetProcessWindowStation();
  broker_ = std::make_unique<BrokerServicesBase>();
  delegate_ = new RecordingBrokerDelegate();
  CHECK_EQ(broker_->Initialize(delegate_), 0) << "the test broker";
}

BrokerTestTargets::~BrokerTestTargets() = default;

SandboxPolicy* BrokerTestTargets::LockdownPolicy() {
  SandboxPolicy* policy = broker_->NewPolicy();
  // The initial token's level comes first, the lockdown token's second.
  CHECK_EQ(policy->Config()->SetTokenLevels(kTokenRestrictedSameAccess, kTokenLockdown), 0);
  CHECK_EQ(policy->Config()->ConfigureJob(kJobLockdown, 0), 0);
  return policy;
}

SpawnedTarget BrokerTestTargets::Spawn(SandboxPolicy* policy, const std::wstring& child,
                                       const std::vector<std::wstring>& args) {
  const std::wstring line = TargetCommandLine(child, args);
  SpawnOutcome outcome;
  broker_->StartTarget(line.c_str(), policy, OnSpawned, &outcome);
  // Replies run on this thread, inside the loop, until OnSpawned has counted a call. A RunReplies
  // call in progress can carry the wait somewhat past the deadline.
  const ULONGLONG deadline = GetTickCount64() + 30000;
  while (outcome.calls == 0 && GetTickCount64() < deadline) delegate_->RunReplies(500);
  SpawnedTarget target;
  // Without a reply the target keeps its defaults: result -1 and no handles, which RunToExit
  // answers with nullopt.
  if (outcome.calls == 0) return target;
  target.result = outcome.result.result;
  target.last_error = outcome.result.last_error;
  target.process_id = outcome.result.process_id;
  target.process = std::move(outcome.process);
  target.thread = std::move(outcome.thread);
  return target;
}

std::optional<DWORD> BrokerTestTargets::RunToExit(SpawnedTarget& target, DWORD timeout_ms) {
  // ResumeThread returns the previous suspend count. 1 means the thread runs now; 0 (already
  // running), 2 (still suspended) and the failure value all give nullopt, so a second call for the
  // same target does too.
  if (!target.thread.is_valid() || ResumeThread(target.thread.get()) != 1) return std::nullopt;
  // A timeout does not end the child. The wait must precede GetExitCodeProcess, which reports
  // STILL_ACTIVE for a running process.
  if (WaitForSingleObject(target.process.get(), timeout_ms) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!GetExitCodeProcess(target.process.get(), &code)) return std::nullopt;
  return code;
}

}  // namespace sandbox::test
