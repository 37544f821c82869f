// Histogram records in a segment: creation, validation and import. Records may have
// been written by another process, an older run or a damaged file, so every field is
// checked before a histogram is built over it.
#include "base/metrics/histogram_segment.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_record.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/persistent_sample_map.h"
#include "base/metrics/sample_vector.h"
#include "base/metrics/sparse_histogram.h"
#include "base/metrics/statistics_recorder.h"

namespace base {

namespace {

// Reads a segment field once, as an atomic acquire load, because another process may be writing
// it. Callers check and use the returned copy, so a field that changes later does not alter a
// value that was already checked. The const_cast only satisfies atomic_ref; nothing is written.
template <typename T>
T Load(const T& value) {
  return std::atomic_ref<T>(const_cast<T&>(value)).load(std::memory_order_acquire);
}

absl::Mutex g_creation_lock(absl::kConstInit);
// Number of ScopedCreationLock objects alive on this thread. absl::Mutex is not re-entrant, so
// only the step from 0 to 1 locks g_creation_lock and only the step back to 0 unlocks it.
thread_local int t_creation_depth = 0;
// Kept per thread, so a nested import on the importing thread returns early while an import on
// another thread waits for the lock and then does its own walk.
thread_local bool t_importing = false;

// With this limit the ranges array of (bucket_count + 1) * 4 bytes is at most 0xFFFFFFFC, which
// still fits in 32 bits.
constexpr uint32_t kMaxBucketCount = 0x3FFFFFFE;

bool IsBucketedType(uint32_t type) {
  return type == HISTOGRAM || type == LINEAR_HISTOGRAM || type == BOOLEAN_HISTOGRAM ||
         type == CUSTOM_HISTOGRAM;
}

}  // namespace

HistogramSegment::ScopedCreationLock::ScopedCreationLock() {
  if (t_creation_depth++ == 0) g_creation_lock.Lock();
}

HistogramSegment::ScopedCreationLock::~ScopedCreationLock() {
  if (--t_creation_depth == 0) g_creation_lock.Unlock();
}

HistogramSegment::HistogramSegment(SegmentAllocator* allocator)
    : allocator_(allocator), import_iterator_(allocator) {}

HistogramSegment::~HistogramSegment() = default;

// Looks the ranges up by address, not by content, so sharing one block depends on equal ranges
// being the same registry object. Returns 0 when the block cannot be allocated.
HistogramSegment::Ref HistogramSegment::RangesRefFor(const BucketRanges* ranges) {
  {
    absl::MutexLock lock(&ranges_lock_);
    auto it = ranges_refs_.find(ranges);
    if (it != ranges_refs_.end()) return it->second;
  }
  // Allocation runs outside the lock: it may create histograms of its own.
  const size_t bytes = ranges->size() * sizeof(int32_t);
  Ref ref = allocator_->Allocate(bytes, kTypeIdRangesArray);
  int32_t* data = ref ? allocator_->BlockAt<int32_t>(ref, kTypeIdRangesArray, bytes) : nullptr;
  if (!data) return 0;
  memcpy(data, ranges->ranges().data(), bytes);
  absl::MutexLock lock(&ranges_lock_);
  auto [it, inserted] = ranges_refs_.try_emplace(ranges, ref);
  // Another thread stored a block for these ranges while the lock was free. Its ref wins, and the
  // block made here gets type 0 so that it no longer counts as a ranges array.
  if (!inserted) (void)allocator_->SwapType(ref, 0, kTypeIdRangesArray, false);
  return it->second;
}

std::unique_ptr<HistogramBase> HistogramSegment::AllocateHistogram(
    HistogramType type, std::string_view name, uint64_t name_hash, int32_t minimum,
    int32_t maximum, const BucketRanges* ranges, int32_t flags, Ref* ref_out) {
  *ref_out = 0;
  if (allocator_->IsCorrupt() || allocator_->IsFull() || allocator_->IsReadOnly()) return nullptr;
  const bool sparse = type == SPARSE_HISTOGRAM;
  if (!sparse && (!ranges || ranges->size() < 2)) return nullptr;
  // The size has to leave a zero byte behind the name, since GetHistogram refuses a record whose
  // last usable byte is not zero. A name of 9 characters asks for 90 bytes unless the minimum is
  // larger.
  const size_t data_size = std::max(kHistogramRecordMinSize, name.size() + 81);
  Ref ref = allocator_->Allocate(data_size, kTypeIdHistogramRecord);
  HistogramRecord* record =
      ref ? allocator_->BlockAt<HistogramRecord>(ref, kTypeIdHistogramRecord) : nullptr;
  if (!record) return nullptr;
  memset(record, 0, kHistogramRecordMinSize);
  memcpy(record->name, name.data(), name.size());  // the zero-filled block ends it
  record->histogram_type = type;
  record->flags = flags | HistogramBase::kIsPersistent;
  record->samples.id = name_hash;
  // A sparse histogram has two sample maps in the same segment, told apart by id, so the logged
  // one takes the hash plus one. GetHistogram checks the same rule.
  record->logged_samples.id = sparse ? name_hash + 1 : name_hash;

  std::unique_ptr<HistogramBase> histogram;
  if (sparse) {
    histogram = std::make_unique<SparseHistogram>(
        name, name_hash, record->flags,
        std::make_unique<PersistentSampleMap>(allocator_, &record->samples),
        std::make_unique<PersistentSampleMap>(allocator_, &record->logged_samples));
  } else {
    Ref ranges_ref = RangesRefFor(ranges);
    if (!ranges_ref) {
      // The record is already allocated but useless without ranges, so it must lose its type
      // before the failure is returned.
      Abandon(ref);
      return nullptr;
    }
    // counts_ref is not set here and stays 0 from the memset: a bucketed histogram starts without
    // a counts block, and GetHistogram accepts that state.
    record->minimum = minimum;
    record->maximum = maximum;
    record->bucket_count = ranges->bucket_count();
    record->ranges_ref = ranges_ref;
    record->ranges_checksum = ranges->checksum();
    histogram = std::make_unique<Histogram>(
        type, name, name_hash, record->flags, minimum, maximum, ranges,
        std::make_unique<PersistentSampleVector>(allocator_, record, ranges, false),
        std::make_unique<PersistentSampleVector>(allocator_, record, ranges, true));
  }
  // Set before the caller can publish the record, so a walk that meets the new record skips it
  // instead of building a second histogram over it.
  last_created_.store(ref, std::memory_order_release);
  *ref_out = ref;
  return histogram;
}

// Publishes first and searches afterwards. Two racing processes then both walk a list that holds
// their own record, and both settle on whichever record with the hash comes first.
HistogramSegment::Ref HistogramSegment::Publish(Ref ref, uint64_t name_hash) {
  allocator_->PublishBlock(ref);
  // The first record in the list with this hash is the one every process uses.
  SegmentAllocator::Iterator it(allocator_);
  while (Ref candidate = it.NextOfType(kTypeIdHistogramRecord)) {
    if (candidate == ref) return ref;
    const HistogramRecord* record =
        allocator_->BlockAt<HistogramRecord>(candidate, kTypeIdHistogramRecord);
    if (record && Load(record->samples.id) == name_hash) return candidate;
  }
  // Reached only if the walk ends without meeting `ref` or another record with this hash; the
  // caller then keeps its own record.
  return ref;
}

void HistogramSegment::Abandon(Ref ref) {
  (void)allocator_->SwapType(ref, 0, kTypeIdHistogramRecord, false);
}

// Rebuilds ranges from a stored array, or returns null if the block is too small, the values are
// invalid or the checksum differs. The result belongs to the registry or to this object, not to
// the caller.
const BucketRanges* HistogramSegment::RangesFromRecord(Ref ranges_ref, uint32_t bucket_count,
                                                       uint32_t checksum,
                                                       bool register_ranges) {
  // There is one more boundary than there are buckets: 50 buckets need 51 entries. Widening to
  // size_t first keeps the addition from wrapping.
  const size_t entries = size_t{bucket_count} + 1;
  const int32_t* data =
      allocator_->BlockAt<int32_t>(ranges_ref, kTypeIdRangesArray, entries * sizeof(int32_t));
  if (!data) return nullptr;
  std::vector<int32_t> values(entries);
  // Copied before validation, so the values that are checked are the ones the histogram will use,
  // even if the segment changes meanwhile.
  for (size_t i = 0; i < entries; ++i) values[i] = Load(data[i]);
  auto ranges = std::make_unique<BucketRanges>(std::move(values));
  if (!ranges->IsValid() || ranges->checksum() != checksum) return nullptr;
  if (register_ranges) {
    const BucketRanges* shared = HistogramRegistry::RegisterOrDeleteDuplicateRanges(std::move(ranges));
    absl::MutexLock lock(&ranges_lock_);
    ranges_refs_.try_emplace(shared, ranges_ref);
    return shared;
  }
  absl::MutexLock lock(&ranges_lock_);
  // The vector holds pointers, so its growth does not move ranges handed out earlier; they stay
  // valid until this object is destroyed.
  owned_ranges_.push_back(std::move(ranges));
  return owned_ranges_.back().get();
}

std::unique_ptr<HistogramBase> HistogramSegment::GetHistogram(Ref ref, bool register_ranges) {
  HistogramRecord* record =
      allocator_->BlockAt<HistogramRecord>(ref, kTypeIdHistogramRecord, kHistogramRecordMinSize);
  if (!record) return nullptr;
  const size_t usable = allocator_->UsableSize(ref);
  const char* bytes = reinterpret_cast<const char*>(record);
  if (usable < kHistogramRecordMinSize || Load(bytes[usable - 1]) != 0) return nullptr;
  const size_t name_room = usable - kHistogramRecordFixedSize;
  // The name must be non-empty and end inside the block. It is then copied, and the hash check
  // below runs on that copy.
  const size_t name_length = strnlen(record->name, name_room);
  if (name_length == 0 || name_length == name_room) return nullptr;
  const std::string name(record->name, name_length);

  const uint32_t type = Load(record->histogram_type);
  const uint64_t hash = Load(record->samples.id);
  const uint64_t logged_id = Load(record->logged_samples.id);
  const bool sparse = type == SPARSE_HISTOGRAM;
  if (!sparse && !IsBucketedType(type)) return nullptr;
  if (logged_id != (sparse ? hash + 1 : hash)) return nullptr;
  if (hash != HashMetricName(name)) return nullptr;
  const int32_t flags = Load(record->flags) | HistogramBase::kIsPersistent;

  if (sparse) {
    return std::make_unique<SparseHistogram>(
        name, hash, flags, std::make_unique<PersistentSampleMap>(allocator_, &record->samples),
        std::make_unique<PersistentSampleMap>(allocator_, &record->logged_samples));
  }

  const uint32_t bucket_count = Load(record->bucket_count);
  if (bucket_count < 2 || bucket_count > kMaxBucketCount) return nullptr;
  const BucketRanges* ranges = RangesFromRecord(Load(record->ranges_ref), bucket_count,
                                                Load(record->ranges_checksum), register_ranges);
  if (!ranges) return nullptr;
  const int32_t minimum = Load(record->minimum);
  const int32_t maximum = Load(record->maximum);
  // Boundary 1 is the declared minimum and boundary bucket_count - 1 the declared maximum. For 1
  // to 100 in 50 buckets, range(1) must be 1 and range(49) must be 100.
  if (ranges->range(1) != minimum || ranges->range(bucket_count - 1) != maximum) return nullptr;
  const Ref counts_ref = Load(record->counts_ref);
  // Zero means no counts are attached yet. Otherwise the block must hold 8 bytes per bucket, such
  // as 400 bytes for 50 buckets.
  if (counts_ref != 0 &&
      !allocator_->BlockAt(counts_ref, kTypeIdCountsArray, size_t{bucket_count} * 8)) {
    return nullptr;
  }
  return std::make_unique<Histogram>(
      static_cast<HistogramType>(type), name, hash, flags, minimum, maximum, ranges,
      std::make_unique<PersistentSampleVector>(allocator_, record, ranges, false),
      std::make_unique<PersistentSampleVector>(allocator_, record, ranges, true));
}

void HistogramSegment::ImportNewHistograms() {
  if (t_importing) return;
  ScopedCreationLock lock;
  t_importing = true;
  while (Ref ref = import_iterator_.NextOfType(kTypeIdHistogramRecord)) {
    // The iterator has moved past this record and will not return to it, so registering it is left
    // to the code that created it.
    if (ref == last_created_.load(std::memory_order_acquire)) continue;
    const HistogramRecord* record =
        allocator_->BlockAt<HistogramRecord>(ref, kTypeIdHistogramRecord);
    // Looking up the hash first avoids building a histogram only to discard it as a duplicate.
    if (!record || HistogramRegistry::FindByHash(Load(record->samples.id))) continue;
    if (std::unique_ptr<HistogramBase> histogram = GetHistogram(ref, true))
      // Only registration matters here; no caller waits for the pointer.
      (void)HistogramRegistry::RegisterOrDeleteDuplicate(std::move(histogram));
  }
  t_importing = false;
}

HistogramSegment::Iterator::Iterator(HistogramSegment* segment)
    : segment_(segment), it_(segment->allocator()) {}

// Skipped records are passed for good: the underlying iterator moves on, and last_ref_ changes
// only when a histogram is returned.
std::unique_ptr<HistogramBase> HistogramSegment::Iterator::GetNext(bool register_ranges) {
  while (Ref ref = it_.NextOfType(kTypeIdHistogramRecord)) {
    if (ref == segment_->last_created_.load(std::memory_order_acquire)) continue;
    if (std::unique_ptr<HistogramBase> histogram = segment_->GetHistogram(ref, register_ranges)) {
      last_ref_ = ref;
      return histogram;
    }
  }
  return nullptr;
}

}  // namespace base
