// The hand-off of a browser start to a running browser.
#include "quasar/app/browser_hand_off_win.h"

#include <string>

#include "quasar/app/user_data_dir_win.h"

namespace quasar {

bool QualifiesForHandOff(const CommandLine& command_line) {
  const CommandLine::SwitchMap& switches = command_line.GetSwitches();
  // A bare start with no switches passes, as does "profile-directory" alone; that switch plus a
  // second one stops here, before names are compared.
  if (switches.size() > 1) return false;
  for (const auto& [name, value] : switches) {
    if (name != "profile-directory") return false;
  }
  return true;
}

bool TryHandOffToRunningBrowser(const CommandLine& command_line, const InstallDetails& details,
                                const HandOffOptions& options) {
  // Checked first, so a command line meant for a new process never triggers the directory lookup
  // or window search.
  if (!QualifiesForHandOff(command_line)) return false;
  std::wstring user_data_dir;
  if (!ResolveUserDataDirForHandOff(details, options.machine_root, options.user_root,
                                    &user_data_dir)) {
    return false;
  }
  HWND window = FindRunningQuasarWindow(user_data_dir);
  if (window == nullptr) return false;
  // Every result but kSuccess counts as no hand-off.
  return AttemptToNotifyRunningQuasar(window, options.timeout_ms).result ==
         NotifyResult::kSuccess;
}

}  // namespace quasar
