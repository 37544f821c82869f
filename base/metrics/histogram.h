// Bucketed histograms: exponential (Histogram), linear (LinearHistogram), boolean
// (BooleanHistogram) and explicit boundaries (CustomHistogram), found or created by
// name.
//
//   static HistogramBase* size_histogram = Histogram::FactoryGet(
//       "Faultbay.CrashReportSize", 0, 20971520, 50,
//       HistogramBase::kUmaTargetedHistogramFlag);
//   size_histogram->Add(bytes);
//
// A factory returns the histogram registered under the name, creating it (in the
// GlobalHistogramStore's segment when there is one, else in ordinary memory) on first
// use. Construction arguments are normalised first: a valid request (1 <= minimum <
// maximum <= 2147483646, 3 <= bucket count <= maximum - minimum + 2) is kept as it
// is, and any other is turned into the nearest valid one (bounds in the wrong order
// swapped, minimum raised to 1, maximum capped and kept above minimum, bucket count
// clamped; more than 1002 buckets is cut to 102). When the name is already registered
// with another type or other (normalised) arguments, the mismatch is recorded in
// "Histogram.MismatchedConstructionArguments" and a placeholder that ignores samples
// is returned. Factories never return null and their results live until the process
// ends. Thread-safe.
#ifndef BASE_METRICS_HISTOGRAM_H_
#define BASE_METRICS_HISTOGRAM_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string_view>
#include <vector>

#include "base/metrics/histogram_base.h"

namespace base {

class BucketRanges;
class SampleVectorBase;

class Histogram : public HistogramBase {
 public:
  // Exponential buckets from `minimum` to `maximum`.
  static HistogramBase* FactoryGet(std::string_view name, Sample minimum, Sample maximum,
                                   uint32_t bucket_count, int32_t flags);

  // Normalises construction arguments in place (see the file comment). Returns true
  // when they were already valid; when they were not, the change is also reported in
  // "Histogram.BadConstructionArguments" or "Histogram.TooManyBuckets.1000".
  [[nodiscard]] static bool InspectConstructionArguments(std::string_view name, Sample* minimum,
                                                         Sample* maximum, uint32_t* bucket_count);

  ~Histogram() override;

  HistogramType GetHistogramType() const override { return type_; }
  bool HasConstructionArguments(Sample minimum, Sample maximum,
                                uint32_t bucket_count) const override;
  void AddCount(Sample value, int count) override;
  HistogramSnapshot SnapshotSamples() const override;
  HistogramSnapshot SnapshotLoggedSamples() const override;

  // Makes every later Add a bucket search and atomic adds only: no allocation and no
  // lock, as code that records from a crash filter needs. False when the counts
  // cannot be had (a full metrics file); Add then still works, the slow way.
  [[nodiscard]] bool AttachCountsNow();

  Sample declared_min() const { return declared_min_; }
  Sample declared_max() const { return declared_max_; }
  uint32_t bucket_count() const;
  const BucketRanges* bucket_ranges() const { return ranges_; }

  // The constructor for the histogram layer (registry, segment import); others use
  // the factories. `ranges` is registry-owned; the vectors hold the samples and the
  // logged samples.
  Histogram(HistogramType type, std::string_view name, uint64_t name_hash, int32_t flags,
            Sample minimum, Sample maximum, const BucketRanges* ranges,
            std::unique_ptr<SampleVectorBase> samples,
            std::unique_ptr<SampleVectorBase> logged_samples);

 private:
  void ReportOverflow(int count);

  const HistogramType type_;
  const Sample declared_min_;
  const Sample declared_max_;
  const BucketRanges* const ranges_;
  const std::unique_ptr<SampleVectorBase> samples_;
  const std::unique_ptr<SampleVectorBase> logged_samples_;
};

class LinearHistogram {
 public:
  LinearHistogram() = delete;

  // Evenly spaced buckets from `minimum` to `maximum`.
  static HistogramBase* FactoryGet(std::string_view name, HistogramBase::Sample minimum,
                                   HistogramBase::Sample maximum, uint32_t bucket_count,
                                   int32_t flags);
  // An enumeration with values 0 .. boundary - 1: linear, minimum 1, maximum
  // `boundary`, boundary + 1 buckets (the last one collects values >= boundary).
  static HistogramBase* FactoryGetEnumeration(std::string_view name,
                                              HistogramBase::Sample boundary, int32_t flags);
};

class BooleanHistogram {
 public:
  BooleanHistogram() = delete;

  // Linear 1 to 2 with 3 buckets, typed BOOLEAN_HISTOGRAM; record with AddBoolean.
  static HistogramBase* FactoryGet(std::string_view name, int32_t flags);
};

class CustomHistogram {
 public:
  CustomHistogram() = delete;

  // Buckets that start at the given values (any order, duplicates ignored; values
  // below 1 or above 2147483646 are dropped). Fewer than one usable value gives the
  // boundaries {0, 1, 2147483647}.
  static HistogramBase* FactoryGet(std::string_view name,
                                   const std::vector<HistogramBase::Sample>& custom_ranges,
                                   int32_t flags);
};

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_H_
