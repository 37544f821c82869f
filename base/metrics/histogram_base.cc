// Common parts of all histograms.
#include "base/metrics/histogram_base.h"

namespace base {

// Names histogram types, looks up the count for a value in a snapshot, and stores the name, hash
// and flags that every histogram keeps unchanged.
const char* HistogramTypeToString(HistogramType type) {
  switch (type) {
    case HISTOGRAM:
      return "HISTOGRAM";
    case LINEAR_HISTOGRAM:
      return "LINEAR_HISTOGRAM";
    case BOOLEAN_HISTOGRAM:
      return "BOOLEAN_HISTOGRAM";
    case CUSTOM_HISTOGRAM:
      return "CUSTOM_HISTOGRAM";
    case SPARSE_HISTOGRAM:
      return "SPARSE_HISTOGRAM";
    case DUMMY_HISTOGRAM:
      return "DUMMY_HISTOGRAM";
  }
  return "UNKNOWN";
}

int64_t HistogramSnapshot::GetCount(int32_t value) const {
  for (const Bucket& bucket : buckets) {
    // The upper end is exclusive: a bucket from 1 to 5 holds 4 but not 5.
    if (value >= bucket.min && value < bucket.max) return bucket.count;
  }
  // Snapshots leave out empty buckets, so finding none means zero.
  return 0;
}

HistogramBase::HistogramBase(std::string_view name, uint64_t name_hash, int32_t flags)
    : name_(name), name_hash_(name_hash), flags_(flags) {}

HistogramBase::~HistogramBase() = default;

}  // namespace base
