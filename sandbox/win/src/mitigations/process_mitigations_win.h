// Applying a MitigationSet on Windows: the creation-policy words of a new process for
// this system, the post-start steps on the running process, the one thread-level
// mitigation, and the process-wide applied set. Every call goes through PlatformCalls,
// the Windows version value included.
//
//   RecordStartingMitigations(0x1000);
//   if (!ApplyToCurrentProcess(AppliedMitigations(), 0x403)) ...
#ifndef SANDBOX_WIN_SRC_MITIGATIONS_PROCESS_MITIGATIONS_WIN_H_
#define SANDBOX_WIN_SRC_MITIGATIONS_PROCESS_MITIGATIONS_WIN_H_

#include "base/win/windows_include.h"
#include "sandbox/win/src/mitigations/process_mitigations.h"

namespace sandbox {

// The Windows version value of this process (PlatformCalls::windows_version).
int WindowsVersionValue();

// `flags` converted for PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY on this system: the
// words are intersected with the platform's supported mask, read once per process with
// GetProcessMitigationPolicy(ProcessMitigationOptionsMask) (fatal when that fails).
CreationMitigations ConvertForCreation(MitigationSet flags);

// The number of process-creation attributes `mitigations` needs: the mitigation policy
// when either word is non-zero, and the component filter when it is set.
int CreationAttributeCount(const CreationMitigations& mitigations);

// Writes those attributes into `list` (initialised for at least that many) with
// UpdateProcThreadAttribute: PROC_THREAD_ATTRIBUTE_MITIGATION_POLICY (0x20007, 8 or 16
// bytes), then the component filter (0x2001A, 4 bytes), whose ERROR_NOT_SUPPORTED
// counts as written (systems before Windows 10 have no such attribute). The list points
// into `mitigations`, which must outlive it. Returns the number written, or -1 (logged)
// on failure.
[[nodiscard]] int WriteCreationMitigationAttributes(LPPROC_THREAD_ATTRIBUTE_LIST list,
                                                    const CreationMitigations* mitigations);

// Applies what `additional` adds to `already_applied` to this process, in the fixed
// order of PlanPostStartMitigations. True when every step succeeded (or there was
// nothing to do); a failed SetProcessMitigationPolicy is fatal. Each successful step
// adds its bits to the applied set.
[[nodiscard]] bool ApplyToCurrentProcess(MitigationSet already_applied,
                                         MitigationSet additional);

// Only kMitigationDynamicCodeOptOutThisThread is allowed (false for any other bit): on
// version values above 8 the calling thread opts out of the dynamic-code prohibition.
[[nodiscard]] bool ApplyToCurrentThread(MitigationSet flags);

// The process-wide applied set: the starting mitigations recorded at launch plus every
// bit applied since.
MitigationSet AppliedMitigations();
void RecordStartingMitigations(MitigationSet flags);

// Test-only: forgets the applied set and the cached platform mask.
void ResetMitigationStateForTesting();

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_MITIGATIONS_PROCESS_MITIGATIONS_WIN_H_
