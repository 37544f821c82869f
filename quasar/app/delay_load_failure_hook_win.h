// The process's delay-load failure hook. The toolchain's delay-load support routine
// calls it when a delay-loaded DLL (kestrel.exe delay-loads USER32.dll, SHELL32.dll,
// ADVAPI32.dll and VERSION.dll) or one of its functions cannot be resolved.
//
// In the browser process the hook is disabled and returns null, so the support routine
// raises its usual exception. Elsewhere a failure with ERROR_COMMITMENT_LIMIT is an
// out-of-memory termination, a thread that declared it tolerates failures gets null,
// and every other failure ends the process by an immediate crash whose dump holds the
// DLL name and the error code.
//
// Defining the hook in this file installs it: the support routine reads the variable
// __pfnDliFailureHook2, and this file's definition replaces the toolchain's null one.
#ifndef QUASAR_APP_DELAY_LOAD_FAILURE_HOOK_WIN_H_
#define QUASAR_APP_DELAY_LOAD_FAILURE_HOOK_WIN_H_

#include "base/win/windows_include.h"

struct DelayLoadInfo;

namespace quasar {

// The hook itself (reason is one of dliFailLoadLib, dliFailGetProc).
FARPROC WINAPI DelayLoadFailureHook(unsigned reason, DelayLoadInfo* info);

// Sets the hook-disabled flag (browser process only, at start-up).
void DisableDelayLoadFailureHook();
bool IsDelayLoadFailureHookDisabled();
// Makes sure this module's hook is the one the support routine calls. Returns true
// when it is (always, once this file is linked in).
bool IsDelayLoadFailureHookInstalled();

// While an instance lives, the hook returns null for failures on the calling thread
// (used around an explicit load of all imports of a delay-loaded DLL whose absence the
// caller handles). Restores the thread's previous state when it goes away.
class ScopedTolerateDelayLoadFailures {
 public:
  ScopedTolerateDelayLoadFailures();
  ~ScopedTolerateDelayLoadFailures();
  ScopedTolerateDelayLoadFailures(const ScopedTolerateDelayLoadFailures&) = delete;
  ScopedTolerateDelayLoadFailures& operator=(const ScopedTolerateDelayLoadFailures&) = delete;

 private:
  const bool previous_;
};

}  // namespace quasar

#endif  // QUASAR_APP_DELAY_LOAD_FAILURE_HOOK_WIN_H_
