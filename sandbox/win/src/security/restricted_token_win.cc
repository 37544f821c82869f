// Building a target's restricted token from a token preset.
#include "sandbox/win/src/security/restricted_token_win.h"

#include <string.h>

#include <vector>

#include "base/logging.h"
#include "sandbox/win/src/platform/platform_calls_win.h"
#include "sandbox/win/src/security/acl_win.h"
#include "sandbox/win/src/security/dacl_condition.h"
#include "base/win/scoped_local_memory_win.h"
#include "sandbox/win/src/security/token_information_win.h"
#include "sandbox/win/src/security/token_level_rules.h"

namespace sandbox {

namespace {

using base::win::ScopedHandle;

// TOKEN_SECURITY_ATTRIBUTES_INFORMATION and its version-1 attributes (not in the
// MinGW headers).
struct CountedString {
  USHORT length;  // bytes
  USHORT maximum_length;
  // Read together with `length`, never up to a terminator.
  PWSTR buffer;
};
struct TokenSecurityAttributeV1 {
  CountedString name;
  USHORT value_type;
  USHORT reserved;
  ULONG flags;
  ULONG value_count;
  // Points to `value_count` elements; `value_type` decides whether they are int64_t, uint64_t or
  // CountedString.
  void* values;
};
struct TokenSecurityAttributesInformation {
  USHORT version;
  USHORT reserved;
  ULONG attribute_count;
  TokenSecurityAttributeV1* attributes;
};
// The value types ConditionFromBrowserToken can turn into text.
constexpr USHORT kAttributeInt64 = 1;
constexpr USHORT kAttributeUint64 = 2;
constexpr USHORT kAttributeString = 3;
constexpr USHORT kAttributeBoolean = 6;

// The state one token is made from.
struct RestrictedTokenBuilder {
  std::vector<Sid> restricting_sids;
  // Added to the DACL after the entry that lockdown_default_dacl selects.
  std::vector<DaclEntry> default_dacl_entries;
  // Revokes the logon SID's entries instead of granting the restricted-code SID full access.
  bool lockdown_default_dacl = false;
  // Passes DISABLE_MAX_PRIVILEGE, which leaves the traverse privilege in place.
  bool remove_privileges = false;
  // Removes every privilege the finished token still has, traverse included.
  bool remove_traverse_privilege = false;
  bool deny_only_groups = false;
  // Groups that stay enabled; read only when deny_only_groups is set.
  std::vector<Sid> enabled_exceptions;
  // Without a value the token keeps the integrity level it was copied with.
  std::optional<uint32_t> integrity_rid;
  bool user_deny_only = false;
  bool restrict_with_logon = false;
  bool restrict_with_user = false;
  bool restrict_with_all_groups = false;
  std::optional<std::wstring> dacl_condition;
};

// The number must be one that FromKnown accepts, as the result is dereferenced unchecked.
Sid Known(int number) { return *Sid::FromKnown(number); }

// Returns a new handle with full token access, which the later steps need to change the DACL,
// privileges and label.
std::optional<ScopedHandle> Duplicate(HANDLE token, SECURITY_IMPERSONATION_LEVEL level,
                                      TOKEN_TYPE type) {
  HANDLE out = nullptr;
  if (!Platform().duplicate_token_ex(token, TOKEN_ALL_ACCESS, nullptr, level, type, &out)) {
    PLOG(ERROR) << "DuplicateTokenEx";
    return std::nullopt;
  }
  return ScopedHandle(out);
}

// The condition text for the browser token's attribute `name`, or nullopt.
std::optional<std::wstring> ConditionFromBrowserToken(HANDLE source, const std::wstring& name) {
  std::optional<TokenInformation> info = ReadTokenInformation(source, TokenSecurityAttributes);
  if (!info) return std::nullopt;
  const auto* attributes = info->as<TokenSecurityAttributesInformation>();
  for (ULONG i = 0; i < attributes->attribute_count; ++i) {
    const TokenSecurityAttributeV1& a = attributes->attributes[i];
    // The length is in bytes, so 30 gives 15 characters. The comparison is exact, including case.
    if (std::wstring(a.name.buffer, a.name.length / sizeof(wchar_t)) != name) continue;
    std::vector<ConditionValue> values;
    for (ULONG v = 0; v < a.value_count; ++v) {
      switch (a.value_type) {
        case kAttributeInt64:
          values.emplace_back(static_cast<const int64_t*>(a.values)[v]);
          break;
        case kAttributeUint64:
        // Booleans are stored as 64-bit values as well, so they are read and formatted as numbers.
        case kAttributeBoolean:
          values.emplace_back(static_cast<const uint64_t*>(a.values)[v]);
          break;
        case kAttributeString: {
          const CountedString& s = static_cast<const CountedString*>(a.values)[v];
          values.emplace_back(std::wstring(s.buffer, s.length / sizeof(wchar_t)));
          break;
        }
        default:
          // One value that can't be expressed fails the whole token, as leaving it out would
          // change the condition.
          LOG(ERROR) << "token attribute of unsupported value type " << a.value_type;
          return std::nullopt;
      }
    }
    return FormatDaclCondition(name, values);
  }
  LOG(ERROR) << "the browser token has no security attribute of the DACL condition's name";
  return std::nullopt;
}

// Adds the conditional ACE, growing the ACL to the size AddConditionalAce asks for.
bool AddConditionalAce(::base::win::ScopedLocalMemory<ACL>* acl, const Sid& user, std::wstring condition) {
  // The first attempt learns the size and the second runs on the grown ACL. `condition` is taken
  // by value because the call wants a writable buffer.
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD needed = 0;
    if (Platform().add_conditional_ace(acl->get(), ACL_REVISION, 0,
                                       ACCESS_ALLOWED_CALLBACK_ACE_TYPE, GENERIC_ALL,
                                       user.get(), condition.data(), &needed)) {
      return true;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || attempt == 1) break;
    // With an old size of 200, a needed size of 312 is used as it is, while 112 gives 200 + 112 =
    // 312.
    const DWORD old_size = acl->get()->AclSize;
    // The size is the whole ACL's; a smaller figure is taken as what must be added.
    const DWORD new_size = needed > old_size ? needed : old_size + needed;
    // 0xFFFC is the largest multiple of four that fits a WORD, so the cast to AclSize below can't
    // truncate.
    if (new_size > 0xFFFC) break;  // ACL sizes are 16-bit
    ::base::win::ScopedLocalMemory<ACL> grown(static_cast<ACL*>(LocalAlloc(LPTR, new_size)));
    if (!grown.is_valid()) break;
    memcpy(grown.get(), acl->get(), old_size);
    // The copied header still holds the old size. Unless it is raised, the new room would not
    // count as free and the second attempt would fail like the first.
    grown.get()->AclSize = static_cast<WORD>(new_size);
    *acl = std::move(grown);
  }
  PLOG(ERROR) << "AddConditionalAce";
  return false;
}

// Merges the builder's entries into the default DACL that `token` already has, adds the
// conditional ACE if one is asked for and writes the result back. `source` is the browser token
// and serves only to look up the attribute.
bool SetDefaultDacl(HANDLE token, HANDLE source, const RestrictedTokenBuilder& builder) {
  std::optional<TokenInformation> current = ReadTokenInformation(token, TokenDefaultDacl);
  if (!current) return false;
  // Points into the buffer of `current`, which must therefore outlive the merge.
  const ACL* old_dacl = current->as<TOKEN_DEFAULT_DACL>()->DefaultDacl;
  std::vector<DaclEntry> entries;
  if (!builder.lockdown_default_dacl) {
    // A restricted token must also pass the access check against its restricting SIDs. This entry
    // lets a token restricted by the restricted-code SID open the objects it creates.
    entries.push_back({Known(kKnownSidRestrictedCode), kDaclGrant, GENERIC_ALL});
  } else {
    DWORD error = 0;
    std::optional<Sid> logon = TokenLogonSid(token, &error);
    if (logon) {
      entries.push_back({*logon, kDaclRevoke, 0});
    } else if (error != ERROR_NOT_FOUND) {
      return false;
    }
  }
  entries.insert(entries.end(), builder.default_dacl_entries.begin(),
                 builder.default_dacl_entries.end());
  std::optional<Sid> user;
  if (builder.dacl_condition) {
    user = TokenUserSid(token);
    if (!user) return false;
    // Replaces the user's unconditional access with execute. Full access comes back through the
    // conditional ACE below.
    entries.push_back({*user, kDaclRevoke, GENERIC_ALL});
    entries.push_back({*user, kDaclGrant, GENERIC_EXECUTE});
    // Without an entry for owner rights, an object's owner could implicitly rewrite its DACL and
    // so get round the condition.
    entries.push_back({Known(kKnownSidOwnerRights), kDaclGrant, READ_CONTROL});
  }
  ::base::win::ScopedLocalMemory<ACL> dacl;
  if (AddDaclEntries(old_dacl, entries, &dacl) != ERROR_SUCCESS) return false;
  if (builder.dacl_condition) {
    // The ACE is added after the merge because the entries carry just a SID, a mode and a mask,
    // with no place for a condition.
    std::optional<std::wstring> condition =
        ConditionFromBrowserToken(source, *builder.dacl_condition);
    if (!condition || !AddConditionalAce(&dacl, *user, *condition)) return false;
  }
  TOKEN_DEFAULT_DACL value = {dacl.get()};
  if (!Platform().set_token_information(token, TokenDefaultDacl, &value, sizeof(value))) {
    PLOG(ERROR) << "SetTokenInformation(TokenDefaultDacl)";
    return false;
  }
  return true;
}

// Reads the privilege list, marks each entry as removed and passes the same buffer back. A removed
// privilege can't be enabled again on this token.
bool RemoveAllPrivileges(HANDLE token) {
  std::optional<TokenInformation> privileges = ReadTokenInformation(token, TokenPrivileges);
  if (!privileges) return false;
  TOKEN_PRIVILEGES* p = privileges->as<TOKEN_PRIVILEGES>();
  if (p->PrivilegeCount == 0) return true;
  for (DWORD i = 0; i < p->PrivilegeCount; ++i) p->Privileges[i].Attributes = SE_PRIVILEGE_REMOVED;
  // AdjustTokenPrivileges can return TRUE without having changed every privilege and reports that
  // through the last error, so the error is cleared first and checked as well.
  SetLastError(ERROR_SUCCESS);
  if (!Platform().adjust_token_privileges(token, FALSE, p, 0, nullptr, nullptr) ||
      GetLastError() != ERROR_SUCCESS) {
    PLOG(ERROR) << "AdjustTokenPrivileges";
    return false;
  }
  return true;
}

// Collects the deny-only and restricting SIDs, makes the token, then adjusts privileges, default
// DACL and integrity label on it.
std::optional<ScopedHandle> BuildFromBuilder(HANDLE source, const RestrictedTokenBuilder& b,
                                             bool primary) {
  // The SID lists below hold bare pointers into `groups_info`, `user` and the builder, so these
  // must live until CreateRestrictedToken has returned.
  std::optional<TokenInformation> groups_info = ReadTokenInformation(source, TokenGroups);
  std::optional<Sid> user = TokenUserSid(source);
  if (!groups_info || !user) return std::nullopt;
  const TOKEN_GROUPS* groups = groups_info->as<TOKEN_GROUPS>();

  std::vector<SID_AND_ATTRIBUTES> deny_only;
  if (b.user_deny_only) deny_only.push_back({user->get(), 0});
  if (b.deny_only_groups) {
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
      const SID_AND_ATTRIBUTES& g = groups->Groups[i];
      // The logon SID and the integrity label appear among the groups but are never made
      // deny-only.
      if (g.Attributes & (SE_GROUP_LOGON_ID | SE_GROUP_INTEGRITY)) continue;
      bool exception = false;
      for (const Sid& e : b.enabled_exceptions) exception |= EqualSid(e.get(), g.Sid) != FALSE;
      if (!exception) deny_only.push_back({g.Sid, 0});
    }
  }
  std::vector<SID_AND_ATTRIBUTES> restricting;
  // CreateRestrictedToken requires the attributes of restricting SIDs to be zero.
  for (const Sid& s : b.restricting_sids) restricting.push_back({s.get(), 0});
  if (b.restrict_with_user) restricting.push_back({user->get(), 0});
  if (b.restrict_with_all_groups) {
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
      if (groups->Groups[i].Attributes & SE_GROUP_INTEGRITY) continue;
      restricting.push_back({groups->Groups[i].Sid, 0});
    }
  }
  if (b.restrict_with_logon) {
    for (DWORD i = 0; i < groups->GroupCount; ++i) {
      // SE_GROUP_LOGON_ID consists of two bits, so the whole value is compared.
      if ((groups->Groups[i].Attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID) {
        restricting.push_back({groups->Groups[i].Sid, 0});
        break;
      }
    }
  }

  std::optional<ScopedHandle> token;
  // With nothing to restrict, a plain copy is enough. remove_traverse_privilege is not tested here
  // because it is applied further down on both paths.
  if (deny_only.empty() && restricting.empty() && !b.remove_privileges) {
    token = Duplicate(source, SecurityImpersonation, TokenPrimary);
  } else {
    HANDLE restricted = nullptr;
    if (!Platform().create_restricted_token(
            source, b.remove_privileges ? DISABLE_MAX_PRIVILEGE : 0,
            static_cast<DWORD>(deny_only.size()), deny_only.empty() ? nullptr : deny_only.data(),
            0, nullptr, static_cast<DWORD>(restricting.size()),
            restricting.empty() ? nullptr : restricting.data(), &restricted)) {
      PLOG(ERROR) << "CreateRestrictedToken";
      return std::nullopt;
    }
    // Closes the intermediate token once the copy has been made.
    ScopedHandle owned(restricted);
    token = Duplicate(owned.get(), SecurityImpersonation, TokenPrimary);
  }
  if (!token) return std::nullopt;
  // A failure in any of these steps closes the token, so the caller never gets one that is partly
  // set up.
  if (b.remove_traverse_privilege && !RemoveAllPrivileges(token->get())) return std::nullopt;
  if (!SetDefaultDacl(token->get(), source, b)) return std::nullopt;
  if (b.integrity_rid && !LabelToken(token->get(), *b.integrity_rid)) return std::nullopt;
  // The impersonation token is copied from the finished primary token, which closes on return.
  if (!primary) return Duplicate(token->get(), SecurityImpersonation, TokenImpersonation);
  return token;
}

}  // namespace

