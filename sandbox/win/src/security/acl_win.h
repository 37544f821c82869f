// The small ACL utilities of the sandbox: editing a DACL by entries, setting an
// object's mandatory integrity label, and hardening a token's label. Every Windows call
// that changes an object goes through PlatformCalls.
//
//   ::base::win::ScopedLocalMemory<ACL> dacl;
//   if (EditDaclKnownSid(old_dacl, kKnownSidRestrictedCode, kDaclDeny, 0xD013E, 0, &dacl))
//     ...error...
#ifndef SANDBOX_WIN_SRC_SECURITY_ACL_WIN_H_
#define SANDBOX_WIN_SRC_SECURITY_ACL_WIN_H_

#include <stdint.h>

#include <vector>

#include "base/win/windows_include.h"
#include "base/win/scoped_local_memory_win.h"
#include "sandbox/win/src/security/sid.h"

namespace sandbox {

// How an entry changes a DACL; Windows gets the ACCESS_MODE value mode + 1.
enum DaclMode : int {
  kDaclGrant = 0,
  kDaclSet = 1,
  kDaclDeny = 2,
  kDaclRevoke = 3,
};

struct DaclEntry {
  Sid sid;
  int mode;                  // DaclMode
  uint32_t access;           // ignored for kDaclRevoke
  uint32_t inheritance = 0;  // OBJECT_INHERIT_ACE, CONTAINER_INHERIT_ACE, ...
};

// `dacl` with `entries` applied in order (SetEntriesInAclW); a null `dacl` starts
// from an empty ACL (revision 2, 8 bytes). Returns the Windows error, 0 on success.
[[nodiscard]] DWORD AddDaclEntries(const ACL* dacl, const std::vector<DaclEntry>& entries,
                                   ::base::win::ScopedLocalMemory<ACL>* result);
[[nodiscard]] DWORD EditDacl(const ACL* dacl, const Sid& sid, int mode, uint32_t access,
                             uint32_t inheritance, ::base::win::ScopedLocalMemory<ACL>* result);
// The same with a KnownSid number; ERROR_INVALID_SID for a number outside the table.
[[nodiscard]] DWORD EditDaclKnownSid(const ACL* dacl, int known_sid, int mode,
                                     uint32_t access, uint32_t inheritance,
                                     ::base::win::ScopedLocalMemory<ACL>* result);

// Sets the mandatory label of `object` (a handle of SE_OBJECT_TYPE `object_kind`) to
// `label` (an IntegrityLabel) with `inheritance` flags and policy mask 0. Returns the
// Windows error, 0 on success; kIntegrityNone returns ERROR_INVALID_SID (1337) without
// touching the object.
[[nodiscard]] DWORD LabelObject(HANDLE object, int object_kind, uint32_t inheritance,
                                int label);

// Adds no-read-up and no-execute-up to the mandatory label of `token` (opened with
// READ_CONTROL | WRITE_OWNER). Returns the Windows error, 0 on success;
// ERROR_NOT_FOUND when the token's SACL has no mandatory label.
[[nodiscard]] DWORD HardenTokenLabel(HANDLE token);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_SECURITY_ACL_WIN_H_
