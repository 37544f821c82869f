// Sparse histograms.
#include "base/metrics/sparse_histogram.h"

#include <utility>

#include "base/metrics/histogram_factory.h"
#include "base/metrics/persistent_sample_map.h"

namespace base {

// Passes recording and snapshot calls on to two sample maps. New samples, plain or reserved, go
// into samples_; logged_samples_ is only read here, for the logged snapshot. The factory fills a
// request with type, name and flags and returns what metrics_internal::FactoryGet gives back.
HistogramBase* SparseHistogram::FactoryGet(std::string_view name, int32_t flags) {
  metrics_internal::HistogramRequest request;
  request.type = SPARSE_HISTOGRAM;
  request.name = name;
  request.flags = flags;
  return metrics_internal::FactoryGet(request);
}

SparseHistogram::SparseHistogram(std::string_view name, uint64_t name_hash, int32_t flags,
                                 std::unique_ptr<SampleMapBase> samples,
                                 std::unique_ptr<SampleMapBase> logged_samples)
    : HistogramBase(name, name_hash, flags),
      samples_(std::move(samples)),
      logged_samples_(std::move(logged_samples)) {}

SparseHistogram::~SparseHistogram() = default;

bool SparseHistogram::HasConstructionArguments(Sample minimum, Sample maximum,
                                               uint32_t bucket_count) const {
  // There is no range or bucket count to compare, so only 0, 0, 0 matches; 1, 100, 50 gives false.
  return minimum == 0 && maximum == 0 && bucket_count == 0;
}

void SparseHistogram::AddCount(Sample value, int count) { samples_->Accumulate(value, count); }

bool SparseHistogram::ReserveSample() { return samples_->ReserveSample(); }

bool SparseHistogram::AddReserved(Sample value) {
  // Uses the map that ReserveSample prepared. The count is fixed at 1 because a reservation covers
  // one sample.
  return samples_->AccumulateReserved(value, 1);
}

HistogramSnapshot SparseHistogram::SnapshotSamples() const { return samples_->Snapshot(); }

HistogramSnapshot SparseHistogram::SnapshotLoggedSamples() const {
  return logged_samples_->Snapshot();
}

}  // namespace base
