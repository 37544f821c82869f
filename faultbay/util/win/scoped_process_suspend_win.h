// ScopedProcessSuspend: holds a whole process suspended for the lifetime of the
// object (NtSuspendProcess on creation, NtResumeProcess on destruction).
//
//   {
//     ScopedProcessSuspend suspend(client_process);
//     ... read the client ...
//   }  // the client runs again
//
// The process's own suspension counts nest: a thread that was suspended before stays
// suspended afterwards. A failed suspend is logged and the object then resumes
// nothing.
#ifndef FAULTBAY_UTIL_WIN_SCOPED_PROCESS_SUSPEND_WIN_H_
#define FAULTBAY_UTIL_WIN_SCOPED_PROCESS_SUSPEND_WIN_H_

#include "base/win/windows_include.h"

namespace faultbay {

class ScopedProcessSuspend {
 public:
  // `process` needs PROCESS_SUSPEND_RESUME and must outlive this object.
  explicit ScopedProcessSuspend(HANDLE process);
  ScopedProcessSuspend(const ScopedProcessSuspend&) = delete;
  ScopedProcessSuspend& operator=(const ScopedProcessSuspend&) = delete;
  ~ScopedProcessSuspend();

  // True when the suspension took effect.
  bool suspended() const { return process_ != nullptr; }

 private:
  HANDLE process_ = nullptr;
};

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_WIN_SCOPED_PROCESS_SUSPEND_WIN_H_
