// The samples of a bucketed histogram: the metadata (sum, redundant count and the
// single-sample slot) and, once a second bucket is needed, one int32 counter per
// bucket.
//
// While a histogram has seen only one bucket its samples live in the slot (bucket in
// the low 16 bits, count in the high 16 bits), so most histograms never need their
// counts. The first sample that does not fit attaches the counts and moves the slot's
// count into them; from then on the slot holds kSingleSampleDisabled. Recording is
// lock-free: a bucket search and one atomic add (or one compare-and-swap on the
// slot). Attaching takes one process-wide lock, under which no other code runs.
//
// SampleVector keeps everything in ordinary memory; PersistentSampleVector keeps the
// metadata in a HistogramRecord and the counts in a counts block of the segment
// (shared by the record's samples and logged samples: samples at offset 0, logged
// samples at 4 * bucket count).
#ifndef BASE_METRICS_SAMPLE_VECTOR_H_
#define BASE_METRICS_SAMPLE_VECTOR_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>

#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/histogram_record.h"
#include "base/metrics/persistent_memory_allocator.h"

namespace base {

class SampleVectorBase {
 public:
  using Sample = HistogramBase::Sample;

  SampleVectorBase(const SampleVectorBase&) = delete;
  SampleVectorBase& operator=(const SampleVectorBase&) = delete;
  virtual ~SampleVectorBase();

  // Records `count` samples of `value`. Returns true when a positive count made the
  // bucket's counter change sign (it overflowed), for the caller to report. The
  // common case (counts attached) is inline.
  [[nodiscard]] bool Accumulate(Sample value, int32_t count) {
    int32_t* counts = counts_.load(std::memory_order_acquire);
    if (!counts || count == 0) return AccumulateSlow(value, count);
    return AddToCounts(counts, ranges_->BucketIndex(value), value, count);
  }

  HistogramSnapshot Snapshot() const;
  uint64_t id() const;
  int64_t sum() const;
  int32_t redundant_count() const;
  bool counts_attached() const { return counts_.load(std::memory_order_acquire) != nullptr; }
  const BucketRanges* bucket_ranges() const { return ranges_; }

 protected:
  SampleVectorBase(SampleMetadata* meta, const BucketRanges* ranges);

  // Zero-filled storage for bucket_count counters that lives as long as this object,
  // or null when none can be had. Called without locks held; may be called by
  // several threads at once (each caller's result is used or given back through
  // ReleaseCountsStorage).
  virtual int32_t* CreateCountsStorage() = 0;
  virtual void ReleaseCountsStorage(int32_t* counts) = 0;

  // Makes `counts` the attached counts and empties the slot into them.
  void MountCounts(int32_t* counts);
  // The counts a snapshot reads: the attached ones, or null.
  virtual const int32_t* CountsForSnapshot() const;
  int32_t* attached_counts() const { return counts_.load(std::memory_order_acquire); }
  SampleMetadata* meta() const { return meta_; }

 private:
  bool AccumulateSlow(Sample value, int32_t count);
  bool AddToCounts(int32_t* counts, uint32_t bucket, Sample value, int32_t count) {
    int32_t old_count =
        std::atomic_ref<int32_t>(counts[bucket]).fetch_add(count, std::memory_order_relaxed);
    std::atomic_ref<int64_t>(meta_->sum).fetch_add(int64_t{value} * count,
                                                   std::memory_order_relaxed);
    std::atomic_ref<int32_t>(meta_->redundant_count).fetch_add(count, std::memory_order_relaxed);
    int32_t new_count =
        static_cast<int32_t>(static_cast<uint32_t>(old_count) + static_cast<uint32_t>(count));
    return count > 0 && (old_count < 0) != (new_count < 0);
  }
  bool TryAddToSingleSample(uint32_t bucket, int32_t count);
  int32_t* AttachCounts();
  void MoveSingleSampleToCounts(int32_t* counts);

  SampleMetadata* const meta_;
  const BucketRanges* const ranges_;
  std::atomic<int32_t*> counts_{nullptr};
};

// Samples in ordinary memory.
class SampleVector : public SampleVectorBase {
 public:
  SampleVector(uint64_t id, const BucketRanges* ranges);
  ~SampleVector() override;

 protected:
  int32_t* CreateCountsStorage() override;
  void ReleaseCountsStorage(int32_t* counts) override;

 private:
  SampleMetadata local_meta_{};
};

// Samples in a segment. `record` is the HistogramRecord at `record_ref`; `logged`
// selects the logged samples. When the record's slot is already disabled (counts
// were attached by an earlier user of the segment), the existing counts are mounted
// at once and the outcome is recorded in
// "Metrix.PersistentHistograms.MountExistingCountsStorageResult".
class PersistentSampleVector : public SampleVectorBase {
 public:
  PersistentSampleVector(SegmentAllocator* allocator, HistogramRecord* record,
                         const BucketRanges* ranges, bool logged);
  ~PersistentSampleVector() override;

  enum MountResult { kMounted = 0, kNoCountsRef = 1, kBadCountsBlock = 2 };

 protected:
  int32_t* CreateCountsStorage() override;
  void ReleaseCountsStorage(int32_t* counts) override;
  const int32_t* CountsForSnapshot() const override;

 private:
  // The counts of this vector inside the counts block at `ref`, or null.
  int32_t* CountsInBlock(SegmentAllocator::Ref ref) const;

  SegmentAllocator* const allocator_;
  HistogramRecord* const record_;
  const bool logged_;
  // Ordinary memory used when the segment cannot supply a counts block.
  std::unique_ptr<int32_t[]> fallback_counts_;
};

}  // namespace base

#endif  // BASE_METRICS_SAMPLE_VECTOR_H_
