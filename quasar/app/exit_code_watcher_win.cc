// The browser exit-code watcher of the crash handler process.
#include "quasar/app/exit_code_watcher_win.h"

#include "base/logging.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/sparse_histogram.h"
#include "base/win/windows_include.h"

namespace {

constexpr wchar_t kThreadName[] = L"ExitCodeWatcherThread";

// SetThreadDescription exists from Windows 10 1607 on; looked up so that the handler
// still starts on systems without it (the name is then just missing).
void NameCurrentThread() {
  using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetThreadDescriptionFunction>(
      reinterpret_cast<void*>(
          GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description) (void)set_description(GetCurrentThread(), kThreadName);
}

}  // namespace

ExitCodeWatcher::ExitCodeWatcher() : exit_code_(STILL_ACTIVE) {
  // Manual reset: once set, the wait (and any later one) ends at once.
  stop_event_.Set(CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

ExitCodeWatcher::~ExitCodeWatcher() {
  // The wait task ends when the browser ends or the owner set the stop event; the
  // handles it uses are closed only after it is gone.
  if (thread_.is_valid()) WaitForSingleObject(thread_.get(), INFINITE);
}

bool ExitCodeWatcher::AttachProcess(base::win::ScopedHandle process, bool is_current_process) {
  if (!process.is_valid() && !is_current_process) return false;
  HANDLE handle = is_current_process ? GetCurrentProcess() : process.get();
  if (GetProcessId(handle) == 0) {
    if (GetLastError() == ERROR_INVALID_HANDLE) {
      // Windows gives this error both for a value that is no handle at all and for a
      // handle to some other kind of object. The first cannot come from a successful
      // DuplicateHandle and means the handle table is damaged, which must not go
      // unnoticed; the second is only a wrong value on the command line, which must
      // not take the crash handler down with it.
      DWORD handle_flags = 0;
      CHECK(GetHandleInformation(handle, &handle_flags)) << "process handle is not a handle";
    }
    return false;
  }
  // Not the times: the call proves that the handle may query the process, which
  // GetExitCodeProcess needs later.
  FILETIME creation, exit, kernel, user;
  if (!GetProcessTimes(handle, &creation, &exit, &kernel, &user)) return false;
  if (is_current_process) process.Close();
  process_ = std::move(process);
  is_current_process_ = is_current_process;
  return true;
}

bool ExitCodeWatcher::StartWatching() {
  if (thread_.is_valid()) return false;
  if (!process_.is_valid() && !is_current_process_) return false;
  // Without the stop event the wait could not be ended early, and would fail at
  // once anyway: nothing to watch with.
  if (!stop_event_.is_valid()) return false;
  thread_.Set(CreateThread(nullptr, 0, &ExitCodeWatcher::ThreadMain, this, 0, nullptr));
  return thread_.is_valid();
}

void ExitCodeWatcher::StopWatching() {
  if (stop_event_.is_valid()) SetEvent(stop_event_.get());
}

bool ExitCodeWatcher::WaitForThreadForTesting(uint32_t timeout_ms) {
  return thread_.is_valid() && WaitForSingleObject(thread_.get(), timeout_ms) == WAIT_OBJECT_0;
}

unsigned long __stdcall ExitCodeWatcher::ThreadMain(void* param) {
  NameCurrentThread();
  static_cast<ExitCodeWatcher*>(param)->WaitForExit();
  return 0;
}

void ExitCodeWatcher::WaitForExit() {
  HANDLE process = is_current_process_ ? GetCurrentProcess() : process_.get();
  HANDLE handles[2] = {process, stop_event_.get()};
  DWORD result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
  if (result != WAIT_OBJECT_0) return;  // stopped by the owner, or the wait failed
  DWORD code = STILL_ACTIVE;
  if (!GetExitCodeProcess(process, &code)) return;
  exit_code_ = code;
  // 259 is what a running process reports: a browser that ended with it cannot be
  // told apart from one that did not end, so it is not counted.
  if (code == STILL_ACTIVE) return;
  base::SparseHistogram::FactoryGet("Stability.BrowserExitCodes",
                                    base::HistogramBase::kUmaStabilityHistogramFlag)
      ->Add(static_cast<int32_t>(code));
}
