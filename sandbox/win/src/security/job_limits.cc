// The job presets' limits.
#include "sandbox/win/src/security/job_limits.h"

#include "sandbox/win/src/security/security_level.h"

namespace sandbox {

// Turns a preset level into limit flags, a process count and UI bits. The switch sets what differs
// between presets, then the shared tail adds kill-on-close and the memory limit and clears the
// excepted UI bits.
JobLimits JobLimitsFor(int level, uint32_t ui_exceptions, uint64_t memory_limit) {
  JobLimits limits;
  switch (level) {
    case kJobLockdown:
      limits.limit_flags = kJobLimitActiveProcess | kJobLimitDieOnUnhandledException;
      limits.active_process_limit = 1;
      limits.ui_restrictions = kJobUiAll;
      break;
    case kJobLimitedUser:
      limits.limit_flags = kJobLimitActiveProcess;
      limits.active_process_limit = 1;
      limits.ui_restrictions = 0xD8;
      break;
    case kJobInteractive:
      limits.ui_restrictions = 0xC8;
      break;
    case kJobUnprotected:
      break;
    default:
      // Returns before the shared tail, so a memory limit is ignored here too.
      return limits;
  }
  limits.has_limits = true;
  limits.limit_flags |= kJobLimitKillOnJobClose;
  if (memory_limit != 0) {
    limits.limit_flags |= kJobLimitProcessMemory;
    limits.process_memory_limit = memory_limit;
  }
  limits.ui_restrictions &= ~ui_exceptions;
  return limits;
}

}  // namespace sandbox
