// The lockdown and initial tokens of a target.
#include "sandbox/win/src/security/target_tokens_win.h"

#include "base/logging.h"
#include "sandbox/win/src/platform/platform_calls_win.h"
#include "sandbox/win/src/sandbox_result.h"
#include "sandbox/win/src/security/acl_win.h"
#include "sandbox/win/src/security/restricted_token_win.h"
#include "base/win/scoped_local_memory_win.h"

namespace sandbox {

namespace {

using base::win::ScopedHandle;

std::optional<ScopedHandle> DuplicateAll(HANDLE token, TOKEN_TYPE type) {
  HANDLE out = nullptr;
  if (!Platform().duplicate_token_ex(token, TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                                     type, &out)) {
    PLOG(ERROR) << "DuplicateTokenEx";
    return std::nullopt;
  }
  return ScopedHandle(out);
}

// Lets every app-container process (not only this container) use the lowbox token.
bool AdjustLowboxTokenDacl(HANDLE token, const Sid& container_sid) {
  ACL* dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD error = Platform().get_security_info(token, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                                             nullptr, nullptr, &dacl, nullptr, &raw);
  ::base::win::ScopedLocalMemory<void> descriptor(raw);
  if (error != ERROR_SUCCESS) {
    LOG_CODE(ERROR, error) << "GetSecurityInfo (lowbox token)";
    return false;
  }
  ::base::win::ScopedLocalMemory<ACL> new_dacl;
  if (AddDaclEntries(dacl,
                     {{container_sid, kDaclRevoke, 0},
                      {*Sid::FromKnown(kKnownSidAllApplicationPackages), kDaclGrant,
                       TOKEN_ALL_ACCESS}},
                     &new_dacl) != ERROR_SUCCESS) {
    return false;
  }
  error = Platform().set_security_info(token, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, new_dacl.get(), nullptr);
  if (error != ERROR_SUCCESS) {
    LOG_CODE(ERROR, error) << "SetSecurityInfo (lowbox token)";
    return false;
  }
  return true;
}

// The initial token turned into an app-container impersonation token that keeps the
// DACL the system gave the app-container token.
std::optional<ScopedHandle> AppContainerImpersonationToken(HANDLE initial,
                                                           const AppContainer& container) {
  std::optional<ScopedHandle> container_token =
      CreateAppContainerTokenFor(initial, container, /*impersonation=*/true);
  if (!container_token) return std::nullopt;
  ACL* dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD error = Platform().get_security_info(container_token->get(), SE_KERNEL_OBJECT,
                                             DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                             nullptr, &raw);
  ::base::win::ScopedLocalMemory<void> descriptor(raw);
  if (error != ERROR_SUCCESS) {
    LOG_CODE(ERROR, error) << "GetSecurityInfo (app-container token)";
    return std::nullopt;
  }
  std::optional<ScopedHandle> impersonation =
      DuplicateAll(container_token->get(), TokenImpersonation);
  if (!impersonation) return std::nullopt;
  error = Platform().set_security_info(impersonation->get(), SE_KERNEL_OBJECT,
                                       DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                                       nullptr);
  if (error != ERROR_SUCCESS) {
    LOG_CODE(ERROR, error) << "SetSecurityInfo (app-container impersonation token)";
    return std::nullopt;
  }
  return impersonation;
}

}  // namespace

Sid MakeRandomRestrictingSid() {
  uint8_t random[16];
  CHECK(Platform().random_bytes(random, sizeof(random))) << "no random bytes for the SID";
  return Sid::FromRandomBytes(random);
}

TargetTokens BuildTargetTokens(const TargetTokenSettings& settings) {
  TargetTokens tokens;
  RestrictedTokenRequest request;
  request.integrity = settings.integrity;
  request.lockdown_default_dacl = settings.lockdown_default_dacl;
  request.dacl_condition = settings.dacl_condition;
  if (settings.random_restricting_sid) request.random_sid = MakeRandomRestrictingSid();

  request.level = settings.lockdown_level;
  request.primary = true;
  std::optional<ScopedHandle> lockdown = BuildRestrictedToken(request);
  if (!lockdown) {
    tokens.result = kSandboxLockdownTokenFailed;
    return tokens;
  }
  const AppContainer* container = settings.app_container;
  if (container && container->GetAppContainerType() == kAppContainerLowbox) {
    std::optional<ScopedHandle> lowbox =
        CreateAppContainerTokenFor(lockdown->get(), *container, /*impersonation=*/false);
    if (lowbox) lowbox = DuplicateAll(lowbox->get(), TokenPrimary);
    if (!lowbox) {
      tokens.result = kSandboxAppContainerTokenFailed;
      return tokens;
    }
    if (!AdjustLowboxTokenDacl(lowbox->get(), container->container_sid())) {
      tokens.result = kSandboxAppContainerTokenDaclFailed;
      return tokens;
    }
    lockdown = std::move(lowbox);
  }

  request.level = settings.initial_level;
  request.primary = false;
  std::optional<ScopedHandle> initial = BuildRestrictedToken(request);
  if (!initial) {
    tokens.result = kSandboxInitialTokenFailed;
    return tokens;
  }
  if (container) {
    initial = AppContainerImpersonationToken(initial->get(), *container);
    if (!initial) {
      tokens.result = kSandboxAppContainerImpersonationTokenFailed;
      return tokens;
    }
  }
  tokens.lockdown = std::move(*lockdown);
  tokens.initial = std::move(*initial);
  return tokens;
}

}  // namespace sandbox
