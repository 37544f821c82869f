// The token presets' rules.
#include "sandbox/win/src/security/token_level_rules.h"

#include "base/logging.h"
#include "sandbox/win/src/security/security_level.h"
#include "sandbox/win/src/security/sid.h"

namespace sandbox {

std::optional<TokenLevelRules> RulesForTokenLevel(int level) {
  TokenLevelRules r;
  switch (level) {
    case kTokenLockdown:
      r.deny_only_groups = true;
      r.user_deny_only = true;
      r.restricting_known = {kKnownSidNull};
      r.restrict_with_random_sid = true;
      r.remove_privileges = true;
      r.remove_traverse_privilege = true;
      return r;
    case kTokenLimited:
      r.deny_only_groups = true;
      r.enabled_exceptions = {kKnownSidUsers, kKnownSidWorld, kKnownSidInteractive};
      r.restricting_known = {kKnownSidUsers, kKnownSidWorld, kKnownSidRestrictedCode};
      r.restrict_with_random_sid = true;
      r.restrict_with_logon = true;
      r.remove_privileges = true;
      return r;
    case kTokenInteractive:
      r.deny_only_groups = true;
      r.enabled_exceptions = {kKnownSidUsers, kKnownSidWorld, kKnownSidInteractive,
                              kKnownSidAuthenticatedUsers};
      r.restricting_known = {kKnownSidUsers, kKnownSidWorld, kKnownSidRestrictedCode};
      r.restrict_with_random_sid = true;
      r.restrict_with_user = true;
      r.restrict_with_logon = true;
      r.remove_privileges = true;
      return r;
    case kTokenRestrictedNonAdmin:
      r.deny_only_groups = true;
      r.enabled_exceptions = {kKnownSidUsers, kKnownSidWorld, kKnownSidInteractive,
                              kKnownSidAuthenticatedUsers};
      r.restricting_known = {kKnownSidUsers, kKnownSidWorld, kKnownSidInteractive,
                             kKnownSidAuthenticatedUsers, kKnownSidRestrictedCode};
      r.restrict_with_random_sid = true;
      r.restrict_with_user = true;
      r.restrict_with_logon = true;
      r.remove_privileges = true;
      return r;
    case kTokenRestrictedSameAccess:
      r.restrict_with_user = true;
      r.restrict_with_all_groups = true;
      return r;
    case kTokenUnprotected:
      return r;
    case kTokenInvalid:
      return std::nullopt;
  }
  LOG(FATAL) << "invalid token level " << level;
  return std::nullopt;
}

}  // namespace sandbox
