// TryHandOffToRunningBrowser: the browser start-up step that gives this process's
// command line to a browser already running for the same user-data directory.
//
// Only a plain start qualifies: at most one switch, and that one "profile-directory"
// (plain arguments such as URLs do not matter). Anything else is meant for a new
// process and is never handed over.
#ifndef QUASAR_APP_BROWSER_HAND_OFF_WIN_H_
#define QUASAR_APP_BROWSER_HAND_OFF_WIN_H_

#include <stdint.h>

#include "base/command_line.h"
#include "base/win/windows_include.h"
#include "quasar/app/install_details.h"
#include "quasar/app/running_browser_notifier_win.h"

namespace quasar {

// True when `command_line` has no switch other than "profile-directory".
bool QualifiesForHandOff(const CommandLine& command_line);

struct HandOffOptions {
  HKEY machine_root = HKEY_LOCAL_MACHINE;
  HKEY user_root = HKEY_CURRENT_USER;
  uint32_t timeout_ms = kNotifyTimeoutMs;
};

// True when a running browser accepted the process's command line (the process then
// exits with 0). False when the command line does not qualify, there is no running
// browser for the user-data directory, or the hand-off failed.
[[nodiscard]] bool TryHandOffToRunningBrowser(const CommandLine& command_line,
                                              const InstallDetails& details,
                                              const HandOffOptions& options = {});

}  // namespace quasar

#endif  // QUASAR_APP_BROWSER_HAND_OFF_WIN_H_
