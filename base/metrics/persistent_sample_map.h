// The samples of a sparse histogram: one count per distinct value.
//
// SampleMap keeps them in ordinary memory. PersistentSampleMap keeps each value in
// its own SampleRecord block of the segment, tagged with the map's id (the name hash,
// + 1 for the logged samples); records are found by walking the segment's iterable
// list, so that records made by other processes for the same histogram are counted
// too. Two processes that meet a new value at the same time may each create a
// record for it; a snapshot adds them up.
#ifndef BASE_METRICS_PERSISTENT_SAMPLE_MAP_H_
#define BASE_METRICS_PERSISTENT_SAMPLE_MAP_H_

#include <stdint.h>

#include <atomic>
#include <map>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/histogram_record.h"
#include "base/metrics/persistent_memory_allocator.h"

namespace base {

class SampleMapBase {
 public:
  using Sample = HistogramBase::Sample;

  SampleMapBase(const SampleMapBase&) = delete;
  SampleMapBase& operator=(const SampleMapBase&) = delete;
  virtual ~SampleMapBase();

  virtual void Accumulate(Sample value, int32_t count) = 0;
  virtual HistogramSnapshot Snapshot() const = 0;
  uint64_t id() const;

  // For a caller that must record one sample where the heap and the locks cannot be
  // trusted (a crashing process's exception filter): ReserveSample makes room now for
  // one sample of a value not known yet; AccumulateReserved then records it without
  // allocating and without taking a lock. Only the first AccumulateReserved after a
  // reservation records; later ones return false and record nothing. ReserveSample
  // returns false when no room can be had (a full segment); a second reservation
  // while one is unused keeps the first.
  [[nodiscard]] virtual bool ReserveSample() = 0;
  [[nodiscard]] virtual bool AccumulateReserved(Sample value, int32_t count) = 0;

 protected:
  explicit SampleMapBase(SampleMetadata* meta) : meta_(meta) {}
  void AddToMetadata(Sample value, int32_t count);
  SampleMetadata* meta() const { return meta_; }

 private:
  SampleMetadata* const meta_;
};

class SampleMap : public SampleMapBase {
 public:
  explicit SampleMap(uint64_t id);
  ~SampleMap() override;

  void Accumulate(Sample value, int32_t count) override;
  HistogramSnapshot Snapshot() const override;
  [[nodiscard]] bool ReserveSample() override;
  [[nodiscard]] bool AccumulateReserved(Sample value, int32_t count) override;

 private:
  // The reserved sample: a slot of this object, added to every snapshot once its
  // count is set (the value is written first).
  enum ReservedState : int32_t { kNotReserved, kReserved, kUsed };
  std::atomic<int32_t> reserved_state_{kNotReserved};
  std::atomic<Sample> reserved_value_{0};
  std::atomic<int32_t> reserved_count_{0};
  SampleMetadata local_meta_{};
  mutable absl::Mutex lock_;
  std::map<Sample, int64_t> counts_ ABSL_GUARDED_BY(lock_);
};

class PersistentSampleMap : public SampleMapBase {
 public:
  // `meta` lives in the histogram's record inside `allocator`'s segment.
  PersistentSampleMap(SegmentAllocator* allocator, SampleMetadata* meta);
  ~PersistentSampleMap() override;

  // When the segment is full and the value has no record yet, the sample is counted
  // in ordinary memory: this process's snapshots include it, the segment (whose sum
  // and count leave it out, so that a reader finds them consistent) does not.
  void Accumulate(Sample value, int32_t count) override;
  HistogramSnapshot Snapshot() const override;
  // The reservation is a SampleRecord block allocated now and published (lock-free)
  // by AccumulateReserved once its value and count are written.
  [[nodiscard]] bool ReserveSample() override;
  [[nodiscard]] bool AccumulateReserved(Sample value, int32_t count) override;

 private:
  // The record's count for `value`, looking through records published since the
  // last walk and creating one when there is none. Null when none can be had.
  [[nodiscard]] int32_t* GetOrCreateCount(Sample value);
  // Adopts the records of this map's id published since the last walk.
  void CatchUp() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_);

  SegmentAllocator* const allocator_;
  // The reserved, not yet published record (0: none), taken by exchange.
  std::atomic<SegmentAllocator::Ref> reserved_ref_{0};
  mutable absl::Mutex lock_;
  mutable SegmentAllocator::Iterator records_ ABSL_GUARDED_BY(lock_);
  // The record used for recording each value, and every record of this id seen
  // (duplicates made by racing processes included) for snapshots.
  mutable std::map<Sample, int32_t*> counts_ ABSL_GUARDED_BY(lock_);
  mutable std::vector<SampleRecord*> all_records_ ABSL_GUARDED_BY(lock_);
  // Samples that found no room in the segment, with their sum and count.
  std::map<Sample, int64_t> overflow_ ABSL_GUARDED_BY(lock_);
  int64_t overflow_sum_ ABSL_GUARDED_BY(lock_) = 0;
  int64_t overflow_count_ ABSL_GUARDED_BY(lock_) = 0;
};

}  // namespace base

#endif  // BASE_METRICS_PERSISTENT_SAMPLE_MAP_H_
