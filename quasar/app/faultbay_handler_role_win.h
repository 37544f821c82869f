// The crash-handler role of kestrel.exe (--type=faultbay-handler), as the entry runs
// it after arming the fallback crash handler:
//
//   ArmFallbackCrashHandler(command_line);
//   return quasar::RunFaultbayHandlerRole(command_line);
//
// When the handler was started for a browser (valid --initial-client-data, and no
// --no-periodic-tasks, which a handler started by another handler always carries), an
// ExitCodeWatcher records that browser's exit code beside the handler. The handler
// itself is faultbay::RunAsFaultbayHandler.
#ifndef QUASAR_APP_FAULTBAY_HANDLER_ROLE_WIN_H_
#define QUASAR_APP_FAULTBAY_HANDLER_ROLE_WIN_H_

class CommandLine;

namespace quasar {

// Runs the crash handler to its end and returns its exit code. When the handler
// fails (non-zero) while the browser still runs, the watcher is stopped without
// recording anything.
[[nodiscard]] int RunFaultbayHandlerRole(const CommandLine& command_line);

}  // namespace quasar

#endif  // QUASAR_APP_FAULTBAY_HANDLER_ROLE_WIN_H_
