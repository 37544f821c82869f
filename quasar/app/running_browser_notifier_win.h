// Handing a new browser's command line to a browser that already runs for the same
// user-data directory, so that the new process can exit instead of starting a second
// browser on the same profile.
//
// The running browser is found by its message-only window: class
// "Quasar_MessageWindow", title the full path of its user-data directory. The command
// line travels in one WM_COPYDATA message (see BuildCopyDataPayload); a non-zero reply
// means the running browser took it.
//
//   HWND window = FindRunningQuasarWindow(user_data_dir);
//   if (window && AttemptToNotifyRunningQuasar(window).result == NotifyResult::kSuccess)
//     return 0;
#ifndef QUASAR_APP_RUNNING_BROWSER_NOTIFIER_WIN_H_
#define QUASAR_APP_RUNNING_BROWSER_NOTIFIER_WIN_H_

#include <stdint.h>

#include <string>
#include <string_view>

#include "base/command_line.h"
#include "base/win/windows_include.h"

namespace quasar {

inline constexpr wchar_t kMessageWindowClass[] = L"Quasar_MessageWindow";
// How long the running browser may take to answer.
inline constexpr uint32_t kNotifyTimeoutMs = 20000;

enum class NotifyResult : int {
  kSuccess = 0,     // the running browser accepted the command line
  kFailed = 1,      // refused, not sent, or the receiver went away
  kRemoteHung = 2,  // no answer in time, although the window still exists
};

struct NotifyOutcome {
  NotifyResult result = NotifyResult::kFailed;
  // Why it failed: the name of the failure's trace event ("...:Error RemoteHung"...),
  // or "AttemptToNotifyRunningQuasar:Error Refused" when the receiver answered FALSE
  // (a failure without a trace event of its own). Empty on success.
  std::string_view failure_event;
  // GetLastError after a SendMessageTimeoutW that failed; 0 otherwise.
  uint32_t send_error = 0;
};

// The message-only window of a browser running for `user_data_dir`, or null.
[[nodiscard]] HWND FindRunningQuasarWindow(const std::wstring& user_data_dir);

// Sends this process's current directory and command line (with the source switch of
// AddSourceSwitch) to `window`. `timeout_ms` is kNotifyTimeoutMs in the product.
[[nodiscard]] NotifyOutcome AttemptToNotifyRunningQuasar(HWND window,
                                                         uint32_t timeout_ms = kNotifyTimeoutMs);

// The payload text: "START" NUL <directory> NUL <command line> NUL, plus the string's
// own terminator, which WM_COPYDATA's byte count includes. `directory` loses its
// trailing separators, except the one of a drive root ("C:\").
std::wstring BuildCopyDataPayload(std::wstring_view directory, std::wstring_view command_line);

// Adds the switch that tells the running browser how this process was started:
// "source-shortcut" with the shortcut path for a start through a shortcut
// (STARTF_TITLEISLINKNAME), else "source-app-id" (STARTF_TITLEISAPPID), else nothing.
// A shortcut start without a title adds nothing.
void AddSourceSwitch(uint32_t startup_flags, const wchar_t* title, CommandLine* command_line);

}  // namespace quasar

#endif  // QUASAR_APP_RUNNING_BROWSER_NOTIFIER_WIN_H_
