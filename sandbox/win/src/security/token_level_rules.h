// What each token preset takes away from the browser's token: which groups become
// deny-only (and which stay enabled), which SIDs restrict the token, and which
// privileges go. Pure data; the restricted-token builder applies it to a real token.
//
//   std::optional<TokenLevelRules> rules = RulesForTokenLevel(kTokenInteractive);
#ifndef SANDBOX_WIN_SRC_SECURITY_TOKEN_LEVEL_RULES_H_
#define SANDBOX_WIN_SRC_SECURITY_TOKEN_LEVEL_RULES_H_

#include <optional>
#include <vector>

namespace sandbox {

struct TokenLevelRules {
  // Every group of the token becomes deny-only except the known SIDs listed here.
  bool deny_only_groups = false;
  std::vector<int> enabled_exceptions;  // KnownSid numbers
  bool user_deny_only = false;
  // Restricting SIDs: these known SIDs, then (when asked) the per-spawn random SID,
  // the user SID, every group SID but the integrity group, and the logon SID.
  std::vector<int> restricting_known;
  bool restrict_with_random_sid = false;
  bool restrict_with_user = false;
  bool restrict_with_all_groups = false;
  bool restrict_with_logon = false;
  // DISABLE_MAX_PRIVILEGE keeps only the traverse privilege; removing that too takes
  // every privilege away.
  bool remove_privileges = false;
  bool remove_traverse_privilege = false;
};

// The rules of token preset `level`; nullopt for kTokenInvalid (creation fails). Any
// other value outside 0..6 is a fatal error.
[[nodiscard]] std::optional<TokenLevelRules> RulesForTokenLevel(int level);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_SECURITY_TOKEN_LEVEL_RULES_H_
