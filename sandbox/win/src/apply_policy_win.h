// Applying a policy to a created target: what the broker does to a suspended child
// between its creation and the moment the caller resumes it. The job's active-process
// limit, the application-compatibility shim pointer, and the values the child reads
// at start-up written into its copies of this executable's globals.
//
//   int result = ApplyPolicyToTarget(*policy, info.hProcess, info.dwProcessId);
//   if (result != 0) ...terminate the child; the spawn fails with `result`...
//
// On failure the last error holds the failing call's error and nothing of the target
// is kept (the broker's hold on the process is destroyed, which terminates it with
// exit code 1).
#ifndef SANDBOX_WIN_SRC_APPLY_POLICY_WIN_H_
#define SANDBOX_WIN_SRC_APPLY_POLICY_WIN_H_

#include <stdint.h>

#include "base/win/windows_include.h"
#include "sandbox/win/src/sandbox_policy_base_win.h"

namespace sandbox {

// The PEB offset of the application-compatibility shim data pointer (64-bit).
inline constexpr uint64_t kPebAppCompatShimOffset = 0x2D8;

// Applies `policy` (frozen, with its job made) to the process; on success the policy
// holds the target. Returns a SandboxResult: 0; 8 when the policy already has a target
// or the handle is invalid; 60 when the job's active-process limit cannot be set; 72
// when the shim pointer cannot be cleared.
[[nodiscard]] int ApplyPolicyToTarget(SandboxPolicyBase& policy, HANDLE process,
                                      uint32_t process_id);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_APPLY_POLICY_WIN_H_
