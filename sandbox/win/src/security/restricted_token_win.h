// Restricted tokens for targets: a token derived from the browser's process token by a
// token preset (which groups become deny-only, which SIDs restrict it, which privileges
// go), with a new default DACL and optionally an integrity label. Every call that
// shapes the token goes through PlatformCalls.
//
//   RestrictedTokenRequest request;
//   request.level = kTokenLockdown;
//   request.integrity = kIntegrityLow;
//   std::optional<base::win::ScopedHandle> token = BuildRestrictedToken(request);
#ifndef SANDBOX_WIN_SRC_SECURITY_RESTRICTED_TOKEN_WIN_H_
#define SANDBOX_WIN_SRC_SECURITY_RESTRICTED_TOKEN_WIN_H_

#include <stdint.h>

#include <optional>
#include <string>

#include "base/win/scoped_handle_win.h"
#include "sandbox/win/src/security/security_level.h"
#include "sandbox/win/src/security/sid.h"

namespace sandbox {

struct RestrictedTokenRequest {
  int level = kTokenLockdown;      // TokenPreset
  int integrity = kIntegrityNone;  // IntegrityLabel; kIntegrityNone keeps the label
  bool primary = true;             // false: an impersonation token (SecurityImpersonation)
  bool lockdown_default_dacl = false;
  // The per-spawn random SID: a restricting SID (levels 0..3) that the default DACL
  // grants GENERIC_ALL.
  std::optional<Sid> random_sid;
  // Name of a security attribute of the browser token: the default DACL then grants
  // the user only while that attribute keeps its current values (a conditional ACE).
  std::optional<std::wstring> dacl_condition;
};

// The token, or nullopt when the level is kTokenInvalid or any Windows call failed
// (logged). A level outside 0..6 or an integrity outside 0..7 is a fatal error.
[[nodiscard]] std::optional<base::win::ScopedHandle> BuildRestrictedToken(
    const RestrictedTokenRequest& request);
// The same, derived from `source` (a token opened with TOKEN_ALL_ACCESS) instead of the
// process token.
[[nodiscard]] std::optional<base::win::ScopedHandle> BuildRestrictedTokenFrom(
    HANDLE source, const RestrictedTokenRequest& request);

// SetTokenInformation(TokenIntegrityLevel) with S-1-16-`rid` and SE_GROUP_INTEGRITY.
[[nodiscard]] bool LabelToken(HANDLE token, uint32_t rid);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_SECURITY_RESTRICTED_TOKEN_WIN_H_
