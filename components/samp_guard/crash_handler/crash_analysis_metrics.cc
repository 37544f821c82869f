// Recording of the crash analysis histograms.
#include "components/samp_guard/crash_handler/crash_analysis_metrics.h"

#include <atomic>

#include "base/metrics/cached_histogram.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_base.h"

namespace samp_guard {

// Adds one sample to the chosen allocator's enumeration histogram, which the factory lambda
// supplies when no pointer to it is cached yet.
void RecordCrashAnalysisResult(Allocator allocator, AnalysisResult result) {
  using base::HistogramBase;
  constexpr int32_t kFlags = HistogramBase::kUmaTargetedHistogramFlag;
  // One cache slot per histogram: with a shared slot, the samples of one allocator would land in
  // whichever histogram was cached first.
  static std::atomic<HistogramBase*> malloc_histogram;
  static std::atomic<HistogramBase*> heapstone_histogram;
  const bool is_malloc = allocator == Allocator::kMalloc;
  base::CachedHistogram(is_malloc ? &malloc_histogram : &heapstone_histogram, [is_malloc] {
    return base::LinearHistogram::FactoryGetEnumeration(
        is_malloc ? kMallocAnalysisHistogram : kHeapstoneAnalysisHistogram,
        kAnalysisResultBoundary, kFlags);
  })->Add(static_cast<int32_t>(result));
}

}  // namespace samp_guard
