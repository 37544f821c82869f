// Token information reads.
#include "sandbox/win/src/security/token_information_win.h"

#include "base/logging.h"
#include "sandbox/win/src/platform/platform_calls_win.h"

namespace sandbox {

std::optional<TokenInformation> ReadTokenInformation(HANDLE token,
                                                     TOKEN_INFORMATION_CLASS info_class) {
  DWORD size = 0;
  if (!Platform().get_token_information(token, info_class, nullptr, 0, &size) &&
      GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    PLOG(ERROR) << "GetTokenInformation(" << static_cast<int>(info_class) << ")";
    return std::nullopt;
  }
  TokenInformation info(size);
  if (!Platform().get_token_information(token, info_class, info.data(), size, &size)) {
    PLOG(ERROR) << "GetTokenInformation(" << static_cast<int>(info_class) << ")";
    return std::nullopt;
  }
  return info;
}

std::optional<Sid> TokenUserSid(HANDLE token) {
  std::optional<TokenInformation> user = ReadTokenInformation(token, TokenUser);
  if (!user) return std::nullopt;
  return Sid::FromSidPointer(user->as<TOKEN_USER>()->User.Sid);
}

std::optional<Sid> TokenLogonSid(HANDLE token, DWORD* error) {
  std::optional<TokenInformation> groups = ReadTokenInformation(token, TokenGroups);
  if (!groups) {
    *error = GetLastError();
    return std::nullopt;
  }
  const TOKEN_GROUPS* g = groups->as<TOKEN_GROUPS>();
  for (DWORD i = 0; i < g->GroupCount; ++i) {
    if ((g->Groups[i].Attributes & SE_GROUP_LOGON_ID) == SE_GROUP_LOGON_ID) {
      *error = ERROR_SUCCESS;
      return Sid::FromSidPointer(g->Groups[i].Sid);
    }
  }
  *error = ERROR_NOT_FOUND;
  return std::nullopt;
}

}  // namespace sandbox
