// ScopedProcessSuspend over ntdll's process-wide suspend and resume.
#include "faultbay/util/win/scoped_process_suspend_win.h"

#include "base/logging.h"
#include "faultbay/util/win/nt_internals_win.h"

namespace faultbay {

ScopedProcessSuspend::ScopedProcessSuspend(HANDLE process) {
  NTSTATUS status = NtSuspendProcess(process);
  if (!NtSuccess(status)) {
    // process_ stays null here, so the destructor won't resume a process this object never
    // suspended.
    LOG(ERROR) << "NtSuspendProcess: " << NtStatusText(status);
    return;
  }
  process_ = process;
}

ScopedProcessSuspend::~ScopedProcessSuspend() {
  if (!process_) return;
  // Undoes exactly one suspension: a thread whose count was 1 goes to 2 and back to 1.
  NTSTATUS status = NtResumeProcess(process_);
  if (!NtSuccess(status)) LOG(ERROR) << "NtResumeProcess: " << NtStatusText(status);
}

}  // namespace faultbay
