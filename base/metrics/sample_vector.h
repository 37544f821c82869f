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
//
// When a full (or damaged) segment has no room for the counts, the samples from then
// on are counted in ordinary memory, with a sum and count of their own: the segment
// keeps its slot, sum and redundant count as they were, so that a reader of the file
// finds them consistent (what it shows is what fitted). This process's snapshots add
// both parts.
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

  // The single-sample slot: bucket in the low 16 bits, count in the high 16 bits.
  static constexpr uint32_t kSlotBucketMask = 0xFFFF;
  static constexpr uint32_t kSlotCountShift = 16;
  static constexpr uint32_t kSlotMaxCount = 0xFFFF;

  SampleVectorBase(const SampleVectorBase&) = delete;
  SampleVectorBase& operator=(const SampleVectorBase&) = delete;
  virtual ~SampleVectorBase();

  // Records `count` samples of `value`. Returns true when a positive count made the
  // bucket's counter change sign (it overflowed), for the caller to report.
  //
  // Inline, as it is on the path of every sample: with counts attached it is the
  // bucket search and three atomic adds (bucket, sum, count); while the histogram
  // has seen one bucket only, one compare-and-swap on the slot and the same two adds.
  // Everything else (attaching, counts that do not fit the slot) is out of line.
  [[nodiscard]] bool Accumulate(Sample value, int32_t count) {
    // Members are read once: the compiler reloads them after every atomic otherwise.
    SampleMetadata* const meta = meta_;
    const uint32_t bucket = index_.BucketOf(value);
    if (int32_t* counts = counts_.load(std::memory_order_acquire)) [[likely]] {
      if (count == 0) return false;
      // Written before counts_ was published, so the acquire above covers it.
      return AddToCounts(counts_meta_, counts, bucket, value, count);
    }
    if (count == 1 && TryIncrementSingleSample(meta, bucket)) {
      AddToSumAndCount(meta, value, 1);
      return false;
    }
    return AccumulateSlow(value, count, bucket);
  }

  HistogramSnapshot Snapshot() const;
  uint64_t id() const;
  int64_t sum() const;
  int32_t redundant_count() const;
  bool counts_attached() const { return counts_.load(std::memory_order_acquire) != nullptr; }
  const BucketRanges* bucket_ranges() const { return ranges_; }
  // Attaches the counts now (allocating, under the attach lock), so that every later
  // Accumulate is lock-free and allocation-free. False when no storage can be had.
  [[nodiscard]] bool AttachCountsNow() { return AttachCounts() != nullptr; }

 protected:
  SampleVectorBase(SampleMetadata* meta, const BucketRanges* ranges);

  // Zero-filled storage for bucket_count counters that lives as long as this object,
  // or null when none can be had. Called without locks held; may be called by
  // several threads at once (each caller's result is used or given back through
  // ReleaseCountsStorage). `*counts_meta` comes in as this vector's metadata; storage
  // that lives apart from it (ordinary memory beside a segment's record) sets it to
  // metadata of its own, and the slot is then left alone.
  [[nodiscard]] virtual int32_t* CreateCountsStorage(SampleMetadata** counts_meta) = 0;
  virtual void ReleaseCountsStorage(int32_t* counts) = 0;

  // Makes `counts` the attached counts and empties the slot into them.
  void MountCounts(int32_t* counts);
  // The counts a snapshot reads: the attached ones, or null.
  virtual const int32_t* CountsForSnapshot() const;
  int32_t* attached_counts() const { return counts_.load(std::memory_order_acquire); }
  SampleMetadata* meta() const { return meta_; }

 private:
  [[nodiscard]] bool AccumulateSlow(Sample value, int32_t count, uint32_t bucket);
  static void AddToSumAndCount(SampleMetadata* meta, Sample value, int32_t count) {
    std::atomic_ref<int64_t>(meta->sum).fetch_add(int64_t{value} * count,
                                                  std::memory_order_relaxed);
    std::atomic_ref<int32_t>(meta->redundant_count).fetch_add(count, std::memory_order_relaxed);
  }
  [[nodiscard]] static bool AddToCounts(SampleMetadata* meta, int32_t* counts, uint32_t bucket,
                                        Sample value, int32_t count) {
    int32_t old_count =
        std::atomic_ref<int32_t>(counts[bucket]).fetch_add(count, std::memory_order_relaxed);
    AddToSumAndCount(meta, value, count);
    int32_t new_count =
        static_cast<int32_t>(static_cast<uint32_t>(old_count) + static_cast<uint32_t>(count));
    return count > 0 && (old_count < 0) != (new_count < 0);
  }
  // One more sample of `bucket` in the slot, if it is empty or holds `bucket` with a
  // count below 65535 (and the result is not kSingleSampleDisabled). One
  // compare-and-swap; a lost race goes to the general path. No ordering is needed
  // beyond the atomicity of the swap: once counts are attached the slot only ever
  // holds kSingleSampleDisabled, and the attacher's exchange follows any swap that
  // succeeded here, so it moves this sample into the counts.
  [[nodiscard]] static bool TryIncrementSingleSample(SampleMetadata* meta, uint32_t bucket) {
    if (bucket > kSlotBucketMask) return false;
    std::atomic_ref<uint32_t> slot(meta->single_sample);
    uint32_t old_value = slot.load(std::memory_order_relaxed);
    uint32_t new_value;
    if (old_value == 0) {
      new_value = (uint32_t{1} << kSlotCountShift) | bucket;
    } else if ((old_value & kSlotBucketMask) == bucket &&
               (old_value >> kSlotCountShift) < kSlotMaxCount) {
      new_value = old_value + (uint32_t{1} << kSlotCountShift);
    } else {
      return false;
    }
    if (new_value == kSingleSampleDisabled) return false;
    return slot.compare_exchange_strong(old_value, new_value, std::memory_order_relaxed,
                                        std::memory_order_relaxed);
  }
  [[nodiscard]] bool TryAddToSingleSample(uint32_t bucket, int32_t count);
  [[nodiscard]] int32_t* AttachCounts();
  void MoveSingleSampleToCounts(int32_t* counts);

  SampleMetadata* const meta_;
  const BucketRanges* const ranges_;
  const BucketRanges::Index index_;
  // The metadata that goes with the attached counts: meta_, or the separate one of
  // counts kept apart from it. Set once, before counts_ is published.
  SampleMetadata* counts_meta_ = nullptr;
  std::atomic<int32_t*> counts_{nullptr};
};

// Samples in ordinary memory.
class SampleVector : public SampleVectorBase {
 public:
  SampleVector(uint64_t id, const BucketRanges* ranges);
  ~SampleVector() override;

 protected:
  [[nodiscard]] int32_t* CreateCountsStorage(SampleMetadata** counts_meta) override;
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
  [[nodiscard]] int32_t* CreateCountsStorage(SampleMetadata** counts_meta) override;
  void ReleaseCountsStorage(int32_t* counts) override;
  const int32_t* CountsForSnapshot() const override;

 private:
  // The counts of this vector inside the counts block at `ref`, or null.
  [[nodiscard]] int32_t* CountsInBlock(SegmentAllocator::Ref ref) const;

  SegmentAllocator* const allocator_;
  HistogramRecord* const record_;
  const bool logged_;
  // Ordinary memory used when the segment cannot supply a counts block, with the sum
  // and count of the samples recorded there.
  std::unique_ptr<int32_t[]> fallback_counts_;
  SampleMetadata fallback_meta_{};
};

}  // namespace base

#endif  // BASE_METRICS_SAMPLE_VECTOR_H_
