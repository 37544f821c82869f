// CreateJob: the job object a target runs in, with the limits of its job preset.
//
//   base::win::ScopedHandle job;
//   DWORD error = CreateJob(&job, kJobLockdown, /*ui_exceptions=*/0, /*memory_limit=*/0);
#ifndef SANDBOX_WIN_SRC_SECURITY_JOB_WIN_H_
#define SANDBOX_WIN_SRC_SECURITY_JOB_WIN_H_

#include <stdint.h>

#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"

namespace sandbox {

// Makes an unnamed job with default security in `job` and writes its extended limits
// and UI restrictions (JobLimitsFor). Returns the Windows error of the first failing
// call, 0 on success, ERROR_ALREADY_INITIALIZED (1247) when `job` already holds a job.
// On failure `job` stays empty.
[[nodiscard]] DWORD CreateJob(base::win::ScopedHandle* job, int level, uint32_t ui_exceptions,
                              uint64_t memory_limit);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_SECURITY_JOB_WIN_H_
