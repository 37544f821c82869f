// Sparse samples, in ordinary memory or as SampleRecord blocks of a segment.
#include "base/metrics/persistent_sample_map.h"

#include <atomic>

#include "base/logging.h"

namespace base {

namespace {

// Counts samples per distinct value, with the totals kept apart in a SampleMetadata. Recording
// first updates the value's count, then the sum and redundant count; a snapshot merges the counts
// into a sorted map and reads the totals separately. The segment-backed map finds its counts by
// walking published records, so a record needs its id and value before PublishBlock. Samples
// without a record go to overflow members that snapshots add back. The reserved path needs
// ReserveSample first and takes no lock.
template <typename T>
std::atomic_ref<T> Atomic(T& value) {
  return std::atomic_ref<T>(value);
}

HistogramSnapshot SnapshotFromMap(const std::map<HistogramBase::Sample, int64_t>& counts) {
  HistogramSnapshot snapshot;
  for (const auto& [value, count] : counts) {
    // Counts may be negative, so +3 and -3 for one value cancel out and leave no bucket.
    if (count == 0) continue;
    HistogramSnapshot::Bucket bucket;
    bucket.min = value;
    // Widened before adding, so a value of 2147483647 does not overflow here.
    bucket.max = int64_t{value} + 1;
    bucket.count = count;
    snapshot.buckets.push_back(bucket);
    snapshot.total_count += count;
  }
  return snapshot;
}

}  // namespace

SampleMapBase::~SampleMapBase() = default;

uint64_t SampleMapBase::id() const {
  return Atomic(meta_->id).load(std::memory_order_relaxed);
}

void SampleMapBase::AddToMetadata(Sample value, int32_t count) {
  // The product is 64-bit: value 2000000000 with count 3 adds 6000000000, which 32 bits cannot
  // hold.
  Atomic(meta_->sum).fetch_add(int64_t{value} * count, std::memory_order_relaxed);
  Atomic(meta_->redundant_count).fetch_add(count, std::memory_order_relaxed);
}

SampleMap::SampleMap(uint64_t id) : SampleMapBase(&local_meta_) { local_meta_.id = id; }

SampleMap::~SampleMap() = default;

void SampleMap::Accumulate(Sample value, int32_t count) {
  if (count == 0) return;
  {
    absl::MutexLock lock(&lock_);
    counts_[value] += count;
  }
  AddToMetadata(value, count);
}

bool SampleMap::ReserveSample() {
  int32_t expected = kNotReserved;
  // A failed exchange loads the current state into expected: kReserved still means success, while
  // kUsed means failure. This object therefore grants one reservation in its lifetime.
  return reserved_state_.compare_exchange_strong(expected, kReserved) || expected == kReserved;
}

bool SampleMap::AccumulateReserved(Sample value, int32_t count) {
  int32_t expected = kReserved;
  // Exactly one caller can move kReserved to kUsed, so the two stores below have a single writer.
  if (!reserved_state_.compare_exchange_strong(expected, kUsed)) return false;
  reserved_value_.store(value, std::memory_order_relaxed);
  reserved_count_.store(count, std::memory_order_release);
  AddToMetadata(value, count);
  return true;
}

HistogramSnapshot SampleMap::Snapshot() const {
  std::map<Sample, int64_t> copy;
  {
    absl::MutexLock lock(&lock_);
    copy = counts_;
  }
  // The acquire pairs with the release store of the count: a nonzero count guarantees that the
  // value read next is the matching one.
  if (const int32_t reserved = reserved_count_.load(std::memory_order_acquire)) {
    copy[reserved_value_.load(std::memory_order_relaxed)] += reserved;
  }
  HistogramSnapshot snapshot = SnapshotFromMap(copy);
  // Accumulate updates the metadata after releasing the lock, so a concurrent snapshot can hold a
  // count that these totals do not include yet.
  snapshot.sum = Atomic(meta()->sum).load(std::memory_order_relaxed);
  snapshot.redundant_count = Atomic(meta()->redundant_count).load(std::memory_order_relaxed);
  return snapshot;
}

PersistentSampleMap::PersistentSampleMap(SegmentAllocator* allocator, SampleMetadata* meta)
    : SampleMapBase(meta), allocator_(allocator), records_(allocator) {}

PersistentSampleMap::~PersistentSampleMap() = default;

void PersistentSampleMap::CatchUp() const {
  const uint64_t my_id = id();
  // The iterator keeps its position between calls, so each walk resumes where the last ended, and
  // records with another id are passed over for good.
  while (SegmentAllocator::Ref ref = records_.NextOfType(kTypeIdSampleRecord)) {
    SampleRecord* record = allocator_->BlockAt<SampleRecord>(ref, kTypeIdSampleRecord);
    if (!record || Atomic(record->id).load(std::memory_order_relaxed) != my_id) continue;
    all_records_.push_back(record);
    // try_emplace keeps the first record met for a value; later duplicates are reachable only
    // through all_records_.
    counts_.try_emplace(Atomic(record->value).load(std::memory_order_relaxed), &record->count);
  }
}

int32_t* PersistentSampleMap::GetOrCreateCount(Sample value) {
  {
    absl::MutexLock lock(&lock_);
    auto it = counts_.find(value);
    if (it != counts_.end()) return it->second;
    // Another thread or process may have published this value since the last walk; looking again
    // avoids allocating a duplicate.
    CatchUp();
    it = counts_.find(value);
    if (it != counts_.end()) return it->second;
  }
  // A new value: its record is made outside the lock (allocation may record
  // histograms of its own).
  SegmentAllocator::Ref ref = allocator_->Allocate(sizeof(SampleRecord), kTypeIdSampleRecord);
  SampleRecord* record =
      ref ? allocator_->BlockAt<SampleRecord>(ref, kTypeIdSampleRecord) : nullptr;
  if (!record) return nullptr;  // full or damaged segment: the sample is dropped
  record->id = id();
  record->value = value;
  allocator_->PublishBlock(ref);

  absl::MutexLock lock(&lock_);
  // The walk finds our record (and any that a racing thread or process made for
  // the same value, which snapshots add up).
  CatchUp();
  auto it = counts_.find(value);
  // May be another thread's record: if two threads both create one for value 7, both count in the
  // first one listed and the other stays at 0.
  if (it != counts_.end()) return it->second;
  // Not reachable through the list (the segment turned corrupt): use it directly.
  all_records_.push_back(record);
  counts_.emplace(value, &record->count);
  return &record->count;
}

bool PersistentSampleMap::ReserveSample() {
  if (reserved_ref_.load() != 0) return true;
  SegmentAllocator::Ref ref = allocator_->Allocate(sizeof(SampleRecord), kTypeIdSampleRecord);
  SampleRecord* record =
      ref ? allocator_->BlockAt<SampleRecord>(ref, kTypeIdSampleRecord) : nullptr;
  if (!record) return false;
  // Unpublished, so that no walk counts it before it has its value.
  record->id = id();
  SegmentAllocator::Ref expected = 0;
  // When a racing reservation won, this block stays unused: zero-filled and never
  // published.
  (void)reserved_ref_.compare_exchange_strong(expected, ref);
  return true;
}

bool PersistentSampleMap::AccumulateReserved(Sample value, int32_t count) {
  // Taking the ref by exchange gives the block to one caller only, and leaves 0 so that
  // ReserveSample can reserve again.
  const SegmentAllocator::Ref ref = reserved_ref_.exchange(0);
  // Validates the block's header in place: no allocation, no lock.
  SampleRecord* record =
      ref ? allocator_->BlockAt<SampleRecord>(ref, kTypeIdSampleRecord) : nullptr;
  if (!record) return false;
  // No lookup for an existing record is made, since that needs the lock; a duplicate is fine
  // because snapshots sum them.
  Atomic(record->value).store(value, std::memory_order_relaxed);
  Atomic(record->count).store(count, std::memory_order_relaxed);
  // Lock-free, and makes the record visible to this and every other reader.
  allocator_->PublishBlock(ref);
  AddToMetadata(value, count);
  return true;
}

void PersistentSampleMap::Accumulate(Sample value, int32_t count) {
  // Returns before the lookup, so a zero count never uses up a segment block.
  if (count == 0) return;
  int32_t* counter = GetOrCreateCount(value);
  if (!counter) {
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) {
      LOG(WARNING) << "the metrics segment has no room for a sparse sample; such samples "
                      "are counted in memory only and are missing from the file";
    }
    absl::MutexLock lock(&lock_);
    overflow_[value] += count;
    overflow_sum_ += int64_t{value} * count;
    overflow_count_ += count;
    return;
  }
  // Other processes may add to the same count, so lock_ could not protect it; the addition has to
  // be atomic.
  Atomic(*counter).fetch_add(count, std::memory_order_relaxed);
  AddToMetadata(value, count);
}

HistogramSnapshot PersistentSampleMap::Snapshot() const {
  std::map<Sample, int64_t> totals;
  int64_t overflow_sum = 0, overflow_count = 0;
  {
    absl::MutexLock lock(&lock_);
    CatchUp();
    // Sums all_records_, not counts_: two records for value 7 holding 3 and 2 give 5, where
    // counts_ would yield just one of them.
    for (SampleRecord* record : all_records_) {
      totals[Atomic(record->value).load(std::memory_order_relaxed)] +=
          Atomic(record->count).load(std::memory_order_relaxed);
    }
    for (const auto& [value, count] : overflow_) totals[value] += count;
    overflow_sum = overflow_sum_;
    overflow_count = overflow_count_;
  }
  HistogramSnapshot snapshot = SnapshotFromMap(totals);
  snapshot.sum = Atomic(meta()->sum).load(std::memory_order_relaxed) + overflow_sum;
  snapshot.redundant_count = static_cast<int32_t>(
      Atomic(meta()->redundant_count).load(std::memory_order_relaxed) + overflow_count);
  return snapshot;
}

}  // namespace base
