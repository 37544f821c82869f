// A metrics file's persistent memory segment and the histogram records in it, as a
// reader of another process's or an earlier run's file meets them. Read-only access
// must leave every byte as it was; the walk must end within as many steps as blocks
// fit; every record handed out must lie inside the segment. Then the same bytes are
// opened for writing into existing records and for new ones, and recorded into.
#include <string.h>

#include <memory>
#include <vector>

#include "base/metrics/histogram_base.h"
#include "base/metrics/histogram_segment.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/metrics/statistics_recorder.h"
#include "fuzz/fuzz_support.h"

namespace {

using base::SegmentAllocator;

constexpr size_t kMaxSegment = 64 * 1024;

size_t Walk(std::vector<uint64_t>& memory, size_t size, SegmentAllocator::AccessMode mode) {
  SegmentAllocator allocator(memory.data(), size, 0, 0, "Fuzz", mode);
  base::HistogramSegment segment(&allocator);
  base::HistogramSegment::Iterator it(&segment);
  std::vector<std::unique_ptr<base::HistogramBase>> found;
  while (std::unique_ptr<base::HistogramBase> h = it.GetNext(false)) {
    (void)h->SnapshotSamples();
    (void)h->SnapshotLoggedSamples();
    found.push_back(std::move(h));
    FUZZ_ASSERT(found.size() <= size / SegmentAllocator::kMinBlockSize);
  }
  SegmentAllocator::Iterator blocks(&allocator);
  uint32_t type = 0;
  size_t steps = 0;
  const char* begin = static_cast<const char*>(allocator.data());
  while (SegmentAllocator::Ref ref = blocks.NextPublished(&type)) {
    FUZZ_ASSERT(++steps <= size / SegmentAllocator::kMinBlockSize);
    FUZZ_ASSERT(ref < size);
    const void* block = allocator.BlockAt(ref, type, 1);
    if (block) {
      const char* at = static_cast<const char*>(block);
      FUZZ_ASSERT(at >= begin && at + allocator.UsableSize(ref) <= begin + size);
    }
  }
  if (mode != SegmentAllocator::kReadOnly) {
    for (auto& h : found) {
      for (int v : {0, 1, 7, 500, 99999, -3}) h->Add(v);
      (void)h->SnapshotSamples();
    }
    SegmentAllocator::Ref ref = 0;
    std::unique_ptr<base::HistogramBase> fresh = segment.AllocateHistogram(
        base::SPARSE_HISTOGRAM, "Fuzz.New", base::HashMetricName("Fuzz.New"), 0, 0, nullptr,
        base::HistogramBase::kUmaTargetedHistogramFlag, &ref);
    if (fresh) {
      (void)segment.Publish(ref, fresh->name_hash());
      fresh->Add(1);
    }
  }
  return found.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrel_fuzz::Init();
  if (size > kMaxSegment) return 0;
  size_t segment_size = (size + 7) & ~size_t{7};
  if (segment_size < SegmentAllocator::kMinSegmentSize) {
    segment_size = SegmentAllocator::kMinSegmentSize;
  }
  std::vector<uint64_t> memory(segment_size / 8, 0);
  memcpy(memory.data(), data, size);
  base::HistogramRegistry::ScopedRegistryForTesting registry;
  {
    const std::vector<uint64_t> before = memory;
    Walk(memory, segment_size, SegmentAllocator::kReadOnly);
    FUZZ_ASSERT(memory == before);
  }
  std::vector<uint64_t> existing = memory;
  Walk(existing, segment_size, SegmentAllocator::kReadWriteExisting);
  Walk(memory, segment_size, SegmentAllocator::kReadWrite);
  return 0;
}
