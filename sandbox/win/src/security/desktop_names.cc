// Alternate desktop names.
#include "sandbox/win/src/security/desktop_names.h"

#include <stdio.h>

namespace sandbox {

// Builds desktop names by plain concatenation and keeps no state, so equal arguments give equal
// names.
std::wstring AlternateDesktopName(bool on_new_window_station, uint32_t process_id) {
  wchar_t id[16];
  // The longest id, 0xFFFFFFFF, takes 11 characters with its terminator.
  swprintf(id, 16, L"0x%X", process_id);
  std::wstring name = L"sbox_alternate_desktop_";
  if (on_new_window_station) name += L"local_winstation_";
  return name + id;
}

std::wstring JoinDesktopName(const std::wstring& window_station, const std::wstring& desktop) {
  return window_station + L"\\" + desktop;
}

}  // namespace sandbox
