// SandboxResult: the result codes of sandbox operations (0 = success). The numbers are
// part of the broker's interface (a spawn callback receives them), so they never
// change; each names the step that failed.
#ifndef SANDBOX_WIN_SRC_SANDBOX_RESULT_H_
#define SANDBOX_WIN_SRC_SANDBOX_RESULT_H_

namespace sandbox {

enum SandboxResult : int {
  kSandboxOk = 0,
  kSandboxGenericFailure = 1,
  kSandboxBadParameters = 2,
  kSandboxUnsupported = 3,  // not available on this Windows version
  // IPC (set-up and the outcome of one call).
  kSandboxIpcSetupFailed = 4,       // the IPC server could not be started; no free channel
  kSandboxIpcRequestInvalid = 5,    // request malformed, or no handler for it
  kSandboxIpcHandlerRefused = 6,    // the handler refused the request
  kSandboxNtdllNotLoaded = 7,
  kSandboxUnexpectedCall = 8,       // already initialised; already has a target; bad handle
  kSandboxIpcChannelError = 10,     // the wait failed or the broker is gone
  kSandboxAttributeListFailed = 17,
  kSandboxCreateProcessFailed = 18,
  kSandboxImpersonationTokenFailed = 21,
  kSandboxSectionCreateFailed = 25,
  kSandboxSectionDuplicateFailed = 26,
  kSandboxSectionMapFailed = 27,
  kSandboxBasicInterceptionsFailed = 29,
  kSandboxDispatcherInterceptionsFailed = 30,
  kSandboxSystemFunctionTableFailed = 32,
  kSandboxHandleCloserFailed = 33,
  // Interceptions.
  kSandboxPatchDescriptionSizeMismatch = 38,
  kSandboxPatchDescriptionPlacementFailed = 39,
  kSandboxServicePatchFailed = 40,
  kSandboxThunkHeaderFailed = 42,
  // Desktops and window stations.
  kSandboxDesktopFailed = 11,              // creation failed, no name, switch failed
  kSandboxWindowStationFailed = 12,        // creation failed
  kSandboxRestoreWindowStationFailed = 13,
  kSandboxNoCurrentWindowStation = 34,
  kSandboxWindowStationDaclFailed = 35,
  kSandboxNoCurrentDesktop = 36,
  kSandboxDesktopDaclFailed = 37,
  // App containers.
  kSandboxAppContainerProfileFailed = 44,
  kSandboxInvalidLowboxSid = 48,
  // Tokens.
  kSandboxLockdownTokenFailed = 49,
  kSandboxAppContainerTokenFailed = 51,
  kSandboxAppContainerTokenDaclFailed = 52,
  kSandboxInitialTokenFailed = 53,
  // Spawning and setting up a target.
  kSandboxJobCreateFailed = 47,
  kSandboxDesktopLabelFailed = 50,
  kSandboxCopyVariableFailed = 57,       // WriteProcessMemory failed
  kSandboxCopyVariableShortWrite = 58,   // fewer bytes written than asked
  kSandboxBrokerInitFailed = 59,         // completion port or events thread
  kSandboxJobActiveProcessLimitFailed = 60,
  kSandboxAppContainerImpersonationTokenFailed = 61,
  kSandboxNotMainExecutable = 64,
  kSandboxImageCheckReadFailed = 66,
  kSandboxImageCheckShortRead = 67,
  kSandboxImageCheckMismatch = 68,
  kSandboxRulesCompileFailed = 69,
  kSandboxAppShimClearFailed = 72,
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_SANDBOX_RESULT_H_
