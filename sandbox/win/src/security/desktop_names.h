// Names of the alternate desktops the broker makes for its targets.
//
//   AlternateDesktopName(/*on_new_window_station=*/true, 6699)
//       == L"sbox_alternate_desktop_local_winstation_0x1A2B"
#ifndef SANDBOX_WIN_SRC_SECURITY_DESKTOP_NAMES_H_
#define SANDBOX_WIN_SRC_SECURITY_DESKTOP_NAMES_H_

#include <stdint.h>

#include <string>

namespace sandbox {

// One desktop per browser process (`process_id`) and kind: on the browser's own window
// station or on a private one.
std::wstring AlternateDesktopName(bool on_new_window_station, uint32_t process_id);

// The name a process is started on: "WINSTA\DESKTOP".
std::wstring JoinDesktopName(const std::wstring& window_station, const std::wstring& desktop);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_SECURITY_DESKTOP_NAMES_H_
