// Recording of the crash handler's histograms.
#include "faultbay/handler/handler_metrics.h"

#include <atomic>

#include "base/logging.h"
#include "base/metrics/cached_histogram.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/sparse_histogram.h"

namespace faultbay {

namespace {

using base::HistogramBase;

// Passed to every factory call in this code, so each histogram carries the upload flag whichever
// function creates it first.
constexpr int32_t kFlags = HistogramBase::kUmaTargetedHistogramFlag;

// Turns true at the first exit milestone and stays so for the rest of the process; only
// ResetExitMilestoneForTesting clears it.
std::atomic<bool> g_exit_milestone_recorded{false};

// Both phases go through this one function so that they share one cache slot; the lambda supplies
// the histogram while the slot is still empty.
void RecordExceptionPhase(ExceptionPhase phase) {
  static std::atomic<HistogramBase*> histogram;
  base::CachedHistogram(&histogram, [] {
    return base::LinearHistogram::FactoryGetEnumeration(kExceptionEncounteredHistogram,
                                                        kExceptionPhaseBoundary, kFlags);
  })->Add(static_cast<int32_t>(phase));
}

// The milestone histogram, once made; PrepareHandlerCrashMilestone makes it early and
// attaches its counts, for the crash filter.
std::atomic<HistogramBase*> g_milestone_histogram{nullptr};

HistogramBase* MilestoneHistogram() {
  return base::CachedHistogram(&g_milestone_histogram, [] {
    return base::LinearHistogram::FactoryGetEnumeration(kHandlerLifetimeMilestoneHistogram,
                                                        kLifetimeMilestoneBoundary, kFlags);
  });
}

void RecordMilestoneSample(LifetimeMilestone milestone) {
  MilestoneHistogram()->Add(static_cast<int32_t>(milestone));
}

// Set once the milestone histogram's counts are attached: only then is its Add free
// of allocation and locks.
std::atomic<HistogramBase*> g_crash_milestone_histogram{nullptr};

}  // namespace

void RecordExceptionStarted() { RecordExceptionPhase(ExceptionPhase::kStarted); }

void RecordCaptureResult(CaptureResult result) {
  // Recorded for failures as well as successes, so a surplus of kStarted over kFinished counts
  // captures that never reached a result.
  RecordExceptionPhase(ExceptionPhase::kFinished);
  static std::atomic<HistogramBase*> histogram;
  base::CachedHistogram(&histogram, [] {
    return base::LinearHistogram::FactoryGetEnumeration(kExceptionCaptureResultHistogram,
                                                        kCaptureResultBoundary, kFlags);
  })->Add(static_cast<int32_t>(result));
}

// Samples are signed, so the cast keeps the 32 bits and changes the reading: 0xC0000005 is stored
// as -1073741819.
void RecordExceptionCode(uint32_t code) {
  static std::atomic<HistogramBase*> histogram;
  base::CachedHistogram(&histogram, [] {
    return base::SparseHistogram::FactoryGet(kExceptionCodeHistogram, kFlags);
  })->Add(static_cast<int32_t>(code));
}

namespace {

// Set by PrepareHandlerCrashExceptionCode, read by the crash filter.
std::atomic<base::SparseHistogram*> g_handler_crash_code_histogram{nullptr};

}  // namespace

bool PrepareHandlerCrashExceptionCode() {
  HistogramBase* histogram =
      base::SparseHistogram::FactoryGet(kHandlerCrashExceptionCodeHistogram, kFlags);
  // The type must be checked before the static_cast below, which does no check of its own.
  if (!histogram || histogram->GetHistogramType() != base::SPARSE_HISTOGRAM) {
    LOG(ERROR) << kHandlerCrashExceptionCodeHistogram << " is not a sparse histogram";
    return false;
  }
  auto* sparse = static_cast<base::SparseHistogram*>(histogram);
  if (!sparse->ReserveSample()) {
    LOG(ERROR) << "no room for the handler's crash code in " << kHandlerCrashExceptionCodeHistogram;
    return false;
  }
  // Published last, so the crash filter sees either null or a histogram that already has room.
  g_handler_crash_code_histogram.store(sparse);
  return true;
}

void RecordHandlerCrashExceptionCode(uint32_t code) {
  base::SparseHistogram* histogram = g_handler_crash_code_histogram.load();
  // Null means the preparation did not run or failed; the code is then dropped. The result is
  // ignored because a crash filter has no use for it.
  if (histogram) (void)histogram->AddReserved(static_cast<int32_t>(code));
}

bool PrepareHandlerCrashMilestone() {
  HistogramBase* histogram = MilestoneHistogram();
  if (!histogram || histogram->GetHistogramType() != base::LINEAR_HISTOGRAM) {
    LOG(ERROR) << kHandlerLifetimeMilestoneHistogram << " is not a linear histogram";
    return false;
  }
  if (!static_cast<base::Histogram*>(histogram)->AttachCountsNow()) {
    LOG(ERROR) << "no room for the counts of " << kHandlerLifetimeMilestoneHistogram;
    return false;
  }
  g_crash_milestone_histogram.store(histogram, std::memory_order_release);
  return true;
}

bool RecordHandlerCrashMilestone() {
  if (g_exit_milestone_recorded.exchange(true, std::memory_order_acq_rel)) return false;
  HistogramBase* histogram = g_crash_milestone_histogram.load(std::memory_order_acquire);
  if (histogram) histogram->Add(static_cast<int32_t>(LifetimeMilestone::kCrashed));
  return histogram != nullptr;
}

bool RecordLifetimeMilestone(LifetimeMilestone milestone) {
  // The order of the operands matters: kStarted short-circuits and never touches the flag. The
  // exchange returns the old value, so after kFailed (false, recorded) a kCrashed gets true and is
  // turned away.
  if (milestone != LifetimeMilestone::kStarted &&
      g_exit_milestone_recorded.exchange(true, std::memory_order_acq_rel)) {
    return false;
  }
  RecordMilestoneSample(milestone);
  return true;
}

// Can be true slightly before the sample is in the histogram, since the flag is set first.
bool ExitMilestoneRecorded() { return g_exit_milestone_recorded.load(); }

// Clears the flag only; samples already recorded stay.
void ResetExitMilestoneForTesting() { g_exit_milestone_recorded.store(false); }

}  // namespace faultbay
