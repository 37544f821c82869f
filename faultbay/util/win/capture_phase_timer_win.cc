// The observer behind CapturePhaseTimer.
#include "faultbay/util/win/capture_phase_timer_win.h"

#include <atomic>

#include "base/win/windows_include.h"

namespace faultbay {

namespace {

// Atomic because capture threads read it. The relaxed loads order nothing else, so data the
// observer uses must be ready before those threads start.
std::atomic<CapturePhaseObserver> g_observer{nullptr};

int64_t Now(CapturePhaseObserver observer) {
  // With no observer the counter is not read. A timer built then keeps start 0, even if an
  // observer is set before it ends.
  if (!observer) return 0;
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return counter.QuadPart;
}

}  // namespace

const char* CapturePhaseName(CapturePhase phase) {
  switch (phase) {
    case CapturePhase::kStarted:
      return "started";
    case CapturePhase::kSuspension:
      return "suspension";
    case CapturePhase::kMemoryMap:
      return "memory map";
    case CapturePhase::kModules:
      return "modules";
    case CapturePhase::kThreadsAndStacks:
      return "threads and stacks";
    case CapturePhase::kHandles:
      return "handles";
    case CapturePhase::kReportCreation:
      return "report creation";
    case CapturePhase::kWriting:
      return "writing";
    case CapturePhase::kCommit:
      return "commit";
    case CapturePhase::kResume:
      return "resume";
    // Not a phase: it shares "?" with values outside the enum.
    case CapturePhase::kCount:
      break;
  }
  return "?";
}

void SetCapturePhaseObserverForTesting(CapturePhaseObserver observer) { g_observer = observer; }

CapturePhaseTimer::CapturePhaseTimer(CapturePhase phase)
    : phase_(phase), start_(Now(g_observer.load(std::memory_order_relaxed))) {}

void CapturePhaseTimer::End() {
  if (ended_) return;
  // Makes the destructor's call after an explicit End() a no-op.
  ended_ = true;
  // Loaded once, so the pointer tested is the one called, even if the setter runs in between.
  const CapturePhaseObserver observer = g_observer.load(std::memory_order_relaxed);
  if (observer) observer(phase_, start_, Now(observer));
}

}  // namespace faultbay
