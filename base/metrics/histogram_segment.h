// HistogramSegment: the histogram layer over one SegmentAllocator. It creates
// histogram records in the segment and rebuilds histograms from the records it finds
// there (those this process wrote, or those of another process or an earlier run).
//
// Reading a metrics file written by another process:
//
//   auto allocator = FileSegmentAllocator::OpenPath(path, 0, 0, "",
//                                                   SegmentAllocator::kReadOnly);
//   HistogramSegment segment(allocator.get());
//   HistogramSegment::Iterator it(&segment);
//   while (std::unique_ptr<HistogramBase> h = it.GetNext()) Print(*h);
//
// Histograms built over a read-only segment must not be recorded into.
#ifndef BASE_METRICS_HISTOGRAM_SEGMENT_H_
#define BASE_METRICS_HISTOGRAM_SEGMENT_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/persistent_memory_allocator.h"

namespace base {

class BucketRanges;

class HistogramSegment {
 public:
  using Ref = SegmentAllocator::Ref;

  // `allocator` must outlive this object and every histogram built over it.
  explicit HistogramSegment(SegmentAllocator* allocator);
  HistogramSegment(const HistogramSegment&) = delete;
  HistogramSegment& operator=(const HistogramSegment&) = delete;
  ~HistogramSegment();

  SegmentAllocator* allocator() const { return allocator_; }

  // Allocates a record for a new histogram and builds the histogram over it, or null
  // (segment corrupt or full; the caller then makes an ordinary-memory histogram).
  // `ranges` (registry-owned) is null for sparse histograms. The record is not yet
  // iterable: see Publish. *ref_out receives the record's Ref.
  [[nodiscard]] std::unique_ptr<HistogramBase> AllocateHistogram(
      HistogramType type, std::string_view name, uint64_t name_hash, int32_t minimum,
      int32_t maximum, const BucketRanges* ranges, int32_t flags, Ref* ref_out);
  // Makes a new record iterable and returns the Ref of the record that other
  // processes use for this name: the first one in the iterable list with that name
  // hash (normally `ref` itself; another process may have published one first).
  [[nodiscard]] Ref Publish(Ref ref, uint64_t name_hash);
  // Gives up a record that will not be used (its type becomes 0; the space is kept).
  void Abandon(Ref ref);

  // Builds a histogram over an existing record, or null when the record does not
  // pass validation. Bucket ranges are registered with the HistogramRegistry when
  // `register_ranges`, else owned by the histogram's segment object.
  [[nodiscard]] std::unique_ptr<HistogramBase> GetHistogram(Ref ref, bool register_ranges = true);

  // Registers with the HistogramRegistry every histogram whose record was published
  // since the last call and whose name is not registered yet (records of other
  // processes sharing the segment). Takes ScopedCreationLock; a nested call on one
  // thread (from a histogram built during the import) returns at once.
  void ImportNewHistograms();

  // The process-wide lock under which histograms are created in segments and
  // imported from them, so that one process makes at most one record per name.
  // Re-entrant on one thread (creating a histogram may create others, such as the
  // ones that report trouble). No other lock of the histogram layer is held while
  // it is taken.
  class ScopedCreationLock {
   public:
    ScopedCreationLock();
    ~ScopedCreationLock();
    ScopedCreationLock(const ScopedCreationLock&) = delete;
    ScopedCreationLock& operator=(const ScopedCreationLock&) = delete;
  };

  // Walks the histograms of the segment in the order they were published, skipping
  // the record this object created last (it is about to be registered) and records
  // that fail validation.
  class Iterator {
   public:
    explicit Iterator(HistogramSegment* segment);
    // Each call builds a new object over the next record; null at the end.
    [[nodiscard]] std::unique_ptr<HistogramBase> GetNext(bool register_ranges = false);
    // The Ref of the record returned last.
    Ref last_ref() const { return last_ref_; }

   private:
    HistogramSegment* const segment_;
    SegmentAllocator::Iterator it_;
    Ref last_ref_ = 0;
  };

 private:
  friend class Iterator;

  // The Ref of the ranges block for `ranges` in this segment, allocating it once.
  [[nodiscard]] Ref RangesRefFor(const BucketRanges* ranges);
  [[nodiscard]] const BucketRanges* RangesFromRecord(Ref ranges_ref, uint32_t bucket_count,
                                                     uint32_t checksum, bool register_ranges);

  SegmentAllocator* const allocator_;
  std::atomic<Ref> last_created_{0};

  absl::Mutex ranges_lock_;
  absl::flat_hash_map<const BucketRanges*, Ref> ranges_refs_ ABSL_GUARDED_BY(ranges_lock_);
  // Ranges rebuilt from records and not registered (read-only inspection).
  std::vector<std::unique_ptr<BucketRanges>> owned_ranges_ ABSL_GUARDED_BY(ranges_lock_);

  // Used only under ScopedCreationLock.
  SegmentAllocator::Iterator import_iterator_;
};

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_SEGMENT_H_
