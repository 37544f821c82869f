// The crash handler's last line of defence: when the crash handler process itself
// crashes, FallbackExceptionFilter starts this executable again as
// "--type=fallback-handler", which writes a dump of the crashed handler into the
// handler's own report database (fallback_handler_main_win.h).
//
// The entry arms it first thing in the crash-handler role:
//
//   (void)ArmFallbackCrashHandler(*CommandLine::ForCurrentProcess());
//   return RunFaultbayHandlerRole(...);
//
// The handler later puts its own filter in front of this one and calls this one last
// (see faultbay/handler/handler_main.cc).
#ifndef QUASAR_APP_FALLBACK_EXCEPTION_FILTER_WIN_H_
#define QUASAR_APP_FALLBACK_EXCEPTION_FILTER_WIN_H_

#include "base/command_line.h"
#include "base/win/windows_include.h"

namespace quasar {

// The fallback command line's first elements, from the handler's: its program,
// "--type=fallback-handler", "--test-child-process" with its value when the handler
// has that switch, and the plain argument "/prefetch:7".
[[nodiscard]] CommandLine FallbackBaseCommandLine(const CommandLine& handler_command_line);

// Prepares a FallbackLauncher from the handler's command line (its program, the
// "test-child-process" switch when present, and its "--database") and makes
// FallbackExceptionFilter the process's unhandled-exception filter, through the
// function looked up in kernel32.dll itself. False, with nothing armed, when there is
// no "--database" value or kernel32.dll lacks SetUnhandledExceptionFilter. A launcher
// that cannot be initialised ends the process at once. Call once, on the main thread,
// before the process starts other threads.
[[nodiscard]] bool ArmFallbackCrashHandler(const CommandLine& handler_command_line);

// The unhandled-exception filter: EXCEPTION_CONTINUE_SEARCH (0) while nothing is
// armed, otherwise the result of FallbackLauncher::LaunchAndWait (the fallback
// process's exit code, or a system error code when it could not be started).
LONG WINAPI FallbackExceptionFilter(EXCEPTION_POINTERS* pointers);

}  // namespace quasar

#endif  // QUASAR_APP_FALLBACK_EXCEPTION_FILTER_WIN_H_
