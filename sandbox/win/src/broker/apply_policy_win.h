// Applying a policy to a created target: what the broker does to a suspended child
// between its creation and the moment the caller resumes it. The job's active-process
// limit, the application-compatibility shim pointer, the interceptions patched into
// its ntdll, and the values the child reads at start-up written into its copies of
// this executable's globals.
//
//   int result = ApplyPolicyToTarget(*policy, info.hProcess, info.dwProcessId, wait_pool);
//   if (result != 0) ...terminate the child; the spawn fails with `result`...
//
// On failure the last error holds the failing call's error and nothing of the target
// is kept (the broker's hold on the process is destroyed, which terminates it with
// exit code 1).
#ifndef SANDBOX_WIN_SRC_BROKER_APPLY_POLICY_WIN_H_
#define SANDBOX_WIN_SRC_BROKER_APPLY_POLICY_WIN_H_

#include <stdint.h>

#include "base/win/windows_include.h"
#include "sandbox/win/src/ipc/wait_pool_win.h"
#include "sandbox/win/src/policy/sandbox_policy_base_win.h"
#include "sandbox/win/src/sandbox_api.h"

namespace sandbox {

// The PEB offset of the application-compatibility shim data pointer (64-bit).
inline constexpr uint64_t kPebAppCompatShimOffset = 0x2D8;

// Applies `policy` (frozen, with its job made) to the process, whose IPC server waits
// on `wait_pool` (the broker's; it outlives the target). `delegate` (may be null; it
// outlives the target) hears of the threads the target asks for that cannot be made.
// On success the policy holds
// the target. Returns a SandboxResult: 0; 8 when the policy already has a target or
// the handle is invalid; the image-marker codes (66, 67, 68) when the child does not
// run this executable, checked before anything is written into it; 60 when the job's active-process limit cannot be set; 72 when
// the shim pointer cannot be cleared; 30 when a subsystem cannot set up the
// interceptions of its rules; 29 when the basic interceptions cannot be recorded; the
// installer's codes (2, 7, 8, 38, 39, 40, 42, 57, 58); 32 / 33 when the system
// function table / the handle-closing flags cannot be written; the shared section's
// and IPC server's codes (4, 25, 26, 27, 57, 58, 66, 67, 68); 2 when the delayed
// mitigations have bits that cannot be applied after start; 57 / 58 for the other
// values written into the child.
[[nodiscard]] int ApplyPolicyToTarget(SandboxPolicyBase& policy, HANDLE process,
                                      uint32_t process_id, WaitPool* wait_pool,
                                      BrokerDelegate* delegate = nullptr);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_APPLY_POLICY_WIN_H_
