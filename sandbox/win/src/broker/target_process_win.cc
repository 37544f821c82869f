// The broker's hold on a created target.
#include "sandbox/win/src/broker/target_process_win.h"

#include "base/logging.h"
#include "base/win/scoped_preserve_last_error_win.h"

namespace sandbox {

std::unique_ptr<TargetProcess> TargetProcess::Create(HANDLE process, uint32_t process_id) {
  HANDLE duplicate = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &duplicate, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    PLOG(ERROR) << "DuplicateHandle(target process " << process_id << ")";
    return nullptr;
  }
  return std::unique_ptr<TargetProcess>(
      new TargetProcess(base::win::ScopedHandle(duplicate), process_id));
}

TargetProcess::TargetProcess(base::win::ScopedHandle process, uint32_t process_id)
    : process_(std::move(process)), process_id_(process_id) {}

TargetProcess::~TargetProcess() {
  base::win::ScopedPreserveLastError preserve;
  if (WaitForSingleObject(process_.get(), kExitWaitMs) != WAIT_OBJECT_0 &&
      !TerminateProcess(process_.get(), kTerminationExitCode)) {
    // A process that ended between the wait and the call refuses with access denied.
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code) || code == STILL_ACTIVE) {
      PLOG(ERROR) << "TerminateProcess(target " << process_id_ << ")";
    }
  }
}

}  // namespace sandbox
