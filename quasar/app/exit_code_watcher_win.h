// ExitCodeWatcher: records the browser's exit code from the crash handler process.
//
// The crash handler outlives the browser that started it, so it is the one place
// where the browser's exit code can be seen even when the browser ends without
// writing anything itself. The watcher waits on its own thread
// ("ExitCodeWatcherThread") for the process to end and adds its exit code, as a
// signed 32-bit value, to the sparse histogram "Stability.BrowserExitCodes" (flags 3),
// which lives in the handler's metrics file when one is open. Code 259 (STILL_ACTIVE)
// is never recorded, since it cannot be told apart from a process that still runs.
//
//   ExitCodeWatcher watcher;
//   if (watcher.AttachProcess(std::move(browser_process)))
//     (void)watcher.StartWatching();
//   int rc = RunHandler();
//   if (rc != 0) watcher.StopWatching();   // ends the wait, records nothing
//   // ~ExitCodeWatcher joins the thread.
//
// Threading: construction, AttachProcess, StartWatching, StopWatching and destruction
// happen on the owner's thread; only the wait runs on the watcher thread. Every
// failure leaves the exit code unrecorded and is otherwise silent.
#ifndef QUASAR_APP_EXIT_CODE_WATCHER_WIN_H_
#define QUASAR_APP_EXIT_CODE_WATCHER_WIN_H_

#include <stdint.h>

#include "base/win/scoped_handle_win.h"

class ExitCodeWatcher {
 public:
  // Creates the stop event (manual reset, not signalled); the thread is not started.
  ExitCodeWatcher();
  ExitCodeWatcher(const ExitCodeWatcher&) = delete;
  ExitCodeWatcher& operator=(const ExitCodeWatcher&) = delete;
  // Signals nothing by itself: joins the thread (the owner sets the stop event first
  // if the process may still run), then closes the event and the process handle.
  ~ExitCodeWatcher();

  // Takes the process to watch. The handle needs PROCESS_QUERY_INFORMATION (or the
  // limited form) and SYNCHRONIZE. With `is_current_process` the watcher watches
  // this process through its pseudo handle and `process` is ignored. Returns false,
  // closing `process`, when it is empty, lacks the query right, or is a handle to
  // something other than a process. A value that is no handle at all is a fatal
  // check: the caller got it from a successful DuplicateHandle.
  [[nodiscard]] bool AttachProcess(base::win::ScopedHandle process,
                                   bool is_current_process = false);

  // Starts the watcher thread, which waits for the process to end or for the stop
  // event. False when no process is attached, the stop event is missing, or the
  // thread does not start.
  [[nodiscard]] bool StartWatching();

  // Sets the stop event: the wait ends and nothing is recorded.
  void StopWatching();
  // The stop event (null when its creation failed).
  HANDLE stop_event() const { return stop_event_.get(); }

  // The exit code read by the watcher thread; 259 until then. Read it only once the
  // thread has ended (after WaitForThreadForTesting returned true).
  uint32_t exit_code() const { return exit_code_; }
  // Waits up to `timeout_ms` for the watcher thread to end.
  [[nodiscard]] bool WaitForThreadForTesting(uint32_t timeout_ms);

 private:
  static unsigned long __stdcall ThreadMain(void* param);
  void WaitForExit();

  base::win::ScopedHandle process_;
  bool is_current_process_ = false;
  base::win::ScopedHandle thread_;
  base::win::ScopedHandle stop_event_;
  uint32_t exit_code_;
};

#endif  // QUASAR_APP_EXIT_CODE_WATCHER_WIN_H_
