// Applying a policy to a created, still suspended target.
#include "sandbox/win/src/apply_policy_win.h"

#include <memory>
#include <vector>

#include "base/logging.h"
#include "sandbox/win/src/applied_target_win.h"
#include "sandbox/win/src/platform_calls_win.h"
#include "sandbox/win/src/sandbox_result.h"
#include "sandbox/win/src/security_level.h"
#include "sandbox/win/src/served_ipc_tags.h"
#include "sandbox/win/src/target_process_win.h"

#include <winternl.h>

namespace sandbox {

namespace {

// Jobs of the two tightest presets admit no process beyond the target itself.
[[nodiscard]] bool LimitActiveProcesses(HANDLE job) {
  // Reads the job's current limits first and changes only one of them below, because the set call
  // replaces the whole structure. Starting from zeros would wipe the limits the job was made with.
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  static_assert(sizeof(limits) == 144);
  if (!QueryInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                 sizeof(limits), nullptr)) {
    PLOG(ERROR) << "QueryInformationJobObject(extended limits)";
    return false;
  }
  limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
  // The target is already in the job, so a limit of 0 does not end it. It makes the next process
  // that would join exceed the limit, and Windows refuses that one.
  limits.BasicLimitInformation.ActiveProcessLimit = 0;
  if (!Platform().set_information_job_object(job, JobObjectExtendedLimitInformation, &limits,
                                             sizeof(limits))) {
    PLOG(ERROR) << "SetInformationJobObject(active process limit)";
    return false;
  }
  return true;
}

using NtQueryInformationProcessFunction = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID,
                                                           ULONG, PULONG);

// Clears the child's shim data pointer so that no compatibility shim engine loads.
[[nodiscard]] bool ClearAppShim(HANDLE process) {
  // Resolved on the first call and kept, as the address of an ntdll export stays the same while
  // the process lives.
  static const auto query = reinterpret_cast<NtQueryInformationProcessFunction>(
      reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  CHECK(query) << "ntdll has no NtQueryInformationProcess";
  PROCESS_BASIC_INFORMATION basic = {};
  static_assert(sizeof(basic) == 48);
  ULONG returned = 0;
  // A negative NTSTATUS means failure. Success with a short answer is refused as well, since
  // PebBaseAddress might then be unfilled.
  const NTSTATUS status =
      query(process, ProcessBasicInformation, &basic, sizeof(basic), &returned);
  if (status < 0 || returned != sizeof(basic) || !basic.PebBaseAddress) {
    LOG(ERROR) << "NtQueryInformationProcess(ProcessBasicInformation): status 0x" << std::hex
               << static_cast<uint32_t>(status) << ", " << std::dec << returned << " bytes";
    // The native call reports through its return value and leaves the last error alone, so one is
    // set here for the caller, who reads GetLastError after a failed result.
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  const uint64_t zero = 0;
  SIZE_T written = 0;
  // This address is meaningful only in the child, so it goes to WriteProcessMemory and is not
  // dereferenced here. With a PEB at 0x7000 the eight zero bytes go to 0x72D8.
  void* address = reinterpret_cast<uint8_t*>(basic.PebBaseAddress) + kPebAppCompatShimOffset;
  if (!WriteProcessMemory(process, address, &zero, sizeof(zero), &written) ||
      written != sizeof(zero)) {
    PLOG(ERROR) << "WriteProcessMemory(PEB shim data)";
    return false;
  }
  return true;
}

}  // namespace

int ApplyPolicyToTarget(SandboxPolicyBase& policy, HANDLE process, uint32_t process_id) {
  // 1. The broker's own hold on the process.
  if (policy.HasTarget()) return kSandboxUnexpectedCall;
  std::unique_ptr<TargetProcess> target = TargetProcess::Create(process, process_id);
  if (!target) return kSandboxUnexpectedCall;
  PolicyConfigBase& config = *policy.config();

  // 2. No further process in the tightest jobs.
  const int job_level = config.CurrentJobLevel();
  if ((job_level == kJobLockdown || job_level == kJobLimitedUser) &&
      !LimitActiveProcesses(policy.job())) {
    return kSandboxJobActiveProcessLimitFailed;
  }

  // 3. The shim pointer.
  if (config.zero_app_shim() && !ClearAppShim(target->process())) {
    return kSandboxAppShimClearFailed;
  }

  // 10. The policy keeps the target.
  policy.AttachTarget(
      std::make_unique<AppliedTarget>(std::move(target), ServedIpcTags(config.compiled_rules())));
  return kSandboxOk;
}

}  // namespace sandbox
