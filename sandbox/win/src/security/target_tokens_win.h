// The two tokens of a target: the lockdown token (the new process's primary token) and
// the initial token (the impersonation token its main thread starts with), made from a
// policy's token settings, with app-container tokens when the policy has a container.
//
//   TargetTokenSettings settings;
//   settings.lockdown_level = kTokenLockdown;
//   settings.initial_level = kTokenRestrictedSameAccess;
//   TargetTokens tokens = BuildTargetTokens(settings);
//   if (tokens.result != kSandboxOk) ...fail the spawn with tokens.result...
#ifndef SANDBOX_WIN_SRC_SECURITY_TARGET_TOKENS_WIN_H_
#define SANDBOX_WIN_SRC_SECURITY_TARGET_TOKENS_WIN_H_

#include <optional>
#include <string>

#include "base/win/scoped_handle_win.h"
#include "sandbox/win/src/security/app_container_win.h"
#include "sandbox/win/src/security/security_level.h"

namespace sandbox {

// The token fields of a policy's configuration.
struct TargetTokenSettings {
  int lockdown_level = kTokenLockdown;  // TokenPreset
  int initial_level = kTokenLockdown;   // TokenPreset
  int integrity = kIntegrityNone;       // IntegrityLabel of both tokens
  bool random_restricting_sid = false;
  bool lockdown_default_dacl = false;
  std::optional<std::wstring> dacl_condition;
  const AppContainer* app_container = nullptr;  // not owned; may be null
};

struct TargetTokens {
  int result = 0;  // SandboxResult: 0, 49, 51, 52, 53 or 61
  base::win::ScopedHandle lockdown;
  base::win::ScopedHandle initial;
};

[[nodiscard]] TargetTokens BuildTargetTokens(const TargetTokenSettings& settings);

// A fresh random SID for one spawn (fatal when the random source fails).
Sid MakeRandomRestrictingSid();

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_SECURITY_TARGET_TOKENS_WIN_H_
