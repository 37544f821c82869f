// The real calls of LowerRights.
#include "sandbox/win/src/target_services/lower_rights_calls_win.h"

#include "sandbox/win/src/mitigations/process_mitigations_win.h"
#include "sandbox/win/src/security/restricted_token_win.h"
#include "sandbox/win/src/target_services/handle_closer_win.h"

namespace sandbox {
namespace {

bool RunHandleCloser(const HandleCloseFlags& flags) {
  HandleCloser closer(flags);
  return closer.Run();
}

bool ApplyMitigations(MitigationSet already_applied, MitigationSet additional) {
  return ApplyToCurrentProcess(already_applied, additional);
}

}  // namespace

const LowerRightsCalls& RealLowerRightsCalls() {
  // Imported functions have no constant address: the table is made on first use.
  static const LowerRightsCalls calls = {
      &::OpenProcessToken,          &LabelToken,
      &::RevertToSelf,              &::RegOpenKeyExW,
      &::RegCloseKey,               &::RegDisablePredefinedCache,
      &::GetUserDefaultLocaleName,  &RunHandleCloser,
      &ApplyMitigations,
  };
  return calls;
}

}  // namespace sandbox
