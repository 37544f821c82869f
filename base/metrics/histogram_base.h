// HistogramBase: the interface of every histogram, a named metric whose samples fall
// into buckets. Histograms are made by the factories (base/metrics/histogram.h,
// base/metrics/sparse_histogram.h), held for the life of the process by the
// HistogramRegistry, and are safe to record from any thread.
//
//   HistogramBase* h = LinearHistogram::FactoryGetEnumeration(
//       "Faultbay.ExceptionEncountered", 2, HistogramBase::kUmaTargetedHistogramFlag);
//   h->Add(0);
//
// The pointer a factory returns stays valid until the process ends, so callers cache
// it (a race between two threads caching it is harmless: both get the same object).
#ifndef BASE_METRICS_HISTOGRAM_BASE_H_
#define BASE_METRICS_HISTOGRAM_BASE_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Stored in HistogramRecord::histogram_type; the values are part of the file format.
enum HistogramType : uint32_t {
  HISTOGRAM = 0,          // exponential buckets
  LINEAR_HISTOGRAM = 1,
  BOOLEAN_HISTOGRAM = 2,
  CUSTOM_HISTOGRAM = 3,
  SPARSE_HISTOGRAM = 4,
  DUMMY_HISTOGRAM = 5,    // the placeholder handed out after a mismatch; never stored
};

// "HISTOGRAM", "LINEAR_HISTOGRAM", ...
const char* HistogramTypeToString(HistogramType type);

// A copy of a histogram's samples at one moment.
struct HistogramSnapshot {
  struct Bucket {
    int32_t min = 0;    // first value of the bucket
    int64_t max = 0;    // one past the last value (min + 1 for a sparse value)
    int64_t count = 0;
  };
  // The buckets with a non-zero count, in increasing order.
  std::vector<Bucket> buckets;
  int64_t sum = 0;              // sum of value * count as recorded
  int64_t total_count = 0;      // sum of the bucket counts
  int32_t redundant_count = 0;  // the count kept beside the buckets; equals total_count
                                // unless the segment was damaged

  // The count of the bucket that holds `value` (0 when it has none).
  int64_t GetCount(int32_t value) const;
};

class HistogramBase {
 public:
  using Sample = int32_t;

  // Flags are 16-bit. Every bit but kIsPersistent is the caller's and is stored as it
  // is given.
  enum Flags : int32_t {
    kNoFlags = 0,
    // Reported to the metrics service.
    kUmaTargetedHistogramFlag = 0x1,
    // Reported with the stability log of the next run (includes the bit above).
    kUmaStabilityHistogramFlag = 0x3,
    // Lives in a persistent segment; set and cleared by the histogram layer only.
    kIsPersistent = 0x40,
  };

  HistogramBase(const HistogramBase&) = delete;
  HistogramBase& operator=(const HistogramBase&) = delete;
  virtual ~HistogramBase();

  const std::string& histogram_name() const { return name_; }
  // The first 8 bytes of the MD5 digest of the name, big-endian.
  uint64_t name_hash() const { return name_hash_; }
  int32_t flags() const { return flags_; }
  bool IsPersistent() const { return (flags_ & kIsPersistent) != 0; }

  virtual HistogramType GetHistogramType() const = 0;
  // Whether the histogram was built from these (already normalised) arguments.
  // Sparse histograms take none and answer true for (0, 0, 0).
  virtual bool HasConstructionArguments(Sample minimum, Sample maximum,
                                        uint32_t bucket_count) const = 0;

  // Records `value` once.
  void Add(Sample value) { AddCount(value, 1); }
  void AddBoolean(bool value) { AddCount(value ? 1 : 0, 1); }
  // Records `value` `count` times (a negative count takes samples away).
  virtual void AddCount(Sample value, int count) = 0;

  // The samples recorded and not yet reported, and those already reported.
  virtual HistogramSnapshot SnapshotSamples() const = 0;
  virtual HistogramSnapshot SnapshotLoggedSamples() const = 0;

 protected:
  HistogramBase(std::string_view name, uint64_t name_hash, int32_t flags);

 private:
  const std::string name_;
  const uint64_t name_hash_;
  const int32_t flags_;
};

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_BASE_H_
