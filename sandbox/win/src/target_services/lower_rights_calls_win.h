// LowerRightsCalls: the Windows calls (and the two sandbox steps) that
// TargetServicesBase::LowerRights makes, in one table, so that a test running in a real
// target can make any one step fail and watch the target end with that step's code.
// Outside tests the real table is always in force.
//
//   LowerRightsCalls calls = RealLowerRightsCalls();
//   calls.revert_to_self = [] { SetLastError(ERROR_ACCESS_DENIED); return FALSE; };
//   TargetServicesBase::SetLowerRightsCallsForTesting(&calls);
#ifndef SANDBOX_WIN_SRC_TARGET_SERVICES_LOWER_RIGHTS_CALLS_WIN_H_
#define SANDBOX_WIN_SRC_TARGET_SERVICES_LOWER_RIGHTS_CALLS_WIN_H_

#include <stdint.h>

#include "base/win/windows_include.h"
#include "sandbox/win/src/mitigations/process_mitigations.h"
#include "sandbox/win/src/target/target_variables_win.h"

namespace sandbox {

struct LowerRightsCalls {
  decltype(&::OpenProcessToken) open_process_token;
  // Sets the token's integrity level to S-1-16-`rid` (LabelToken).
  bool (*label_token)(HANDLE token, uint32_t rid);
  decltype(&::RevertToSelf) revert_to_self;
  decltype(&::RegOpenKeyExW) reg_open_key;
  decltype(&::RegCloseKey) reg_close_key;
  decltype(&::RegDisablePredefinedCache) reg_disable_predefined_cache;
  decltype(&::GetUserDefaultLocaleName) get_user_default_locale_name;
  // Runs the handle closer with `flags` (HandleCloser::Run).
  bool (*close_handles)(const HandleCloseFlags& flags);
  // Applies `additional` on top of `already_applied` (ApplyToCurrentProcess).
  bool (*apply_mitigations)(MitigationSet already_applied, MitigationSet additional);
};

// The real functions.
const LowerRightsCalls& RealLowerRightsCalls();

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_SERVICES_LOWER_RIGHTS_CALLS_WIN_H_
