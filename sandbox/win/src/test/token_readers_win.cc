// Token and object read-back for tests.
#include "sandbox/win/src/test/token_readers_win.h"

#include <aclapi.h>

#include "base/win/scoped_local_memory_win.h"

namespace sandbox::test {

// Reads tokens and securable objects straight from Windows and turns them into plain records that
// tests can compare. The token readers share this function, which asks for the size with no buffer
// and then reads into a vector that they cast to the class's structure. SIDs and ACLs inside that
// structure point into the same vector, so the readers decode them to strings before it is freed.
// Object readers do the same with the security descriptor Windows allocates.
std::optional<std::vector<uint8_t>> ReadTokenBytes(HANDLE token, TOKEN_INFORMATION_CLASS c) {
  DWORD size = 0;
  // Expected to fail for lack of a buffer, so its result is ignored; a size still at 0 means the
  // class cannot be read.
  GetTokenInformation(token, c, nullptr, 0, &size);
  if (size == 0) return std::nullopt;
  std::vector<uint8_t> bytes(size + 16);
  if (!GetTokenInformation(token, c, bytes.data(), size, &size)) return std::nullopt;
  // The vector is 16 zero bytes longer than the size first reported, so its size() is not the
  // length of the data.
  return bytes;
}

std::vector<GroupRecord> ReadGroups(HANDLE token) {
  std::vector<GroupRecord> groups;
  std::optional<std::vector<uint8_t>> bytes = ReadTokenBytes(token, TokenGroups);
  // An empty list can mean a failed read as well as a token without groups.
  if (!bytes) return groups;
  const auto* g = reinterpret_cast<const TOKEN_GROUPS*>(bytes->data());
  for (DWORD i = 0; i < g->GroupCount; ++i) {
    groups.push_back({SidString(g->Groups[i].Sid), g->Groups[i].Attributes});
  }
  return groups;
}

std::optional<GroupRecord> ReadUser(HANDLE token) {
  std::optional<std::vector<uint8_t>> bytes = ReadTokenBytes(token, TokenUser);
  if (!bytes) return std::nullopt;
  const auto* u = reinterpret_cast<const TOKEN_USER*>(bytes->data());
  return GroupRecord{SidString(u->User.Sid), u->User.Attributes};
}

std::vector<std::pair<uint32_t, uint32_t>> ReadPrivileges(HANDLE token) {
  std::vector<std::pair<uint32_t, uint32_t>> privileges;
  std::optional<std::vector<uint8_t>> bytes = ReadTokenBytes(token, TokenPrivileges);
  if (!bytes) return privileges;
  const auto* p = reinterpret_cast<const TOKEN_PRIVILEGES*>(bytes->data());
  for (DWORD i = 0; i < p->PrivilegeCount; ++i) {
    privileges.push_back({p->Privileges[i].Luid.LowPart, p->Privileges[i].Attributes});
  }
  return privileges;
}

std::vector<AceRecord> ReadDefaultDacl(HANDLE token) {
  std::optional<std::vector<uint8_t>> bytes = ReadTokenBytes(token, TokenDefaultDacl);
  if (!bytes) return {};
  // A token without a default DACL has a null pointer here, which gives an empty list, the same
  // result as a failed read.
  return DecodeAcl(reinterpret_cast<const TOKEN_DEFAULT_DACL*>(bytes->data())->DefaultDacl);
}

std::optional<std::vector<std::string>> ReadRestrictingSids(HANDLE token) {
  std::optional<std::vector<uint8_t>> bytes = ReadTokenBytes(token, TokenRestrictedSids);
  if (!bytes) return std::nullopt;
  std::vector<std::string> sids;
  const auto* g = reinterpret_cast<const TOKEN_GROUPS*>(bytes->data());
  // A token with no restricting SIDs gives an empty vector, which differs from the nullopt of a
  // failed read.
  for (DWORD i = 0; i < g->GroupCount; ++i) sids.push_back(SidString(g->Groups[i].Sid));
  return sids;
}

std::optional<std::string> ReadIntegritySid(HANDLE token) {
  std::optional<std::vector<uint8_t>> bytes = ReadTokenBytes(token, TokenIntegrityLevel);
  if (!bytes) return std::nullopt;
  return SidString(reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(bytes->data())->Label.Sid);
}

std::optional<std::vector<AceRecord>> ReadObjectDacl(HANDLE object, SE_OBJECT_TYPE type) {
  ACL* dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(object, type, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                      &sd) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  ::base::win::ScopedLocalMemory<void> owned(sd);
  // `dacl` points into the descriptor that `owned` frees, so it has to be decoded before the
  // return ends that scope.
  return DecodeAcl(dacl);
}

std::optional<std::vector<AceRecord>> ReadObjectLabel(HANDLE object, SE_OBJECT_TYPE type) {
  ACL* sacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // The mandatory label is delivered through the SACL pointer. An object without an explicit label
  // leaves it null and gives an empty list, not nullopt.
  if (GetSecurityInfo(object, type, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, &sacl,
                      &sd) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  ::base::win::ScopedLocalMemory<void> owned(sd);
  return DecodeAcl(sacl);
}

base::win::ScopedHandle OpenOwnProcessToken() {
  HANDLE token = nullptr;
  // On failure `token` stays null and the returned handle wraps null, so callers should check it.
  OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token);
  return base::win::ScopedHandle(token);
}

}  // namespace sandbox::test
