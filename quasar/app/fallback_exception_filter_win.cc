// Arming of the fallback crash handler and its unhandled-exception filter (see
// fallback_exception_filter_win.h).
#include "quasar/app/fallback_exception_filter_win.h"

#include <atomic>
#include <memory>
#include <string>

#include "base/command_line.h"
#include "base/logging.h"
#include "quasar/app/fallback_launcher_win.h"

namespace quasar {

namespace {

// The armed launcher. Never freed: the filter may run until the process's last moment.
std::atomic<FallbackLauncher*> g_launcher{nullptr};

using SetUnhandledExceptionFilterFunction =
    LPTOP_LEVEL_EXCEPTION_FILTER(WINAPI*)(LPTOP_LEVEL_EXCEPTION_FILTER);

}  // namespace

CommandLine FallbackBaseCommandLine(const CommandLine& handler_command_line) {
  CommandLine base;
  base.SetProgramPath(handler_command_line.GetProgram());
  base.AddSwitchAscii("type", "fallback-handler");
  if (handler_command_line.ContainsSwitch("test-child-process")) {
    base.AddSwitchAscii("test-child-process",
                        handler_command_line.SwitchValueAscii("test-child-process"));
  }
  base.AddArgument(L"/prefetch:7");
  return base;
}

bool ArmFallbackCrashHandler(const CommandLine& handler_command_line) {
  const CommandLine base = FallbackBaseCommandLine(handler_command_line);

  const std::wstring database = handler_command_line.SwitchValuePath("database");
  if (database.empty()) return false;

  auto launcher = std::make_unique<FallbackLauncher>();
  if (!launcher->Initialize(base, database)) logging::HardCrash();

  // Looked up in kernel32.dll itself, so that the filter goes straight to the system
  // whatever import hooks the process has.
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (!kernel32) return false;
  const auto set_filter = reinterpret_cast<SetUnhandledExceptionFilterFunction>(
      reinterpret_cast<void*>(GetProcAddress(kernel32, "SetUnhandledExceptionFilter")));
  if (!set_filter) return false;

  g_launcher.store(launcher.release());
  (void)set_filter(&FallbackExceptionFilter);
  return true;
}

LONG WINAPI FallbackExceptionFilter(EXCEPTION_POINTERS* pointers) {
  FallbackLauncher* launcher = g_launcher.load();
  if (!launcher) return EXCEPTION_CONTINUE_SEARCH;
  return static_cast<LONG>(launcher->LaunchAndWait(pointers));
}

}  // namespace quasar
