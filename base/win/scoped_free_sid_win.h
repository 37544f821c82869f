// ScopedFreeSid: the owner of a SID that FreeSid releases (AllocateAndInitializeSid,
// DeriveAppContainerSidFromAppContainerName). SIDs from the string conversions are
// LocalFree memory instead (scoped_local_memory_win.h).
//
//   PSID sid = nullptr;
//   if (!AllocateAndInitializeSid(&authority, 1, rid, 0, 0, 0, 0, 0, 0, 0, &sid)) ...
//   base::win::ScopedFreeSid owned(sid);
#ifndef BASE_WIN_SCOPED_FREE_SID_WIN_H_
#define BASE_WIN_SCOPED_FREE_SID_WIN_H_

#include "base/scoped_generic.h"
#include "base/win/scoped_preserve_last_error_win.h"
#include "base/win/windows_include.h"

namespace base::win {

struct FreeSidTraits : PreserveLastErrorOnRelease {
  static PSID InvalidValue() { return nullptr; }
  static void Free(PSID sid) { FreeSid(sid); }
};
using ScopedFreeSid = ScopedGeneric<PSID, FreeSidTraits>;

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_FREE_SID_WIN_H_
