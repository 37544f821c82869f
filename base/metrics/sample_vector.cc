// Bucketed samples: single-sample slot, counts attachment, and the persistent form.
#include "base/metrics/sample_vector.h"

#include <string.h>

#include "absl/synchronization/mutex.h"
#include "base/logging.h"
#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram.h"

namespace base {

namespace {

// Serialises attaching counts to any histogram of the process. Only pointer and slot
// updates happen under it; storage is obtained before it is taken.
absl::Mutex g_attach_lock(absl::kConstInit);

template <typename T>
std::atomic_ref<T> Atomic(T& value) {
  return std::atomic_ref<T>(value);
}

}  // namespace

SampleVectorBase::SampleVectorBase(SampleMetadata* meta, const BucketRanges* ranges)
    : meta_(meta), ranges_(ranges), index_(ranges->index()) {}

SampleVectorBase::~SampleVectorBase() = default;

uint64_t SampleVectorBase::id() const { return Atomic(meta_->id).load(std::memory_order_relaxed); }
int64_t SampleVectorBase::sum() const {
  int64_t sum = Atomic(meta_->sum).load(std::memory_order_relaxed);
  if (counts_.load(std::memory_order_acquire) && counts_meta_ != meta_)
    sum += Atomic(counts_meta_->sum).load(std::memory_order_relaxed);
  return sum;
}
int32_t SampleVectorBase::redundant_count() const {
  int32_t count = Atomic(meta_->redundant_count).load(std::memory_order_relaxed);
  if (counts_.load(std::memory_order_acquire) && counts_meta_ != meta_)
    count += Atomic(counts_meta_->redundant_count).load(std::memory_order_relaxed);
  return count;
}

bool SampleVectorBase::TryAddToSingleSample(uint32_t bucket, int32_t count) {
  if (bucket > kSlotBucketMask || count > static_cast<int32_t>(kSlotMaxCount) ||
      count < -static_cast<int32_t>(kSlotMaxCount)) return false;
  std::atomic_ref<uint32_t> slot(meta_->single_sample);
  uint32_t old_value = slot.load(std::memory_order_relaxed);
  for (;;) {
    if (old_value == kSingleSampleDisabled) return false;
    uint32_t old_count = old_value >> kSlotCountShift;
    uint32_t old_bucket = old_value & kSlotBucketMask;
    if (old_value != 0 && old_bucket != bucket) return false;
    int32_t new_count = static_cast<int32_t>(old_count) + count;
    if (new_count < 0 || new_count > static_cast<int32_t>(kSlotMaxCount)) return false;
    uint32_t new_value = (static_cast<uint32_t>(new_count) << kSlotCountShift) | bucket;
    // A count of 0 leaves the slot "empty" whatever the bucket.
    if (new_count == 0) new_value = 0;
    if (new_value == kSingleSampleDisabled) return false;
    if (slot.compare_exchange_weak(old_value, new_value, std::memory_order_acq_rel,
                                   std::memory_order_relaxed)) {
      return true;
    }
  }
}

void SampleVectorBase::MoveSingleSampleToCounts(int32_t* counts) {
  std::atomic_ref<uint32_t> slot(meta_->single_sample);
  // Already moved: nothing is written (the segment may be mapped read-only).
  if (slot.load(std::memory_order_acquire) == kSingleSampleDisabled) return;
  uint32_t old_value = slot.exchange(kSingleSampleDisabled, std::memory_order_acq_rel);
  if (old_value == 0 || old_value == kSingleSampleDisabled) return;
  uint32_t bucket = old_value & kSlotBucketMask;
  int32_t count = static_cast<int32_t>(old_value >> kSlotCountShift);
  // The slot only ever holds buckets of this histogram, but it lives in shared
  // memory: never index past the counts.
  if (bucket >= ranges_->bucket_count() || count == 0) return;
  Atomic(counts[bucket]).fetch_add(count, std::memory_order_relaxed);
}

void SampleVectorBase::MountCounts(int32_t* counts) {
  {
    absl::MutexLock lock(&g_attach_lock);
    if (counts_.load(std::memory_order_relaxed) == nullptr) {
      counts_meta_ = meta_;
      counts_.store(counts, std::memory_order_release);
    }
  }
  // Mounted counts belong to the segment; any counts attached first were too, unless
  // they are kept apart (then the slot stays as it is).
  if (counts_meta_ != meta_) return;
  MoveSingleSampleToCounts(counts_.load(std::memory_order_acquire));
}

int32_t* SampleVectorBase::AttachCounts() {
  int32_t* counts = counts_.load(std::memory_order_acquire);
  if (counts) return counts;
  SampleMetadata* storage_meta = meta_;
  int32_t* storage = CreateCountsStorage(&storage_meta);
  if (!storage) return nullptr;
  bool used = false;
  {
    absl::MutexLock lock(&g_attach_lock);
    counts = counts_.load(std::memory_order_relaxed);
    if (!counts) {
      counts_meta_ = storage_meta;
      counts_.store(storage, std::memory_order_release);
      counts = storage;
      used = true;
    }
  }
  if (!used) ReleaseCountsStorage(storage);
  // Whoever attached, the slot must be emptied before counts are trusted; the
  // exchange makes sure its count moves exactly once. Counts kept apart from the
  // metadata leave the slot (and the sum and count that include it) as they are.
  if (counts_meta_ == meta_) MoveSingleSampleToCounts(counts);
  return counts;
}

bool SampleVectorBase::AccumulateSlow(Sample value, int32_t count, uint32_t bucket) {
  if (count == 0) return false;
  int32_t* counts = counts_.load(std::memory_order_acquire);
  if (!counts) {
    if (TryAddToSingleSample(bucket, count)) {
      // No second look at the counts is needed: if they were attached meanwhile,
      // the attacher's exchange of the slot came after this update and moved it.
      AddToSumAndCount(meta_, value, count);
      return false;
    }
    counts = AttachCounts();
    if (!counts) return false;  // no storage at all: the sample is lost
  }
  return AddToCounts(counts_meta_, counts, bucket, value, count);
}

const int32_t* SampleVectorBase::CountsForSnapshot() const {
  return counts_.load(std::memory_order_acquire);
}

HistogramSnapshot SampleVectorBase::Snapshot() const {
  HistogramSnapshot snapshot;
  // Both include the samples kept apart from the metadata, if any.
  snapshot.sum = sum();
  snapshot.redundant_count = redundant_count();
  const uint32_t buckets = ranges_->bucket_count();
  auto add_bucket = [&](uint32_t i, int64_t count) {
    if (count == 0) return;
    HistogramSnapshot::Bucket b;
    b.min = ranges_->range(i);
    b.max = ranges_->range(i + 1);
    b.count = count;
    snapshot.buckets.push_back(b);
    snapshot.total_count += count;
  };
  const int32_t* counts = CountsForSnapshot();
  uint32_t slot = Atomic(meta_->single_sample).load(std::memory_order_acquire);
  bool slot_used = slot != 0 && slot != kSingleSampleDisabled &&
                   (slot & kSlotBucketMask) < buckets;
  uint32_t slot_bucket = slot & kSlotBucketMask;
  int64_t slot_count = slot >> kSlotCountShift;
  if (!counts) {
    if (slot_used) add_bucket(slot_bucket, slot_count);
    return snapshot;
  }
  for (uint32_t i = 0; i < buckets; ++i) {
    int64_t count = Atomic(const_cast<int32_t&>(counts[i])).load(std::memory_order_relaxed);
    // A sample still in the slot (being moved right now) counts once.
    if (slot_used && slot_bucket == i) count += slot_count;
    add_bucket(i, count);
  }
  return snapshot;
}

SampleVector::SampleVector(uint64_t id, const BucketRanges* ranges)
    : SampleVectorBase(&local_meta_, ranges) {
  local_meta_.id = id;
}

SampleVector::~SampleVector() {
  // The attached counts came from CreateCountsStorage and belong to this object.
  delete[] attached_counts();
}

int32_t* SampleVector::CreateCountsStorage(SampleMetadata** counts_meta) {
  return new int32_t[bucket_ranges()->bucket_count()]();
}

void SampleVector::ReleaseCountsStorage(int32_t* counts) { delete[] counts; }

PersistentSampleVector::PersistentSampleVector(SegmentAllocator* allocator,
                                               HistogramRecord* record,
                                               const BucketRanges* ranges, bool logged)
    : SampleVectorBase(logged ? &record->logged_samples : &record->samples, ranges),
      allocator_(allocator),
      record_(record),
      logged_(logged) {
  uint32_t slot = Atomic(meta()->single_sample).load(std::memory_order_acquire);
  if (slot != kSingleSampleDisabled) return;
  // An earlier user of the segment attached counts: use them from the start.
  SegmentAllocator::Ref ref = Atomic(record_->counts_ref).load(std::memory_order_acquire);
  MountResult result = kMounted;
  int32_t* counts = nullptr;
  if (ref == 0) {
    result = kNoCountsRef;
  } else {
    counts = CountsInBlock(ref);
    if (!counts) result = kBadCountsBlock;
  }
  if (counts) MountCounts(counts);
  LinearHistogram::FactoryGet("Metrix.PersistentHistograms.MountExistingCountsStorageResult", 1,
                              2, 3, HistogramBase::kUmaTargetedHistogramFlag)
      ->Add(result);
  if (result == kBadCountsBlock) logging::RequestDiagnosticDump("PersistentSampleVector");
}

PersistentSampleVector::~PersistentSampleVector() = default;

const int32_t* PersistentSampleVector::CountsForSnapshot() const {
  if (const int32_t* counts = attached_counts()) return counts;
  // Another process may have attached counts since this object was built.
  SegmentAllocator::Ref ref = Atomic(record_->counts_ref).load(std::memory_order_acquire);
  return ref ? CountsInBlock(ref) : nullptr;
}

int32_t* PersistentSampleVector::CountsInBlock(SegmentAllocator::Ref ref) const {
  const size_t buckets = bucket_ranges()->bucket_count();
  int32_t* block = allocator_->BlockAt<int32_t>(ref, kTypeIdCountsArray,
                                                2 * buckets * sizeof(int32_t));
  if (!block) return nullptr;
  return logged_ ? block + buckets : block;
}

int32_t* PersistentSampleVector::CreateCountsStorage(SampleMetadata** counts_meta) {
  std::atomic_ref<uint32_t> counts_ref(record_->counts_ref);
  SegmentAllocator::Ref ref = counts_ref.load(std::memory_order_acquire);
  if (ref == 0 && !allocator_->IsReadOnly()) {
    const size_t buckets = bucket_ranges()->bucket_count();
    SegmentAllocator::Ref mine = allocator_->Allocate(2 * buckets * sizeof(int32_t),
                                                      kTypeIdCountsArray);
    if (mine) {
      SegmentAllocator::Ref expected = 0;
      if (counts_ref.compare_exchange_strong(expected, mine)) {
        ref = mine;
      } else {
        // Another thread or process attached first; ours is never used.
        (void)allocator_->SwapType(mine, 0, kTypeIdCountsArray, false);
        ref = expected;
      }
    }
  }
  if (int32_t* counts = ref ? CountsInBlock(ref) : nullptr) return counts;
  // The segment cannot hold the counts (full or damaged): keep counting in
  // ordinary memory so this histogram still works in this process. The samples
  // counted there get a sum and count of their own; the record keeps its slot and
  // the sum and count that match it, so that the file stays consistent.
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) {
    LOG(WARNING) << "the metrics segment has no room for the counts of "
                 << record_->name
                 << "; its samples (and those of any histogram after it that does not fit) "
                    "are counted in memory only and are missing from the file";
  }
  *counts_meta = &fallback_meta_;
  absl::MutexLock lock(&g_attach_lock);
  if (!fallback_counts_)
    fallback_counts_.reset(new int32_t[bucket_ranges()->bucket_count()]());
  return fallback_counts_.get();
}

void PersistentSampleVector::ReleaseCountsStorage(int32_t* counts) {
  // Segment storage and the fallback array both stay owned where they are.
}

}  // namespace base
