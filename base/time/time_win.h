// The process-wide monotonic clock in microseconds, the per-thread CPU-time clock and
// the system timer resolution switch.
//
// NowMicros picks, once, between the performance counter and a rollover-protected
// millisecond clock; every timestamp handed to the main module comes from it.
#ifndef BASE_TIME_TIME_WIN_H_
#define BASE_TIME_TIME_WIN_H_

#include <stdint.h>

namespace base {

// Microseconds since an arbitrary fixed origin; never goes backwards in a process.
int64_t NowMicros();
// CPU time of the calling thread in microseconds; 0 until the time-stamp counter has
// been calibrated (the first 50 ms after the first call).
int64_t ThreadNowMicros();
// Balanced activation of the 8 ms system timer period. Always returns true.
bool SetHighResolutionTimer(bool activate);

namespace time_internal {
// Exposed for tests.
enum class ClockKind { kUnset, kPerformanceCounter, kMilliseconds };
ClockKind SelectedClockForTesting();
// Counter ticks to microseconds without overflow for large counts.
int64_t TicksToMicros(int64_t ticks, int64_t frequency);
// One step of the rollover-protected clock: given the state and a timeGetTime value,
// the new state and the time in microseconds.
struct RolloverStep {
  uint32_t new_state;
  int64_t micros;
};
RolloverStep RolloverClockStep(uint32_t state, uint32_t now_ms);
bool TscIsInvariant();
int ActiveTimerPeriodForTesting();
}  // namespace time_internal

}  // namespace base

#endif  // BASE_TIME_TIME_WIN_H_