// Writes the integrity SID for `rid` as the token's mandatory label. The label holds a pointer to
// the SID, so `sid` must live through the call.
bool LabelToken(HANDLE token, uint32_t rid) {
  const Sid sid = Sid::FromIntegrityRid(rid);
  TOKEN_MANDATORY_LABEL label = {};
  label.Label.Sid = sid.get();
  label.Label.Attributes = SE_GROUP_INTEGRITY;
  // The size counts the SID as well as the structure: in a 64-bit build, 16 + 12 = 28 bytes for a
  // SID with one subauthority.
  const DWORD size = static_cast<DWORD>(sizeof(label) + sid.size());
  if (!Platform().set_token_information(token, TokenIntegrityLevel, &label, size)) {
    PLOG(ERROR) << "SetTokenInformation(TokenIntegrityLevel)";
    return false;
  }
  return true;
}

// Translates the request and the rules of its level into a builder. A level without rules is an
// error, while an integrity value without a RID just leaves the label alone.
std::optional<ScopedHandle> BuildRestrictedTokenFrom(HANDLE source,
                                                     const RestrictedTokenRequest& request) {
  const std::optional<TokenLevelRules> rules = RulesForTokenLevel(request.level);
  const std::optional<uint32_t> rid = IntegrityRidForLabel(request.integrity);
  if (!rules) {
    LOG(ERROR) << "token level " << request.level << " cannot be built";
    return std::nullopt;
  }
  RestrictedTokenBuilder builder;
  if (request.random_sid) {
    // Applies at every level once a random SID is given. Using it as a restricting SID further
    // down also needs the level's rule.
    builder.default_dacl_entries.push_back({*request.random_sid, kDaclGrant, GENERIC_ALL});
    builder.default_dacl_entries.push_back(
        {Known(kKnownSidOwnerRights), kDaclGrant, READ_CONTROL});
  }
  builder.lockdown_default_dacl = request.lockdown_default_dacl;
  builder.dacl_condition = request.dacl_condition;
  builder.deny_only_groups = rules->deny_only_groups;
  for (int known : rules->enabled_exceptions) builder.enabled_exceptions.push_back(Known(known));
  builder.user_deny_only = rules->user_deny_only;
  for (int known : rules->restricting_known) builder.restricting_sids.push_back(Known(known));
  if (rules->restrict_with_random_sid && request.random_sid) {
    builder.restricting_sids.push_back(*request.random_sid);
  }
  builder.restrict_with_user = rules->restrict_with_user;
  builder.restrict_with_all_groups = rules->restrict_with_all_groups;
  builder.restrict_with_logon = rules->restrict_with_logon;
  builder.remove_privileges = rules->remove_privileges;
  builder.remove_traverse_privilege = rules->remove_traverse_privilege;
  builder.integrity_rid = rid;
  return BuildFromBuilder(source, builder, request.primary);
}

// Uses the current process's own token as the source; its handle closes on return, and the new
// token doesn't depend on it.
std::optional<ScopedHandle> BuildRestrictedToken(const RestrictedTokenRequest& request) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &raw)) {
    PLOG(ERROR) << "OpenProcessToken";
    return std::nullopt;
  }
  ScopedHandle source(raw);
  return BuildRestrictedTokenFrom(source.get(), request);
}

}  // namespace sandbox
