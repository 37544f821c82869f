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
  kSandboxAppContainerImpersonationTokenFailed = 61,
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_SANDBOX_RESULT_H_
