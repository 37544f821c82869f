// The limits a job preset puts on a target's job: the extended limit flags with the
// active-process and memory limits, and the UI restriction bits. Pure data; CreateJob
// writes it into a job object.
//
//   JobLimits limits = JobLimitsFor(kJobLimitedUser, /*ui_exceptions=*/0x40, 0);
//   // limits.limit_flags == 0x2008, limits.ui_restrictions == 0x98
#ifndef SANDBOX_WIN_SRC_SECURITY_JOB_LIMITS_H_
#define SANDBOX_WIN_SRC_SECURITY_JOB_LIMITS_H_

#include <stdint.h>

namespace sandbox {

// JOB_OBJECT_LIMIT_* and JOB_OBJECT_UILIMIT_* values used by the presets.
inline constexpr uint32_t kJobLimitActiveProcess = 0x8;
inline constexpr uint32_t kJobLimitProcessMemory = 0x100;
inline constexpr uint32_t kJobLimitDieOnUnhandledException = 0x400;
inline constexpr uint32_t kJobLimitKillOnJobClose = 0x2000;
inline constexpr uint32_t kJobUiAll = 0xFF;

struct JobLimits {
  // False for a value outside the presets: the job is made without any limits.
  bool has_limits = false;
  uint32_t limit_flags = 0;
  uint32_t active_process_limit = 0;  // meaningful with kJobLimitActiveProcess
  uint64_t process_memory_limit = 0;  // meaningful with kJobLimitProcessMemory
  uint32_t ui_restrictions = 0;
};

// `ui_exceptions` are UI restriction bits not to apply; a `memory_limit` of 0 means
// none.
JobLimits JobLimitsFor(int level, uint32_t ui_exceptions, uint64_t memory_limit);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_SECURITY_JOB_LIMITS_H_
