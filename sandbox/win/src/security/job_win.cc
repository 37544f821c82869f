// Job objects for targets.
#include "sandbox/win/src/security/job_win.h"

#include "base/logging.h"
#include "sandbox/win/src/platform/platform_calls_win.h"
#include "sandbox/win/src/security/job_limits.h"

namespace sandbox {

// Creates a job through the platform seam, gets the preset's values from JobLimitsFor and writes
// them in two calls, extended limits first and UI restrictions second. The job stays in a local
// handle until both writes succeed, so an early return closes it and leaves the caller's handle
// empty.
static_assert(sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION) == 144);
static_assert(sizeof(JOBOBJECT_BASIC_UI_RESTRICTIONS) == 4);

DWORD CreateJob(base::win::ScopedHandle* job, int level, uint32_t ui_exceptions,
                uint64_t memory_limit) {
  if (job->is_valid()) return ERROR_ALREADY_INITIALIZED;
  base::win::ScopedHandle created(Platform().create_job_object(nullptr, nullptr));
  if (!created.is_valid()) {
    // The error is saved before logging, which may itself make calls that change the thread's last
    // error.
    const DWORD error = GetLastError();
    LOG_CODE(ERROR, error) << "CreateJobObjectW";
    return error;
  }
  const JobLimits limits = JobLimitsFor(level, ui_exceptions, memory_limit);
  if (limits.has_limits) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION extended = {};
    extended.BasicLimitInformation.LimitFlags = limits.limit_flags;
    extended.BasicLimitInformation.ActiveProcessLimit = limits.active_process_limit;
    // SIZE_T is 64 bits wide in the 144-byte layout asserted above, so the cast loses nothing.
    extended.ProcessMemoryLimit = static_cast<SIZE_T>(limits.process_memory_limit);
    if (!Platform().set_information_job_object(created.get(),
                                               JobObjectExtendedLimitInformation, &extended,
                                               sizeof(extended))) {
      const DWORD error = GetLastError();
      LOG_CODE(ERROR, error) << "SetInformationJobObject(JobObjectExtendedLimitInformation)";
      return error;
    }
    JOBOBJECT_BASIC_UI_RESTRICTIONS ui = {limits.ui_restrictions};
    if (!Platform().set_information_job_object(created.get(), JobObjectBasicUIRestrictions, &ui,
                                               sizeof(ui))) {
      const DWORD error = GetLastError();
      LOG_CODE(ERROR, error) << "SetInformationJobObject(JobObjectBasicUIRestrictions)";
      return error;
    }
  }
  *job = std::move(created);
  return ERROR_SUCCESS;
}

}  // namespace sandbox
