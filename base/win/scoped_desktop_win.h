// Owners of window-station and desktop handles, which are user objects closed by
// their own functions (CloseWindowStation, CloseDesktop), not by CloseHandle:
//
//   base::win::ScopedDesktop desktop(CreateDesktopW(name, nullptr, nullptr, 0, access, nullptr));
//   if (!desktop.is_valid()) ...
//
// The handles of GetProcessWindowStation and GetThreadDesktop are not owned by the
// caller and must not be given to them.
#ifndef BASE_WIN_SCOPED_DESKTOP_WIN_H_
#define BASE_WIN_SCOPED_DESKTOP_WIN_H_

#include "base/scoped_generic.h"
#include "base/win/scoped_preserve_last_error_win.h"
#include "base/win/windows_include.h"

namespace base::win {

struct WindowStationTraits : PreserveLastErrorOnRelease {
  static HWINSTA InvalidValue() { return nullptr; }
  static void Free(HWINSTA station) { CloseWindowStation(station); }
};
using ScopedWindowStation = ScopedGeneric<HWINSTA, WindowStationTraits>;

struct DesktopTraits : PreserveLastErrorOnRelease {
  static HDESK InvalidValue() { return nullptr; }
  static void Free(HDESK desktop) { CloseDesktop(desktop); }
};
using ScopedDesktop = ScopedGeneric<HDESK, DesktopTraits>;

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_DESKTOP_WIN_H_
