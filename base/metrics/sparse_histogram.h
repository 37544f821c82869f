// SparseHistogram: a histogram with one bucket per distinct value, for values that
// spread over the whole 32-bit range (exception codes, exit codes, hashes).
//
//   SparseHistogram::FactoryGet("Stability.BrowserExitCodes",
//                               HistogramBase::kUmaStabilityHistogramFlag)
//       ->Add(static_cast<int32_t>(exit_code));
//
// In a segment each value has its own 16-byte SampleRecord, created the first time
// the value is seen; when the segment is full, samples of new values are dropped.
// Thread-safe; the factory never returns null.
#ifndef BASE_METRICS_SPARSE_HISTOGRAM_H_
#define BASE_METRICS_SPARSE_HISTOGRAM_H_

#include <stdint.h>

#include <memory>
#include <string_view>

#include "base/metrics/histogram_base.h"

namespace base {

class SampleMapBase;

class SparseHistogram : public HistogramBase {
 public:
  static HistogramBase* FactoryGet(std::string_view name, int32_t flags);

  // For the histogram layer; others use the factory.
  SparseHistogram(std::string_view name, uint64_t name_hash, int32_t flags,
                  std::unique_ptr<SampleMapBase> samples,
                  std::unique_ptr<SampleMapBase> logged_samples);
  ~SparseHistogram() override;

  HistogramType GetHistogramType() const override { return SPARSE_HISTOGRAM; }
  bool HasConstructionArguments(Sample minimum, Sample maximum,
                                uint32_t bucket_count) const override;
  void AddCount(Sample value, int count) override;
  HistogramSnapshot SnapshotSamples() const override;
  HistogramSnapshot SnapshotLoggedSamples() const override;

  // One sample recorded from where the heap and the locks cannot be trusted (see
  // SampleMapBase::ReserveSample): ReserveSample makes room for it now, AddReserved
  // later records it without allocating or locking. Only the first AddReserved after
  // a reservation records.
  [[nodiscard]] bool ReserveSample();
  [[nodiscard]] bool AddReserved(Sample value);

 private:
  const std::unique_ptr<SampleMapBase> samples_;
  const std::unique_ptr<SampleMapBase> logged_samples_;
};

}  // namespace base

#endif  // BASE_METRICS_SPARSE_HISTOGRAM_H_
