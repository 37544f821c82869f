// The WM_COPYDATA hand-off to a running browser.
#include "quasar/app/running_browser_notifier_win.h"

#include "quasar/app/startup_directory_win.h"

namespace quasar {

namespace {

constexpr DWORD kTitleIsLinkName = 0x800;  // STARTF_TITLEISLINKNAME
constexpr DWORD kTitleIsAppId = 0x1000;    // STARTF_TITLEISAPPID

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

HWND FindRunningQuasarWindow(const std::wstring& user_data_dir) {
  return FindWindowExW(HWND_MESSAGE, nullptr, kMessageWindowClass, user_data_dir.c_str());
}

std::wstring BuildCopyDataPayload(std::wstring_view directory, std::wstring_view command_line) {
  while (!directory.empty() && IsSeparator(directory.back())) {
    // "C:\" keeps its separator: without it, "C:" names the drive's current directory.
    if (directory.size() == 3 && directory[1] == L':') break;
    directory.remove_suffix(1);
  }
  std::wstring payload(L"START", 5);
  payload.push_back(L'\0');
  payload.append(directory);
  payload.push_back(L'\0');
  payload.append(command_line);
  payload.push_back(L'\0');
  return payload;
}

void AddSourceSwitch(uint32_t startup_flags, const wchar_t* title, CommandLine* command_line) {
  if (startup_flags & kTitleIsLinkName) {
    if (title != nullptr) command_line->AddSwitch("source-shortcut", title);
  } else if (startup_flags & kTitleIsAppId) {
    command_line->AddSwitch("source-app-id");
  }
}

NotifyOutcome AttemptToNotifyRunningQuasar(HWND window, uint32_t timeout_ms) {
  DWORD pid = 0;
  if (GetWindowThreadProcessId(window, &pid) == 0 || pid == 0) {
    return {NotifyResult::kFailed, "AttemptToNotifyRunningQuasar:GetWindowThreadProcessId failed"};
  }

  // Where the user started this process, not the executable's directory that the entry
  // has moved into since.
  const std::optional<std::wstring> directory = HandOffDirectory();
  if (!directory) {
    return {NotifyResult::kFailed, "AttemptToNotifyRunningQuasar:GetCurrentDirectory failed"};
  }

  const CommandLine* process_command_line = CommandLine::ForCurrentProcess();
  CommandLine command_line = process_command_line ? *process_command_line : CommandLine();
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  GetStartupInfoW(&startup);
  AddSourceSwitch(startup.dwFlags, startup.lpTitle, &command_line);

  // The payload includes its own terminator: the receiver gets "START", the
  // directory and the command line as three null-terminated strings, then one more
  // null, all inside cbData.
  std::wstring payload =
      BuildCopyDataPayload(*directory, command_line.ToString());
  COPYDATASTRUCT copy_data = {};
  copy_data.dwData = 0;
  copy_data.cbData = static_cast<DWORD>((payload.size() + 1) * sizeof(wchar_t));
  copy_data.lpData = payload.data();

  AllowSetForegroundWindow(pid);

  DWORD_PTR reply = 0;
  SetLastError(ERROR_SUCCESS);
  if (SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy_data),
                          SMTO_ABORTIFHUNG, timeout_ms, &reply) != 0) {
    if (reply != 0) return {NotifyResult::kSuccess, {}};
    return {NotifyResult::kFailed, "AttemptToNotifyRunningQuasar:Error Refused"};
  }
  const DWORD error = GetLastError();
  if (error != ERROR_SUCCESS && error != ERROR_TIMEOUT) {
    return {NotifyResult::kFailed, "AttemptToNotifyRunningQuasar:Error SendFailed", error};
  }
  if (IsWindow(window)) {
    return {NotifyResult::kRemoteHung, "AttemptToNotifyRunningQuasar:Error RemoteHung", error};
  }
  return {NotifyResult::kFailed, "AttemptToNotifyRunningQuasar:Error RemoteDied", error};
}

}  // namespace quasar
