// The entry of kestrel.exe. Every process of the browser starts here; the switch
// --type picks its role:
//
//   --type=faultbay-handler   the crash handler
//   --type=fallback-handler   the handler of a crashed crash handler
//   no --type, or empty       the browser (may hand its command line to a running one)
//   any other --type          a child process running the main module
//
// Start-up steps shared by every role run first, on the first thread and before any
// thread of this program exists.
#include <stdint.h>

#include <optional>
#include <string>

#include "base/command_line.h"
#include "base/logging.h"
#include "base/strings/utf_convert.h"
#include "base/time/time_win.h"
#include "base/win/windows_include.h"
#include "quasar/app/browser_hand_off_win.h"
#include "quasar/app/delay_load_failure_hook_win.h"
#include "quasar/app/executable_version_info_win.h"
#include "quasar/app/exit_callback_registry.h"
#include "quasar/app/fallback_exception_filter_win.h"
#include "quasar/app/fallback_handler_main_win.h"
#include "quasar/app/fatal_log_bridge.h"
#include "quasar/app/faultbay_handler_role_win.h"
#include "quasar/app/install_details.h"
#include "quasar/app/main_dll_loader_win.h"
#include "quasar/app/out_of_memory_handling_win.h"
#include "quasar/app/parent_process_wait_win.h"
#include "quasar/app/quasar_elf_functions.h"
#include "quasar/app/startup_directory_win.h"

// The sibling library, loaded by Windows with the executable.
extern "C" {
__declspec(dllimport) bool IsBrowserProcess();
__declspec(dllimport) const void* GetInstallDetailsPayload();
__declspec(dllimport) void SignalInitializeCrashReporting();
__declspec(dllimport) void SignalQuasarElf();
__declspec(dllimport) bool IsExtensionPointDisableSet();
}

namespace {

// Source lines that log tooling keys on; they stay fixed when the file changes.
constexpr int kAboutToLoadLine = 377;

constexpr char kFaultbayHandlerType[] = "faultbay-handler";
constexpr char kFallbackHandlerType[] = "fallback-handler";
constexpr char kUtilityType[] = "utility";

quasar::QuasarElfFunctions ElfFunctions() {
  quasar::QuasarElfFunctions elf;
  elf.is_browser_process = &IsBrowserProcess;
  elf.get_install_details_payload = &GetInstallDetailsPayload;
  elf.signal_initialize_crash_reporting = &SignalInitializeCrashReporting;
  elf.signal_quasar_elf = &SignalQuasarElf;
  elf.is_extension_point_disable_set = &IsExtensionPointDisableSet;
  return elf;
}

// A relative path given to a browser resolves beside the executable, wherever it was
// started from.
void SetCurrentDirectoryToExecutableDirectory() {
  wchar_t path[MAX_PATH + 1] = {};
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
  if (length < 1 || length > MAX_PATH) return;
  std::wstring directory(path, length);
  const size_t slash = directory.find_last_of(L'\\');
  if (slash == std::wstring::npos) return;
  directory.resize(slash);
  if (directory.size() == 2 && directory[1] == L':') directory += L'\\';
  (void)SetCurrentDirectoryW(directory.c_str());
}

[[nodiscard]] int RunFallbackHandlerRole(CommandLine* command_line) {
  wchar_t path[MAX_PATH] = {};
  if (GetModuleFileNameW(nullptr, path, MAX_PATH) == 0) logging::HardCrash();
  const quasar::ExecutableVersionInfo info =
      quasar::ReadExecutableVersionInfo(path, quasar::InstallDetails::Get());
  return quasar::FallbackHandlerMain(*command_line, WideToUTF8(info.product_name),
                                     WideToUTF8(info.version), WideToUTF8(info.channel_name));
}

[[nodiscard]] int RunBrowserOrChild(HINSTANCE instance, const quasar::QuasarElfFunctions& elf,
                                    CommandLine* command_line, const std::string& process_type) {
  const int64_t entry_timestamp = base::NowMicros();
  elf.signal_quasar_elf();

  int rc = 0;
  {
    quasar::ExitCallbackRegistry exit_callbacks;

    if (process_type.empty()) (void)quasar::WaitForParentProcess(command_line);

    const bool handed_off =
        process_type.empty() &&
        quasar::TryHandOffToRunningBrowser(*command_line, quasar::InstallDetails::Get());
    if (!handed_off) {
      if (VLOG_IS_ON(1)) {
        logging::LogRecord(__FILE__, kAboutToLoadLine, -1).stream() << "About to load main DLL.";
      }
      {
        quasar::MainModuleLoader loader(elf);
        rc = loader.Launch(instance, entry_timestamp);
      }
      if (process_type == kUtilityType) {
        // Utility processes end here: neither exit callbacks nor static destructors
        // run, since nothing of them is needed and they may hang on a half-gone peer.
        TerminateProcess(GetCurrentProcess(), static_cast<UINT>(rc));
      }
    }
  }
  return rc;
}

}  // namespace

extern "C" int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  const quasar::QuasarElfFunctions elf = ElfFunctions();

  if (elf.is_browser_process()) {
    // The hand-off to a running browser sends where the user started this one.
    quasar::RecordStartupDirectory();
    SetCurrentDirectoryToExecutableDirectory();
  }
  quasar::InstallDetails::SetForProcess(elf.get_install_details_payload());
  elf.signal_initialize_crash_reporting();
  if (elf.is_browser_process()) quasar::DisableDelayLoadFailureHook();
  quasar::InstallOutOfMemoryHandling();
  quasar::InstallFatalLogBridge();

  (void)CommandLine::InitFromProcess();  // false only when it already exists
  CommandLine* command_line = CommandLine::ForCurrentProcess();
  const std::string process_type = command_line->SwitchValueAscii("type");

  if (process_type == kFaultbayHandlerType) {
    // Without a database there is nothing to arm; the handler then stops with its own
    // missing-database error.
    (void)quasar::ArmFallbackCrashHandler(*command_line);
    return quasar::RunFaultbayHandlerRole(*command_line);
  }
  if (process_type == kFallbackHandlerType) return RunFallbackHandlerRole(command_line);
  return RunBrowserOrChild(instance, elf, command_line, process_type);
}
