// CapturePhaseTimer: where the time of one capture goes, for benchmarks.
//
// The capture pipeline marks its phases with CapturePhaseTimer objects; each reports
// its phase and its start and end (QueryPerformanceCounter readings, which every
// process of the machine shares) to the process's observer. Without an observer (the
// product never sets one) a timer does nothing but a null check.
//
//   SetCapturePhaseObserverForTesting(&Record);   // a benchmark, before the capture
//   {
//     CapturePhaseTimer timer(CapturePhase::kSuspension);
//     ...
//   }
//
// Threads: the observer is set before captures start and called on capture threads.
#ifndef FAULTBAY_UTIL_WIN_CAPTURE_PHASE_TIMER_WIN_H_
#define FAULTBAY_UTIL_WIN_CAPTURE_PHASE_TIMER_WIN_H_

#include <stdint.h>

namespace faultbay {

enum class CapturePhase : int {
  kStarted = 0,         // the request reached the pipeline (start and end equal)
  kSuspension,          // suspending the client's threads
  kMemoryMap,           // the process reader: basics and the memory map
  kModules,             // system, PEB and loader data, modules and what they declare
  kThreadsAndStacks,    // the exception, the threads, their contexts and stacks
  kHandles,             // the handle list
  kReportCreation,      // settings and the new report's files
  kWriting,             // the writer tree and the dump's bytes
  kCommit,              // committing the report
  kResume,              // resuming the client's threads
  kCount,
};

const char* CapturePhaseName(CapturePhase phase);

using CapturePhaseObserver = void (*)(CapturePhase phase, int64_t start_qpc, int64_t end_qpc);

// nullptr: no observer.
void SetCapturePhaseObserverForTesting(CapturePhaseObserver observer);

class CapturePhaseTimer {
 public:
  explicit CapturePhaseTimer(CapturePhase phase);
  CapturePhaseTimer(const CapturePhaseTimer&) = delete;
  CapturePhaseTimer& operator=(const CapturePhaseTimer&) = delete;
  ~CapturePhaseTimer() { End(); }

  // Reports the phase now rather than at destruction (once).
  void End();

 private:
  const CapturePhase phase_;
  const int64_t start_;
  bool ended_ = false;
};

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_WIN_CAPTURE_PHASE_TIMER_WIN_H_
