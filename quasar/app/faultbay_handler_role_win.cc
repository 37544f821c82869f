// The crash-handler role of kestrel.exe (see faultbay_handler_role_win.h).
#include "quasar/app/faultbay_handler_role_win.h"

#include <memory>
#include <string>
#include <utility>

#include "base/command_line.h"
#include "base/logging.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "components/samp_guard/crash_handler/crash_handler.h"
#include "faultbay/handler/handler_main.h"
#include "faultbay/util/win/initial_client_data_win.h"
#include "quasar/app/exit_code_watcher_win.h"

namespace quasar {

namespace {

// The browser that started this handler, watched until it ends. Null when the
// handler was not started for a browser or the browser's handle is not usable;
// failures here are silent (the handler's own option checks report a bad
// --initial-client-data).
std::unique_ptr<ExitCodeWatcher> WatchInitialClient(const CommandLine& command_line) {
  if (command_line.ContainsSwitch("no-periodic-tasks")) return nullptr;
  if (!command_line.ContainsSwitch("initial-client-data")) return nullptr;
  faultbay::InitialClientData data;
  // The parser explains its refusals in the log; here a refusal only means "no
  // watcher", and the handler's own option check reports it (to standard error and its
  // log) a moment later.
  const int min_log_level = logging::GetMinLogLevel();
  logging::SetMinLogLevel(logging::LOGGING_FATAL);
  const bool parsed =
      data.InitializeFromString(command_line.SwitchValueAscii("initial-client-data"));
  logging::SetMinLogLevel(min_log_level);
  if (!parsed) return nullptr;
  HANDLE duplicate = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), data.client_process(), GetCurrentProcess(),
                       &duplicate, PROCESS_QUERY_INFORMATION, FALSE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  auto watcher = std::make_unique<ExitCodeWatcher>();
  if (watcher->AttachProcess(base::win::ScopedHandle(duplicate))) (void)watcher->StartWatching();
  return watcher;
}

}  // namespace

int RunFaultbayHandlerRole(const CommandLine& command_line) {
  std::unique_ptr<ExitCodeWatcher> watcher = WatchInitialClient(command_line);
  const std::wstring user_data_dir = command_line.SwitchValuePath("user-data-dir");
  // The guard-page allocator's analysis joins every dump the handler writes.
  faultbay::UserStreamDataSources component_sources;
  component_sources.push_back(std::make_unique<samp_guard::CrashHandler>());
  const int rc = faultbay::RunAsFaultbayHandler(command_line, user_data_dir, "type",
                                                "user-data-dir", std::move(component_sources));
  // A handler that failed while its browser runs on must not hold the process open
  // for the browser's lifetime: end the wait without recording.
  if (rc != 0 && watcher) watcher->StopWatching();
  watcher.reset();
  return rc;
}

}  // namespace quasar
