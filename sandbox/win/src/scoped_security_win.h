// Owners for the sandbox's Windows resources that are not kernel handles: memory the
// security functions hand out with LocalAlloc (ACLs, security descriptors, SID
// arrays), SIDs from FreeSid allocators, window stations and desktops, and a held
// mutex. Kernel handles (tokens, jobs, mutexes) use base::win::ScopedHandle.
//
//   PSECURITY_DESCRIPTOR raw = nullptr;
//   DWORD error = GetSecurityInfo(..., &dacl, nullptr, &raw);
//   ScopedLocalSecurityDescriptor sd(raw);   // owns what the call returned
#ifndef SANDBOX_WIN_SRC_SCOPED_SECURITY_WIN_H_
#define SANDBOX_WIN_SRC_SCOPED_SECURITY_WIN_H_

#include "base/scoped_generic.h"
#include "base/win/windows_include.h"

namespace sandbox {

template <typename T>
struct LocalFreeTraits {
  static T InvalidValue() { return nullptr; }
  static void Free(T value) { LocalFree(reinterpret_cast<HLOCAL>(value)); }
};
// Memory from LocalAlloc (and from the Win32 calls documented to use it).
template <typename T>
using ScopedLocal = ScopedGeneric<T, LocalFreeTraits<T>>;
using ScopedLocalAcl = ScopedLocal<ACL*>;
using ScopedLocalSecurityDescriptor = ScopedLocal<PSECURITY_DESCRIPTOR>;

struct FreeSidTraits {
  static PSID InvalidValue() { return nullptr; }
  static void Free(PSID sid) { FreeSid(sid); }
};
// A SID from AllocateAndInitializeSid or DeriveAppContainerSidFromAppContainerName.
using ScopedFreeSid = ScopedGeneric<PSID, FreeSidTraits>;

struct WindowStationTraits {
  static HWINSTA InvalidValue() { return nullptr; }
  static void Free(HWINSTA station) { CloseWindowStation(station); }
};
using ScopedWindowStation = ScopedGeneric<HWINSTA, WindowStationTraits>;

struct DesktopTraits {
  static HDESK InvalidValue() { return nullptr; }
  static void Free(HDESK desktop) { CloseDesktop(desktop); }
};
using ScopedDesktop = ScopedGeneric<HDESK, DesktopTraits>;

struct MutexReleaseTraits {
  static HANDLE InvalidValue() { return nullptr; }
  static void Free(HANDLE mutex) { ReleaseMutex(mutex); }
};
// Ownership of a mutex this thread acquired (the handle itself is owned elsewhere).
using ScopedMutexHold = ScopedGeneric<HANDLE, MutexReleaseTraits>;

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_SCOPED_SECURITY_WIN_H_
