// The alternate desktop a target runs on, optionally on a private window station, so
// that it cannot reach the user's windows. Both are made from the browser's current
// ones: the window station with the current window station's DACL, the desktop with the
// current desktop's DACL, which is changed to deny restricted-code tokens every right
// that would let them change the desktop or watch input.
//
//   ::base::win::ScopedWindowStation station;
//   ::base::win::ScopedDesktop desktop;
//   if (CreateWindowStationForSandbox(&station) == 0 &&
//       CreateDesktopForSandbox(station.get(), &desktop) == 0)
//     name = FullDesktopName(station.get(), desktop.get());
#ifndef SANDBOX_WIN_SRC_SECURITY_ALTERNATE_DESKTOP_WIN_H_
#define SANDBOX_WIN_SRC_SECURITY_ALTERNATE_DESKTOP_WIN_H_

#include <stdint.h>

#include <string>

#include "base/win/windows_include.h"
#include "base/win/scoped_desktop_win.h"

namespace sandbox {

// What restricted-code tokens may not do on an alternate desktop: WRITE_OWNER,
// WRITE_DAC, DELETE, DESKTOP_SWITCHDESKTOP, DESKTOP_JOURNALPLAYBACK,
// DESKTOP_JOURNALRECORD, DESKTOP_HOOKCONTROL, DESKTOP_CREATEMENU, DESKTOP_CREATEWINDOW.
inline constexpr uint32_t kAlternateDesktopDeniedAccess = 0xD013E;
// Access of the handles the broker keeps.
inline constexpr uint32_t kAlternateDesktopAccess = 0xE0003;
inline constexpr uint32_t kAlternateWindowStationAccess = 0x80000008;
inline constexpr uint32_t kAlternateWindowStationRetryAccess = 10;

// A new unnamed window station with the current one's DACL. Returns a SandboxResult:
// 0, 34 (no current window station), 35 (its DACL cannot be read), 12 (creation
// failed) or 11 (the new station has no name).
[[nodiscard]] int CreateWindowStationForSandbox(::base::win::ScopedWindowStation* station);

// The alternate desktop of this process, on `station` (a station from
// CreateWindowStationForSandbox) or, with null, on the current window station. Returns
// a SandboxResult: 0, 36 (no current desktop), 37 (its DACL cannot be read), 11
// (creation failed, the window station could not be switched to, or no name) or 13
// (the previous window station could not be restored).
// REQUIRES: no other thread changes the process window station meanwhile.
[[nodiscard]] int CreateDesktopForSandbox(HWINSTA station, ::base::win::ScopedDesktop* desktop);

// The UOI_NAME of a window station or desktop; empty when it has none.
std::wstring UserObjectName(HANDLE object);

// "STATION\DESKTOP" for `desktop` on `station` (null: the current window station).
std::wstring FullDesktopName(HWINSTA station, HDESK desktop);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_SECURITY_ALTERNATE_DESKTOP_WIN_H_
