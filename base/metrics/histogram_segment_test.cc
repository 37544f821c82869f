// Reading and writing damaged copies of a real histogram segment: whatever the bytes,
// the histogram layer must neither crash nor hang, and what it reads must stay
// inside the segment.
#include "base/metrics/histogram_segment.h"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <random>
#include <vector>

#include "base/logging.h"
#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_record.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/metrics/statistics_recorder.h"

namespace base {
namespace {

constexpr size_t kSegmentSize = 32 * 1024;
constexpr int32_t kFlag = HistogramBase::kUmaTargetedHistogramFlag;

// A segment holding a few histograms of every kind with samples, some with counts
// attached and some still in their single-sample slot.
std::vector<uint64_t> MakeGoodSegment() {
  std::vector<uint64_t> memory(kSegmentSize / 8, 0);
  SegmentAllocator allocator(memory.data(), kSegmentSize, 0, 0, "Fuzz",
                             SegmentAllocator::kReadWrite);
  HistogramSegment segment(&allocator);
  struct Shape {
    HistogramType type;
    const char* name;
    int32_t min, max;
    uint32_t buckets;
  } shapes[] = {
      {HISTOGRAM, "Fuzz.Exp", 1, 10000, 30},       {LINEAR_HISTOGRAM, "Fuzz.Lin", 1, 9, 10},
      {BOOLEAN_HISTOGRAM, "Fuzz.Bool", 1, 2, 3},  {SPARSE_HISTOGRAM, "Fuzz.Sparse", 0, 0, 0},
      {HISTOGRAM, "Fuzz.Slot", 1, 100, 10},
  };
  for (const Shape& s : shapes) {
    const BucketRanges* ranges = nullptr;
    if (s.type != SPARSE_HISTOGRAM) {
      ranges = HistogramRegistry::RegisterOrDeleteDuplicateRanges(std::make_unique<BucketRanges>(
          s.type == HISTOGRAM ? BucketRanges::Exponential(s.min, s.max, s.buckets)
                              : BucketRanges::Linear(s.min, s.max, s.buckets)));
    }
    SegmentAllocator::Ref ref = 0;
    std::unique_ptr<HistogramBase> h = segment.AllocateHistogram(
        s.type, s.name, HashMetricName(s.name), s.min, s.max, ranges, kFlag, &ref);
    EXPECT_NE(h, nullptr) << s.name;
    if (!h) continue;
    (void)segment.Publish(ref, h->name_hash());
    if (std::string(s.name) == "Fuzz.Slot") {
      h->AddCount(5, 3);
      continue;
    }
    for (int i = 0; i < 40; ++i) h->Add((i * 131) % 12000 - 5);
  }
  return memory;
}

// Reads everything there is to read, then records into it when writable.
void Exercise(std::vector<uint64_t>& memory, SegmentAllocator::AccessMode mode) {
  SegmentAllocator allocator(memory.data(), kSegmentSize, 0, 0, "Fuzz", mode);
  HistogramSegment segment(&allocator);
  HistogramSegment::Iterator it(&segment);
  std::vector<std::unique_ptr<HistogramBase>> found;
  while (std::unique_ptr<HistogramBase> h = it.GetNext(false)) {
    HistogramSnapshot s = h->SnapshotSamples();
    HistogramSnapshot logged = h->SnapshotLoggedSamples();
    (void)s;
    (void)logged;
    found.push_back(std::move(h));
    ASSERT_LT(found.size(), 1000u) << "iteration does not end";
  }
  (void)allocator.Name();
  if (mode == SegmentAllocator::kReadOnly) return;
  for (auto& h : found) {
    for (int v : {0, 1, 7, 500, 99999, -3}) h->Add(v);
    (void)h->SnapshotSamples();
  }
  SegmentAllocator::Ref ref = 0;
  std::unique_ptr<HistogramBase> fresh =
      segment.AllocateHistogram(SPARSE_HISTOGRAM, "Fuzz.New", HashMetricName("Fuzz.New"), 0, 0,
                                nullptr, kFlag, &ref);
  if (fresh) {
    (void)segment.Publish(ref, fresh->name_hash());
    fresh->Add(1);
    fresh->Add(2);
  }
  (void)segment.GetHistogram(ref);
}

TEST(HistogramSegmentTest, DamagedCopiesNeverCrash) {
  HistogramRegistry::ScopedRegistryForTesting registry;
  const std::vector<uint64_t> good = MakeGoodSegment();
  const size_t used =
      reinterpret_cast<const SegmentHeader*>(good.data())->free_ptr;  // bytes in use
  ASSERT_GT(used, 1000u);
  // The undamaged segment reads back whole.
  {
    std::vector<uint64_t> copy = good;
    SegmentAllocator allocator(copy.data(), kSegmentSize, 0, 0, "", SegmentAllocator::kReadOnly);
    HistogramSegment segment(&allocator);
    HistogramSegment::Iterator it(&segment);
    int n = 0;
    while (it.GetNext(false)) ++n;
    EXPECT_EQ(n, 5);
    EXPECT_FALSE(allocator.IsCorrupt());
  }
  // Thousands of damaged copies, each read and written in every mode. The records
  // of a corruption would flood the output: only fatal ones are shown meanwhile.
  const int saved_level = logging::GetMinLogLevel();
  logging::SetMinLogLevel(logging::LOGGING_FATAL);
  std::mt19937 random(20261220);
  int refused = 0;
  for (int round = 0; round < 4000; ++round) {
    std::vector<uint64_t> damaged = good;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(damaged.data());
    const int changes = 1 + static_cast<int>(random() % 6);
    for (int c = 0; c < changes; ++c) {
      size_t offset = random() % used;
      switch (random() % 4) {
        case 0:  // one byte
          bytes[offset] = static_cast<unsigned char>(random());
          break;
        case 1: {  // a word that looks like an offset into the segment
          uint32_t value = static_cast<uint32_t>(random() % (kSegmentSize + 64)) & ~3u;
          memcpy(bytes + (offset & ~size_t{3}), &value, 4);
          break;
        }
        case 2: {  // a large or negative word
          uint32_t value = 0xFFFFFFFFu - static_cast<uint32_t>(random() % 64);
          memcpy(bytes + (offset & ~size_t{3}), &value, 4);
          break;
        }
        default:  // a header field
          bytes[random() % sizeof(SegmentHeader)] ^= static_cast<unsigned char>(1u << (random() % 8));
          break;
      }
    }
    for (SegmentAllocator::AccessMode mode :
         {SegmentAllocator::kReadOnly, SegmentAllocator::kReadWriteExisting,
          SegmentAllocator::kReadWrite}) {
      std::vector<uint64_t> copy = damaged;
      Exercise(copy, mode);
      if (HasFatalFailure()) {
        logging::SetMinLogLevel(saved_level);
        FAIL() << "round " << round;
      }
    }
    SegmentAllocator probe(damaged.data(), kSegmentSize, 0, 0, "", SegmentAllocator::kReadOnly);
    refused += probe.IsCorrupt();
  }
  logging::SetMinLogLevel(saved_level);
  // The damage is noticed often enough that the walk over it was really exercised.
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace base
