// DACL edits, object labels and token-label hardening.
#include "sandbox/win/src/security/acl_win.h"

#include "base/win/scoped_local_memory_win.h"
#include "base/logging.h"
#include "sandbox/win/src/platform/platform_calls_win.h"
#include "sandbox/win/src/security/security_level.h"

namespace sandbox {

// Edits access lists and integrity labels, reporting each failure as a Windows error code. The
// DACL functions form a chain: a known SID number becomes a Sid, a single edit becomes a one-entry
// list, and AddDaclEntries does the work. The label functions build or alter a SACL and write back
// only the label part of the object's security. Calls that read or change an object's security go
// through Platform(), so a test can observe or replace them.
DWORD AddDaclEntries(const ACL* dacl, const std::vector<DaclEntry>& entries,
                     ::base::win::ScopedLocalMemory<ACL>* result) {
  ::base::win::ScopedLocalMemory<ACL> empty;
  if (!dacl) {
    empty.reset(static_cast<ACL*>(LocalAlloc(LPTR, sizeof(ACL))));
    // The error is fetched before logging, which could overwrite the thread's last error.
    if (!empty.is_valid() || !InitializeAcl(empty.get(), sizeof(ACL), ACL_REVISION)) {
      const DWORD error = GetLastError();
      LOG_CODE(ERROR, error) << "InitializeAcl";
      return error;
    }
    // `empty` is declared at function scope because `dacl` points into it until the merge below is
    // done.
    dacl = empty.get();
  }
  std::vector<EXPLICIT_ACCESS_W> access(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const DaclEntry& e = entries[i];
    // The range matters because the next cast accepts any number: only 0 to 3 land on the grant,
    // set, deny and revoke values 1 to 4.
    CHECK(e.mode >= kDaclGrant && e.mode <= kDaclRevoke) << "invalid DACL mode " << e.mode;
    access[i].grfAccessPermissions = e.access;
    access[i].grfAccessMode = static_cast<ACCESS_MODE>(e.mode + 1);
    access[i].grfInheritance = e.inheritance;
    // The trustee stores only a pointer to the SID, so `entries` must stay alive and unchanged
    // until the call below returns.
    BuildTrusteeWithSidW(&access[i].Trustee, e.sid.get());
  }
  ACL* new_dacl = nullptr;
  const DWORD error = Platform().set_entries_in_acl(
      static_cast<ULONG>(access.size()), access.data(), const_cast<ACL*>(dacl), &new_dacl);
  if (error != ERROR_SUCCESS) {
    LOG_CODE(ERROR, error) << "SetEntriesInAclW";
    return error;
  }
  // `result` is assigned on success only; after an error it keeps what it held before.
  result->reset(new_dacl);
  return ERROR_SUCCESS;
}

DWORD EditDacl(const ACL* dacl, const Sid& sid, int mode, uint32_t access,
               uint32_t inheritance, ::base::win::ScopedLocalMemory<ACL>* result) {
  return AddDaclEntries(dacl, {DaclEntry{sid, mode, access, inheritance}}, result);
}

DWORD EditDaclKnownSid(const ACL* dacl, int known_sid, int mode, uint32_t access,
                       uint32_t inheritance, ::base::win::ScopedLocalMemory<ACL>* result) {
  std::optional<Sid> sid = Sid::FromKnown(known_sid);
  if (!sid) {
    LOG(ERROR) << "unknown SID number " << known_sid;
    return ERROR_INVALID_SID;
  }
  return EditDacl(dacl, *sid, mode, access, inheritance, result);
}

DWORD LabelObject(HANDLE object, int object_kind, uint32_t inheritance, int label) {
  const std::optional<uint32_t> rid = IntegrityRidForLabel(label);
  if (!rid) return ERROR_INVALID_SID;
  const Sid sid = Sid::FromIntegrityRid(*rid);
  // The ACE structure already counts the first DWORD of the SID, hence the subtraction. For a
  // 12-byte SID this gives 8 + 12 - 4 + 12 = 28 bytes, or 7 DWORDs.
  const DWORD size = static_cast<DWORD>(sizeof(ACL) + sizeof(SYSTEM_MANDATORY_LABEL_ACE) -
                                        sizeof(DWORD) + sid.size());
  std::vector<DWORD> buffer((size + sizeof(DWORD) - 1) / sizeof(DWORD));
  ACL* sacl = reinterpret_cast<ACL*>(buffer.data());
  if (!InitializeAcl(sacl, size, ACL_REVISION) ||
      !AddMandatoryAce(sacl, ACL_REVISION, inheritance, 0, sid.get())) {
    const DWORD error = GetLastError();
    LOG_CODE(ERROR, error) << "AddMandatoryAce";
    return error;
  }
  const DWORD error =
      Platform().set_security_info(object, static_cast<SE_OBJECT_TYPE>(object_kind),
                                   LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr, sacl);
  if (error != ERROR_SUCCESS) LOG_CODE(ERROR, error) << "SetSecurityInfo (label)";
  return error;
}

DWORD HardenTokenLabel(HANDLE token) {
  ACL* sacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  DWORD error = Platform().get_security_info(token, SE_KERNEL_OBJECT,
                                             LABEL_SECURITY_INFORMATION, nullptr, nullptr,
                                             nullptr, &sacl, &raw);
  ::base::win::ScopedLocalMemory<void> descriptor(raw);
  if (error != ERROR_SUCCESS) {
    LOG_CODE(ERROR, error) << "GetSecurityInfo (token label)";
    return error;
  }
  SYSTEM_MANDATORY_LABEL_ACE* label = nullptr;
  // A null `sacl` skips the loop and ends as "no label" below.
  for (DWORD i = 0; sacl && i < sacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(sacl, i, &ace)) break;
    if (static_cast<ACE_HEADER*>(ace)->AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
      label = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(ace);
      break;
    }
  }
  if (!label) {
    LOG(ERROR) << "the token has no mandatory label";
    return ERROR_NOT_FOUND;
  }
  // The mask is changed in place, inside memory owned by `descriptor`, so the same `sacl` can be
  // written back. OR keeps the policy bits already set: 1 becomes 7.
  label->Mask |= SYSTEM_MANDATORY_LABEL_NO_READ_UP | SYSTEM_MANDATORY_LABEL_NO_EXECUTE_UP;
  error = Platform().set_security_info(token, SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION,
                                       nullptr, nullptr, nullptr, sacl);
  if (error != ERROR_SUCCESS) LOG_CODE(ERROR, error) << "SetSecurityInfo (token label)";
  return error;
}

}  // namespace sandbox
