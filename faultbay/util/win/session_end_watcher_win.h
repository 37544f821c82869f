// SessionEndWatcher: notices the end of the user's session.
//
// Windows tells top-level windows, not processes, that the session ends: a console-
// less helper such as the crash handler only learns of it through WM_ENDSESSION sent
// to a window of its own. The watcher runs a thread with a hidden top-level window
// (a message-only window would not receive the broadcast) and calls OnSessionEnd on
// that thread when WM_ENDSESSION arrives with a non-zero wParam, i.e. when the session
// really ends rather than the end being cancelled. The window then closes itself.
//
//   class Recorder : public SessionEndWatcher {
//     void OnSessionEnd() override { RecordLifetimeMilestone(kTerminated); }
//   };
//   auto watcher = std::make_unique<Recorder>();   // the thread starts here
//
// Construction starts the thread; destruction closes the window (if it still exists)
// and waits for the thread. Subclasses must stop the watcher in their own destructor
// (call StopAndWait) so that OnSessionEnd never runs on a half-destroyed object.
#ifndef FAULTBAY_UTIL_WIN_SESSION_END_WATCHER_WIN_H_
#define FAULTBAY_UTIL_WIN_SESSION_END_WATCHER_WIN_H_

#include <atomic>

#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"

namespace faultbay {

class SessionEndWatcher {
 public:
  SessionEndWatcher();
  SessionEndWatcher(const SessionEndWatcher&) = delete;
  SessionEndWatcher& operator=(const SessionEndWatcher&) = delete;
  virtual ~SessionEndWatcher();

  // The watcher's window once it exists, null before and after. For tests.
  HWND GetWindow() const { return window_.load(); }
  // Waits until the thread has created its window (or failed to).
  void WaitForStart();
  // Waits until the message loop has ended.
  void WaitForStop();

 protected:
  // Closes the window and waits for the thread; idempotent. The base destructor calls
  // it too, but by then the subclass is gone.
  void StopAndWait();

 private:
  static DWORD WINAPI ThreadMain(void* self);
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam,
                                     LPARAM lparam);

  // The thread body.
  virtual void ThreadBody();
  // Runs on the watcher's thread when the session ends.
  virtual void OnSessionEnd() = 0;

  base::win::ScopedHandle thread_;
  base::win::ScopedHandle started_;
  base::win::ScopedHandle stopped_;
  std::atomic<HWND> window_{nullptr};
  bool stopped_and_joined_ = false;
};

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_WIN_SESSION_END_WATCHER_WIN_H_
