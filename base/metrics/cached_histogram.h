// CachedHistogram: the lookup of a histogram that a recording function keeps in a
// static slot, so that each call after the first costs one atomic load.
//
//   static std::atomic<base::HistogramBase*> histogram;
//   base::CachedHistogram(&histogram, [] {
//     return base::LinearHistogram::FactoryGetEnumeration(kName, kBoundary, kFlags);
//   })->Add(sample);
#ifndef BASE_METRICS_CACHED_HISTOGRAM_H_
#define BASE_METRICS_CACHED_HISTOGRAM_H_

#include <atomic>

#include "base/metrics/histogram_base.h"

namespace base {

// Histogram objects live until the process ends and the registry hands every racer the
// same object, so a cache without a lock is enough.
template <typename Factory>
HistogramBase* CachedHistogram(std::atomic<HistogramBase*>* slot, Factory factory) {
  HistogramBase* histogram = slot->load(std::memory_order_acquire);
  if (!histogram) {
    histogram = factory();
    slot->store(histogram, std::memory_order_release);
  }
  return histogram;
}

}  // namespace base

#endif  // BASE_METRICS_CACHED_HISTOGRAM_H_
