// TargetServicesBase: the sandbox as a target process sees it, one static object per
// process (the SandboxTarget that the loader hands a sandboxed child's main module).
// It keeps no state of its own: the lifecycle lives in the process's TargetState,
// which the interceptors read too, and everything the broker prepared lives in the
// variables it wrote into this process (target_variables_win.h).
//
//   SandboxTarget* target = TargetServicesBase::GetInstance();
//   target->Initialize();            // state 1: forwarding to the broker may start
//   ... start-up work that needs the initial token ...
//   target->LowerRights();           // state 3, or the process has ended
//
// LowerRights ends the process (TerminateProcess) when a step fails, with that step's
// exit code below: a target that cannot lower its rights never runs further.
#ifndef SANDBOX_WIN_SRC_TARGET_SERVICES_TARGET_SERVICES_WIN_H_
#define SANDBOX_WIN_SRC_TARGET_SERVICES_TARGET_SERVICES_WIN_H_

#include <stddef.h>
#include <stdint.h>

#include "base/win/windows_include.h"
#include "sandbox/win/src/sandbox_api.h"
#include "sandbox/win/src/target_services/lower_rights_calls_win.h"

namespace sandbox {

// Exit codes of a target whose LowerRights failed.
inline constexpr UINT kTargetIntegrityExitCode = 7006;        // delayed integrity level
inline constexpr UINT kTargetRevertExitCode = 7007;           // RevertToSelf
inline constexpr UINT kTargetRegistryCloseExitCode = 7008;    // a cached root key
inline constexpr UINT kTargetRegistryCacheExitCode = 7009;    // RegDisablePredefinedCache
inline constexpr UINT kTargetHandleCloserExitCode = 7010;     // the handle closer
inline constexpr UINT kTargetMitigationsExitCode = 7011;      // delayed mitigations
inline constexpr UINT kTargetLocaleExitCode = 7013;           // GetUserDefaultLocaleName

class TargetServicesBase final : public SandboxTarget {
 public:
  // The process's object; it lives until the process ends.
  static TargetServicesBase* GetInstance();

  // Raises the state to at least 1. Returns 0.
  int Initialize() override;
  // The delegate data the broker placed after the IPC area and the rules, mapping the
  // shared section if needed. False before Initialize, without data, or when the
  // section cannot be mapped.
  bool DelegateData(const uint8_t** data, size_t* size) override;
  // Sets the delayed integrity level, drops the initial token, releases the registry
  // and locale state cached under it, runs the handle closer and applies the delayed
  // mitigations; state 3 afterwards. Any failure ends the process with its code.
  void LowerRights() override;
  // The lifecycle state (0..3).
  int State() const override;

  // Test-only: the calls LowerRights makes from now on (null: the real ones). The
  // table must outlive its use.
  static void SetLowerRightsCallsForTesting(const LowerRightsCalls* calls);

 private:
  constexpr TargetServicesBase() = default;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_SERVICES_TARGET_SERVICES_WIN_H_
