// Recording of the report database's histograms.
#include "faultbay/client/report_metrics.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "base/metrics/cached_histogram.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_base.h"

namespace faultbay {

namespace {

using base::HistogramBase;

constexpr int32_t kFlags = HistogramBase::kUmaTargetedHistogramFlag;

}  // namespace

void RecordReportPending(PendingReason reason) {
  // The slot has static storage and so starts as null. Each recording function needs its own,
  // because a slot caches a single histogram.
  static std::atomic<HistogramBase*> histogram;
  base::CachedHistogram(&histogram, [] {
    // The boundary is a count, so 2 covers the values 0 and 1. A new PendingReason needs a higher
    // boundary.
    return base::LinearHistogram::FactoryGetEnumeration(kCrashReportPendingHistogram,
                                                        kPendingReasonBoundary, kFlags);
  })->Add(static_cast<int32_t>(reason));
}

// Without the clamp, the cast could turn a huge size into a negative sample: 3 GiB (3221225472)
// would become -1073741824. With it the sample is 2147483647, far above the 20971520 maximum.
void RecordReportSize(uint64_t size_bytes) {
  static std::atomic<HistogramBase*> histogram;
  // Clamped to the sample type; anything above the maximum lands in the overflow
  // bucket either way.
  int32_t sample = static_cast<int32_t>(
      std::min<uint64_t>(size_bytes, std::numeric_limits<int32_t>::max()));
  base::CachedHistogram(&histogram, [] {
    return base::Histogram::FactoryGet(kCrashReportSizeHistogram, 0, kCrashReportSizeMaximum,
                                       kCrashReportSizeBuckets, kFlags);
  })->Add(sample);
}

void RecordUploadAttempt(bool successful) {
  static std::atomic<HistogramBase*> histogram;
  base::CachedHistogram(&histogram, [] {
    return base::BooleanHistogram::FactoryGet(kCrashUploadAttemptSuccessfulHistogram, kFlags);
  })->AddBoolean(successful);
}

void RecordUploadSkipped(SkipReason reason) {
  static std::atomic<HistogramBase*> histogram;
  base::CachedHistogram(&histogram, [] {
    // As with the pending reasons, the boundary must stay above the highest value: 7 covers 0 to
    // 6.
    return base::LinearHistogram::FactoryGetEnumeration(kCrashUploadSkippedHistogram,
                                                        kSkipReasonBoundary, kFlags);
  })->Add(static_cast<int32_t>(reason));
}

}  // namespace faultbay
