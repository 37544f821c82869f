// Tests of the histogram layer in one process: names, ranges, factories and their
// argument rules, recording in ordinary memory and in a segment.
#include "base/metrics/histogram.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/logging.h"
#include "base/metrics/bucket_ranges.h"
#include "base/metrics/dummy_histogram.h"
#include "base/metrics/global_histogram_store.h"
#include "base/metrics/histogram_record.h"
#include "base/metrics/histogram_segment.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/metrics/sparse_histogram.h"
#include "base/metrics/statistics_recorder.h"

namespace base {
namespace {

constexpr int32_t kFlag = HistogramBase::kUmaTargetedHistogramFlag;

// The record of the histogram `name` in `allocator`, or null.
HistogramRecord* FindRecord(SegmentAllocator* allocator, const std::string& name,
                            SegmentAllocator::Ref* ref_out = nullptr) {
  // The iterator sees published records only, so a record that was allocated but not yet published
  // is not found here.
  SegmentAllocator::Iterator it(allocator);
  while (SegmentAllocator::Ref ref = it.NextOfType(kTypeIdHistogramRecord)) {
    auto* record = allocator->BlockAt<HistogramRecord>(ref, kTypeIdHistogramRecord);
    if (record && name == record->name) {
      if (ref_out) *ref_out = ref;
      return record;
    }
  }
  return nullptr;
}

int CountBlocksOfType(SegmentAllocator* allocator, uint32_t type) {
  // Counts blocks by walking the raw segment (published or not).
  int count = 0;
  const char* base = static_cast<const char*>(allocator->data());
  size_t offset = sizeof(SegmentHeader);
  // A block header is read only if it lies wholly within the used part of the segment.
  while (offset + sizeof(BlockHeader) <= allocator->used()) {
    const BlockHeader* block = reinterpret_cast<const BlockHeader*>(base + offset);
    // A size of 0 would leave the offset where it is and loop forever, so the walk ends there.
    if (block->size == 0) break;
    // The cookie check leaves out blocks not marked as allocated, and comparing the type leaves
    // out abandoned ones, whose type is 0.
    if (block->cookie == SegmentAllocator::kBlockCookieAllocated && block->type_id == type)
      ++count;
    offset += block->size;
  }
  return count;
}

// Each case runs in a process of its own (ctest runs the cases one by one), but a
// case must not see the histograms of the case before it when run by hand.
class HistogramTest : public testing::Test {
 protected:
  // Taking the store out of its global place lets the next case start without one; otherwise its
  // factories would go on creating persistent histograms in this segment.
  void TearDown() override { store_ = GlobalHistogramStore::ReleaseForTesting(); }
  // Installed when the fixture is built, before the test body runs, so a case can count registered
  // histograms exactly or expect that a reporting histogram does not exist yet.
  HistogramRegistry::ScopedRegistryForTesting registry_;
  std::unique_ptr<GlobalHistogramStore> store_;
};

// The hash is the first eight bytes of the MD5 digest with the first byte as the most significant.
// The digest of "abc" begins 90 01 50 98 3c d2 4f b0, which gives 0x900150983cd24fb0. Records
// store this value and GetHistogram recomputes it from the name, so a different byte order would
// make existing segments unreadable.
TEST_F(HistogramTest, NameHashIsMd5PrefixBigEndian) {
  struct Case {
    const char* name;
    uint64_t hash;
  } cases[] = {
      {"", 0xd41d8cd98f00b204ull},
      {"abc", 0x900150983cd24fb0ull},
      {"The quick brown fox jumps over the lazy dog", 0x9e107d9d372bb682ull},
      {"message digest", 0xf96b697d7cb7938dull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HashMetricName(c.name), c.hash);
  }
}

// 50 buckets have 51 boundaries: 0, the minimum, the steps between, the maximum at index 49 and
// the largest int32 at index 50. Bucket 0 therefore takes values below the minimum, and bucket 49
// takes everything from 100 up.
TEST_F(HistogramTest, ExponentialRangesOneToHundred) {
  std::vector<int32_t> r = BucketRanges::Exponential(1, 100, 50);
  ASSERT_EQ(r.size(), 51u);
  // The minimum-step rule makes the small boundaries consecutive.
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(r[i], i) << i;
  EXPECT_EQ(r[49], 100);
  EXPECT_EQ(r[50], 2147483647);
  BucketRanges ranges(r);
  EXPECT_TRUE(ranges.IsValid());
  struct Case {
    int32_t value;
    uint32_t bucket;
  } cases[] = {{-5, 0}, {0, 0}, {1, 1}, {5, 5}, {100, 49}, {99, 48}, {1 << 30, 49},
               {std::numeric_limits<int32_t>::max(), 49}, {std::numeric_limits<int32_t>::min(), 0}};
  // A bucket includes its lower boundary and excludes its upper one: 100 opens bucket 49 while 99
  // still belongs to bucket 48. The int32 extremes must land in the outer buckets too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ranges.BucketIndex(c.value), c.bucket);
  }
}

TEST_F(HistogramTest, RangesEndAtTheMaximumForEveryValidRequest) {
  // Normalised requests always give strictly increasing ranges that end at the
  // declared maximum (which a reader of the segment checks).
  for (int32_t minimum : {1, 2, 7, 1000}) {
    for (int32_t maximum = minimum + 1; maximum < minimum + 200; ++maximum) {
      // The upper limit is one bucket per value from the minimum to just below the maximum, plus
      // underflow and overflow. For 1 to 10 that is 10 - 1 + 2 = 11 buckets.
      for (uint32_t buckets = 3; buckets <= static_cast<uint32_t>(maximum - minimum + 2);
           ++buckets) {
        for (bool linear : {false, true}) {
          BucketRanges ranges(linear ? BucketRanges::Linear(minimum, maximum, buckets)
                                     : BucketRanges::Exponential(minimum, maximum, buckets));
          ASSERT_TRUE(ranges.IsValid()) << minimum << " " << maximum << " " << buckets;
          // These two boundaries are the ones GetHistogram compares with the minimum and maximum
          // of a record. If either were off by one, a histogram written by this code would be
          // refused when read back.
          ASSERT_EQ(ranges.range(1), minimum);
          ASSERT_EQ(ranges.range(buckets - 1), maximum)
              << minimum << " " << maximum << " " << buckets << " " << linear;
        }
      }
    }
  }
  // 0x7FFFFFFE is the largest maximum that still leaves room for the closing boundary 0x7FFFFFFF,
  // as boundaries must strictly increase. It also puts the exponential steps near the end of the
  // int32 range.
  BucketRanges big(BucketRanges::Exponential(1, 0x7FFFFFFE, 100));
  EXPECT_TRUE(big.IsValid());
  EXPECT_EQ(big.range(99), 0x7FFFFFFE);
}

// With 10 buckets from 1 to 9 the step is (9 - 1) / (10 - 2) = 1, so each boundary equals its
// index and a value in that range is its own bucket number.
TEST_F(HistogramTest, LinearRangesAndIdentityLookup) {
  std::vector<int32_t> r = BucketRanges::Linear(1, 9, 10);
  EXPECT_EQ(r, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 2147483647}));
  BucketRanges ranges(r);
  for (int32_t v = -3; v < 20; ++v) {
    // Values below 1 fall into bucket 0 and values above 9 into the overflow bucket 9, so -3 gives
    // 0 and 19 gives 9.
    uint32_t expected = v < 1 ? 0 : (v > 9 ? 9 : v);
    EXPECT_EQ(ranges.BucketIndex(v), expected) << v;
  }
  // Here the step is (100 - 10) / (11 - 2) = 10. The first bucket runs from 0 up to 10, because
  // the minimum only fixes boundary 1.
  EXPECT_EQ(BucketRanges::Linear(10, 100, 11),
            (std::vector<int32_t>{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 2147483647}));
}

// An independent CRC-32 (bit by bit, reflected polynomial 0xEDB88320, no inversion)
// seeded with the entry count: the checksum rule stated on its own.
uint32_t RawCrcRegister(uint32_t seed, const std::vector<int32_t>& values) {
  uint32_t crc = seed;
  for (int32_t v : values) {
    uint32_t u = static_cast<uint32_t>(v);
    for (int byte = 0; byte < 4; ++byte) {
      // Bytes enter lowest first through shifts, so the result does not depend on the byte order
      // of the machine.
      crc ^= (u >> (8 * byte)) & 0xFF;
      // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
      // is applied only for a set bit, without a branch.
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
  }
  return crc;
}

// Seeding with the number of entries makes the length part of the checksum. Linear(1, 2, 3) has
// the four boundaries 0, 1, 2 and 2147483647, so its seed is 4, not the bucket count 3. The static
// Checksum over the raw array must agree, since other tests apply it directly to the block in the
// segment.
TEST_F(HistogramTest, ChecksumIsRawCrcSeededWithEntryCount) {
  for (const std::vector<int32_t>& r :
       {BucketRanges::Exponential(1, 100, 50), BucketRanges::Linear(1, 2, 3),
        BucketRanges::Exponential(1, 0x40000000, 100)}) {
    BucketRanges ranges(r);
    EXPECT_EQ(ranges.checksum(), RawCrcRegister(static_cast<uint32_t>(r.size()), r));
    EXPECT_EQ(ranges.checksum(), BucketRanges::Checksum(r.data(), r.size()));
  }
}

// InspectConstructionArguments repairs its arguments in place and returns true only if nothing had
// to change. For example 5, 5, 3 becomes 5, 6, 3 because the maximum must exceed the minimum, and
// 1, 10, 50 becomes 1, 10, 11 because more buckets than values plus two would leave some without a
// value.
TEST_F(HistogramTest, ConstructionArgumentsTable) {
  struct Case {
    const char* name;
    int32_t min, max;
    uint32_t buckets;
    int32_t want_min, want_max;
    uint32_t want_buckets;
    bool unchanged;
  } cases[] = {
      {"valid exponential", 1, 100, 50, 1, 100, 50, true},
      {"valid tight", 1, 2, 3, 1, 2, 3, true},
      {"valid widest", 1, 2147483646, 1000, 1, 2147483646, 1000, true},
      {"valid all buckets", 5, 10, 7, 5, 10, 7, true},
      {"minimum zero", 0, 20971520, 50, 1, 20971520, 50, false},
      {"swapped", 100, 1, 50, 1, 100, 50, false},
      {"maximum too large", 1, 2147483647, 50, 1, 2147483646, 50, false},
      {"maximum equals minimum", 5, 5, 3, 5, 6, 3, false},
      {"too few buckets", 1, 100, 1, 1, 100, 3, false},
      {"more buckets than values", 1, 10, 50, 1, 10, 11, false},
      {"too many buckets", 1, 100000, 2000, 1, 100000, 102, false},
      {"negative everything", -10, -5, 0, 1, 2, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t min = c.min, max = c.max;
    uint32_t buckets = c.buckets;
    EXPECT_EQ(Histogram::InspectConstructionArguments("Test.Args", &min, &max, &buckets),
              c.unchanged);
    EXPECT_EQ(min, c.want_min);
    EXPECT_EQ(max, c.want_max);
    EXPECT_EQ(buckets, c.want_buckets);
    // Whatever came in, the result builds valid ranges.
    EXPECT_TRUE(BucketRanges(BucketRanges::Exponential(min, max, buckets)).IsValid());
  }
  // Of the table's cases only the request for 2000 buckets counts here; the one for exactly 1000
  // passes unchanged. The sample is the upper half of the name hash, unlike the mismatch report,
  // which uses the lower half.
  HistogramBase* too_many = HistogramRegistry::FindHistogram("Histogram.TooManyBuckets.1000");
  ASSERT_NE(too_many, nullptr);
  EXPECT_EQ(too_many->SnapshotSamples().GetCount(
                static_cast<int32_t>(HashMetricName("Test.Args") >> 32)),
            1);
  HistogramBase* bad = HistogramRegistry::FindHistogram("Histogram.BadConstructionArguments");
  ASSERT_NE(bad, nullptr);
  // A lower bound is enough, because several rows are reported and this test does not fix which
  // repairs count as bad arguments.
  EXPECT_GE(bad->SnapshotSamples().total_count, 5);
}

// An enumeration with a single value asks for 1, 1, 2, which has no room for a maximum above the
// minimum. It is widened to 1, 2, 3 without being reported as a bad request, and asking through
// FactoryGetEnumeration must lead to the same object.
TEST_F(HistogramTest, LinearSingleValueEnumerationBecomesThreeBuckets) {
  auto* h = static_cast<Histogram*>(LinearHistogram::FactoryGet("Test.One", 1, 1, 2, kFlag));
  EXPECT_EQ(h->declared_max(), 2);
  EXPECT_EQ(h->bucket_count(), 3u);
  EXPECT_EQ(HistogramRegistry::FindHistogram("Histogram.BadConstructionArguments"), nullptr);
  EXPECT_EQ(LinearHistogram::FactoryGetEnumeration("Test.One", 1, kFlag), h);
}

TEST_F(HistogramTest, FactoriesReturnTheRegisteredHistogram) {
  HistogramBase* exp = Histogram::FactoryGet("Test.Exp", 1, 1000, 50, kFlag);
  EXPECT_EQ(Histogram::FactoryGet("Test.Exp", 1, 1000, 50, kFlag), exp);
  // Arguments that normalise to the same histogram find it too.
  EXPECT_EQ(Histogram::FactoryGet("Test.Exp", 0, 1000, 50, kFlag), exp);
  EXPECT_EQ(exp->histogram_name(), "Test.Exp");
  EXPECT_EQ(exp->GetHistogramType(), HISTOGRAM);
  // No store exists in this case, so the flags come back exactly as passed, without kIsPersistent.
  EXPECT_EQ(exp->flags(), kFlag);
  EXPECT_FALSE(exp->IsPersistent());
  EXPECT_EQ(HistogramRegistry::FindHistogram("Test.Exp"), exp);

  HistogramBase* boolean = BooleanHistogram::FactoryGet("Test.Bool", kFlag);
  EXPECT_EQ(boolean->GetHistogramType(), BOOLEAN_HISTOGRAM);
  boolean->AddBoolean(true);
  boolean->AddBoolean(true);
  boolean->AddBoolean(false);
  HistogramSnapshot s = boolean->SnapshotSamples();
  EXPECT_EQ(s.GetCount(0), 1);
  EXPECT_EQ(s.GetCount(1), 2);

  HistogramBase* sparse = SparseHistogram::FactoryGet("Test.Sparse", 3);
  EXPECT_EQ(SparseHistogram::FactoryGet("Test.Sparse", 3), sparse);
  EXPECT_EQ(sparse->flags(), 3);

  // The custom boundaries arrive unsorted and with a duplicate. They are sorted, made unique and
  // enclosed by 0 and the largest int32, so {50, 10, 10, 200} yields four buckets.
  HistogramBase* custom = CustomHistogram::FactoryGet("Test.Custom", {50, 10, 10, 200}, kFlag);
  auto* c = static_cast<Histogram*>(custom);
  EXPECT_EQ(c->bucket_ranges()->ranges(), (std::vector<int32_t>{0, 10, 50, 200, 2147483647}));
  // 60 falls into the bucket from 50 up to 200. GetCount looks up the bucket and not the exact
  // value, so asking for 199 finds the same sample.
  custom->Add(60);
  EXPECT_EQ(custom->SnapshotSamples().GetCount(199), 1);

  // The list is sorted by name: Bool, Custom, Exp, Sparse. A size of 4 also shows that repeated
  // requests, including the one with minimum 0, registered nothing more.
  std::vector<HistogramBase*> all = HistogramRegistry::GetHistograms();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0]->histogram_name(), "Test.Bool");
  EXPECT_EQ(all[3]->histogram_name(), "Test.Sparse");
}

// A name belongs to the first histogram registered under it. A later request with another shape or
// type gets the shared placeholder, so callers always have an object to record into while the real
// histogram's data stays unmixed.
TEST_F(HistogramTest, MismatchedArgumentsGiveThePlaceholder) {
  HistogramBase* real = LinearHistogram::FactoryGet("Test.Mismatch", 1, 10, 11, kFlag);
  real->Add(3);
  struct Case {
    const char* name;
    // Lambdas without captures convert to plain function pointers, so each mismatched request is
    // made only when the loop reaches its row.
    HistogramBase* (*get)();
  } cases[] = {
      {"other maximum",
       [] { return LinearHistogram::FactoryGet("Test.Mismatch", 1, 20, 11, kFlag); }},
      {"other bucket count",
       [] { return LinearHistogram::FactoryGet("Test.Mismatch", 1, 10, 5, kFlag); }},
      {"other type", [] { return Histogram::FactoryGet("Test.Mismatch", 1, 10, 11, kFlag); }},
      {"sparse", [] { return SparseHistogram::FactoryGet("Test.Mismatch", kFlag); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistogramBase* got = c.get();
    EXPECT_EQ(got, DummyHistogram::GetInstance());
    EXPECT_EQ(got->histogram_name(), "dummy_histogram");
    got->Add(3);  // ignored
  }
  // Still the one sample added before the loop: the four Add calls through the placeholder must
  // not reach the real histogram.
  EXPECT_EQ(real->SnapshotSamples().total_count, 1);
  HistogramBase* mismatches =
      HistogramRegistry::FindHistogram("Histogram.MismatchedConstructionArguments");
  ASSERT_NE(mismatches, nullptr);
  EXPECT_EQ(mismatches->GetHistogramType(), SPARSE_HISTOGRAM);
  // The report is sparse and keyed by the low 32 bits of the name hash, so one histogram can count
  // mismatches for any number of names. The four rows use the same name and add up under one key.
  EXPECT_EQ(mismatches->SnapshotSamples().GetCount(
                static_cast<int32_t>(HashMetricName("Test.Mismatch"))),
            4);
  // Each mismatch requested a diagnostic dump.
  HistogramBase* dumps = HistogramRegistry::FindHistogram("Stability.DumpWithoutCrashingStatus");
  ASSERT_NE(dumps, nullptr);
  EXPECT_EQ(dumps->SnapshotSamples().GetCount(0), 4);
}

// RequestDiagnosticDump records its status in a linear histogram of three buckets. Status 0 lies
// below the minimum of 1, so both requests are counted in the underflow bucket.
TEST_F(HistogramTest, DiagnosticDumpIsRecorded) {
  logging::RequestDiagnosticDump("Test");
  logging::RequestDiagnosticDump("Test");
  auto* h = static_cast<Histogram*>(
      HistogramRegistry::FindHistogram("Stability.DumpWithoutCrashingStatus"));
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->GetHistogramType(), LINEAR_HISTOGRAM);
  EXPECT_TRUE(h->HasConstructionArguments(1, 2, 3));
  EXPECT_EQ(h->flags(), 1);
  HistogramSnapshot s = h->SnapshotSamples();
  EXPECT_EQ(s.GetCount(0), 2);
  EXPECT_EQ(s.total_count, 2);
}

// The expected sum uses the raw values, not bucket boundaries: 0 + 2 + 15 + 999 + 20000 - 7 - 5 =
// 21004, with 11 samples in total. A value outside the declared range still adds its full amount
// to the sum, and a negative count takes samples away again.
TEST_F(HistogramTest, RecordsInOrdinaryMemory) {
  HistogramBase* h = Histogram::FactoryGet("Test.Heap", 1, 1000, 20, kFlag);
  struct Case {
    int32_t value;
    int count;
  } cases[] = {{0, 1}, {1, 2}, {5, 3}, {999, 1}, {5000, 4}, {-7, 1}, {5, -1}};
  int64_t sum = 0;
  int64_t total = 0;
  for (const Case& c : cases) {
    h->AddCount(c.value, c.count);
    sum += int64_t{c.value} * c.count;
    total += c.count;
  }
  HistogramSnapshot s = h->SnapshotSamples();
  EXPECT_EQ(s.sum, sum);
  EXPECT_EQ(s.total_count, total);
  EXPECT_EQ(s.redundant_count, total);
  EXPECT_EQ(s.GetCount(0), 2);  // 0 and -7 underflow
  // Three samples of 5 were added and one was removed by the final row.
  EXPECT_EQ(s.GetCount(5), 2);
  EXPECT_EQ(s.GetCount(5000), 4);
  // Taking a snapshot must not move samples to the logged side.
  EXPECT_EQ(h->SnapshotLoggedSamples().total_count, 0);
}

// Follows one record through both of its storage states: first a single packed slot, then a counts
// block that is allocated only when a second bucket is needed. The raw fields are checked as well
// as the snapshots, because other processes read the same record.
TEST_F(HistogramTest, PersistentSingleSampleThenCounts) {
  GlobalHistogramStore::CreateWithLocalMemory(64 * 1024, 0, "Test");
  SegmentAllocator* allocator = GlobalHistogramStore::Get()->allocator();
  HistogramBase* h = Histogram::FactoryGet("Test.Slot", 1, 100, 50, kFlag);
  EXPECT_TRUE(h->IsPersistent());
  EXPECT_EQ(h->flags(), kFlag | HistogramBase::kIsPersistent);
  SegmentAllocator::Ref ref = 0;
  HistogramRecord* record = FindRecord(allocator, "Test.Slot", &ref);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->histogram_type, HISTOGRAM);
  // The persistent flag is written here as a number because it is stored in the segment: changing
  // the constant would change the meaning of existing records.
  EXPECT_EQ(record->flags, kFlag | 0x40);
  EXPECT_EQ(record->minimum, 1);
  EXPECT_EQ(record->maximum, 100);
  EXPECT_EQ(record->bucket_count, 50u);
  EXPECT_EQ(record->samples.id, HashMetricName("Test.Slot"));
  EXPECT_EQ(record->logged_samples.id, HashMetricName("Test.Slot"));
  EXPECT_EQ(allocator->UsableSize(ref), 96u);  // 9 + 81 = 90 data bytes, rounded up
  // 50 buckets have 51 boundaries of 4 bytes each. BlockAt is given that size, so a shorter block
  // would give null.
  const int32_t* ranges =
      allocator->BlockAt<int32_t>(record->ranges_ref, kTypeIdRangesArray, 51 * 4);
  ASSERT_NE(ranges, nullptr);
  EXPECT_EQ(record->ranges_checksum, BucketRanges::Checksum(ranges, 51));

  h->Add(7);
  h->AddCount(7, 4);
  EXPECT_EQ(record->counts_ref, 0u);
  // The slot packs the count into the upper 16 bits and the bucket into the lower 16. Value 7 is
  // in bucket 7 here, and 1 + 4 samples give 5. The sum 5 * 7 = 35 is kept beside the slot, and no
  // counts block is needed yet.
  EXPECT_EQ(record->samples.single_sample, (5u << 16) | 7u);
  EXPECT_EQ(record->samples.sum, 35);
  EXPECT_EQ(record->samples.redundant_count, 5);
  EXPECT_EQ(CountBlocksOfType(allocator, kTypeIdCountsArray), 0);
  EXPECT_EQ(h->SnapshotSamples().GetCount(7), 5);

  h->Add(20);  // another bucket: the counts are attached and the slot moves in
  ASSERT_NE(record->counts_ref, 0u);
  // The disabled mark tells later writers to use the counts array. The five samples of the slot
  // must have moved there, or the total of 6 and the sum 35 + 20 = 55 below would not hold.
  EXPECT_EQ(record->samples.single_sample, kSingleSampleDisabled);
  EXPECT_EQ(CountBlocksOfType(allocator, kTypeIdCountsArray), 1);
  const int32_t* counts =
      allocator->BlockAt<int32_t>(record->counts_ref, kTypeIdCountsArray, 50 * 8);
  ASSERT_NE(counts, nullptr);
  EXPECT_EQ(counts[7], 5);
  BucketRanges r(std::vector<int32_t>(ranges, ranges + 51));
  EXPECT_EQ(counts[r.BucketIndex(20)], 1);
  HistogramSnapshot s = h->SnapshotSamples();
  EXPECT_EQ(s.total_count, 6);
  EXPECT_EQ(s.sum, 55);
  // A long name gets a longer record.
  (void)Histogram::FactoryGet(std::string(100, 'n'), 1, 100, 50, kFlag);
  SegmentAllocator::Ref long_ref = 0;
  ASSERT_NE(FindRecord(allocator, std::string(100, 'n'), &long_ref), nullptr);
  EXPECT_EQ(allocator->UsableSize(long_ref), 184u);  // 181 rounded up
  // Histograms with the same ranges share one ranges block.
  (void)Histogram::FactoryGet("Test.SameRanges", 1, 100, 50, kFlag);
  // This works because the registry returns one BucketRanges object for equal ranges and
  // RangesRefFor keeps one ref for each such object.
  EXPECT_EQ(FindRecord(allocator, "Test.SameRanges")->ranges_ref, record->ranges_ref);
}

// Sparse histograms have no buckets or ranges, so AllocateHistogram leaves those record fields at
// zero. Each distinct value gets a small sample record of its own, linked to the histogram by id
// instead of by position.
TEST_F(HistogramTest, PersistentSparseMakesOneRecordPerValue) {
  GlobalHistogramStore::CreateWithLocalMemory(64 * 1024, 0, "Test");
  SegmentAllocator* allocator = GlobalHistogramStore::Get()->allocator();
  HistogramBase* h = SparseHistogram::FactoryGet("Test.SparseP", 3);
  HistogramRecord* record = FindRecord(allocator, "Test.SparseP");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->histogram_type, SPARSE_HISTOGRAM);
  EXPECT_EQ(record->bucket_count, 0u);
  EXPECT_EQ(record->ranges_ref, 0u);
  EXPECT_EQ(record->logged_samples.id, record->samples.id + 1);
  h->Add(-1073741819);
  h->Add(-1073741819);
  h->Add(0);
  h->AddCount(259, 3);
  // Four calls but three distinct values: the second -1073741819 must find the record made by the
  // first.
  EXPECT_EQ(CountBlocksOfType(allocator, kTypeIdSampleRecord), 3);
  SegmentAllocator::Iterator it(allocator);
  while (SegmentAllocator::Ref ref = it.NextOfType(kTypeIdSampleRecord)) {
    EXPECT_EQ(allocator->UsableSize(ref), 16u);
    const SampleRecord* sample = allocator->BlockAt<SampleRecord>(ref, kTypeIdSampleRecord);
    // New samples go to the unlogged map, so they carry samples.id and not the logged id, which is
    // one higher.
    EXPECT_EQ(sample->id, record->samples.id);
  }
  HistogramSnapshot s = h->SnapshotSamples();
  EXPECT_EQ(s.GetCount(-1073741819), 2);
  EXPECT_EQ(s.GetCount(0), 1);
  EXPECT_EQ(s.GetCount(259), 3);
  EXPECT_EQ(s.total_count, 6);
  // Works out as -2147483638 + 777 = -2147482861.
  EXPECT_EQ(s.sum, 2 * -1073741819ll + 3 * 259);
  EXPECT_EQ(record->samples.redundant_count, 6);
}

// The first call fills the bucket exactly to the int maximum, which is still valid, so no report
// exists yet. Adding 2 more passes the limit and creates three reports: the reason, the increment
// and the low 32 bits of the name hash of the histogram concerned.
TEST_F(HistogramTest, OverflowIsReported) {
  HistogramBase* h = LinearHistogram::FactoryGet("Test.Overflow", 1, 10, 11, kFlag);
  h->AddCount(3, std::numeric_limits<int>::max());
  EXPECT_EQ(HistogramRegistry::FindHistogram("Metrix.NegativeSamples.Reason"), nullptr);
  h->AddCount(3, 2);
  HistogramBase* reason = HistogramRegistry::FindHistogram("Metrix.NegativeSamples.Reason");
  HistogramBase* increment = HistogramRegistry::FindHistogram("Metrix.NegativeSamples.Increment");
  HistogramBase* which = HistogramRegistry::FindHistogram("Metrix.NegativeSamples.Histogram");
  ASSERT_TRUE(reason && increment && which);
  EXPECT_TRUE(reason->HasConstructionArguments(1, 9, 10));
  EXPECT_TRUE(increment->HasConstructionArguments(1, 0x40000000, 100));
  EXPECT_EQ(which->GetHistogramType(), SPARSE_HISTOGRAM);
  EXPECT_EQ(reason->SnapshotSamples().GetCount(8), 1);
  EXPECT_EQ(increment->SnapshotSamples().GetCount(2), 1);
  EXPECT_EQ(which->SnapshotSamples().GetCount(static_cast<int32_t>(h->name_hash())), 1);
  // Taking samples away is not an overflow.
  h->AddCount(3, -5);
  EXPECT_EQ(reason->SnapshotSamples().total_count, 1);
}

// Both early histograms record one sample while there is still space, so their records are in the
// segment but the bucketed one has not yet needed a counts block. That is what lets the later
// steps test growth after the segment has filled up.
TEST_F(HistogramTest, FullSegmentFallsBackToOrdinaryMemory) {
  GlobalHistogramStore::CreateWithLocalMemory(4096, 0, "Small");
  SegmentAllocator* allocator = GlobalHistogramStore::Get()->allocator();
  HistogramBase* sparse = SparseHistogram::FactoryGet("Test.SparseFull", kFlag);
  sparse->Add(1);
  HistogramBase* early = Histogram::FactoryGet("Test.Early", 1, 100, 10, kFlag);
  early->Add(1);
  EXPECT_TRUE(sparse->IsPersistent());
  EXPECT_TRUE(early->IsPersistent());
  // Large blocks fill the segment quickly; the loop of 8-byte blocks then uses up the remainder,
  // where a small record could otherwise still fit.
  while (allocator->Allocate(200, 1) != 0) {
  }
  while (allocator->Allocate(8, 1) != 0) {
  }
  EXPECT_TRUE(allocator->IsFull());
  // AllocateHistogram returns null for a full segment, and the factory then builds the histogram
  // in ordinary memory. The caller notices only through IsPersistent.
  HistogramBase* late = Histogram::FactoryGet("Test.Late", 1, 100, 10, kFlag);
  EXPECT_FALSE(late->IsPersistent());
  late->Add(5);
  late->Add(50);
  EXPECT_EQ(late->SnapshotSamples().total_count, 2);
  // The persistent histogram needs counts now and gets them from ordinary memory.
  early->Add(50);
  early->Add(1);
  // One sample of 1 from before the segment was full, then 50 and 1 afterwards: the sample in the
  // slot must survive the move to counts in ordinary memory.
  HistogramSnapshot e = early->SnapshotSamples();
  EXPECT_EQ(e.total_count, 3);
  EXPECT_EQ(e.GetCount(1), 2);
  // Known sparse values still count in the segment; a new one is counted in
  // ordinary memory (this process sees it, the segment does not).
  sparse->Add(1);
  sparse->Add(2);
  // The snapshot has to join both places: two samples of 1 from the segment and one of 2 from
  // ordinary memory, which makes 3 samples with the sum 4.
  HistogramSnapshot s = sparse->SnapshotSamples();
  EXPECT_EQ(s.GetCount(1), 2);
  EXPECT_EQ(s.GetCount(2), 1);
  EXPECT_EQ(s.total_count, 3);
  EXPECT_EQ(s.redundant_count, 3);
  EXPECT_EQ(s.sum, 4);
}

TEST_F(HistogramTest, CorruptSegmentFallsBackToOrdinaryMemory) {
  GlobalHistogramStore::CreateWithLocalMemory(64 * 1024, 0, "Corrupt");
  SegmentAllocator* allocator = GlobalHistogramStore::Get()->allocator();
  HistogramBase* before = Histogram::FactoryGet("Test.Before", 1, 100, 10, kFlag);
  EXPECT_TRUE(before->IsPersistent());
  // Damage the segment's free pointer behind the allocator's back.
  auto* header = const_cast<SegmentHeader*>(static_cast<const SegmentHeader*>(allocator->data()));
  header->free_ptr += 4;
  // Creating a histogram needs the changed free pointer. The damage must turn into a fallback to
  // ordinary memory, not into a write at a wrong place.
  HistogramBase* after = Histogram::FactoryGet("Test.After", 1, 100, 10, kFlag);
  EXPECT_TRUE(allocator->IsCorrupt());
  EXPECT_FALSE(after->IsPersistent());
  after->Add(3);
  before->Add(3);
  // 3 and 30 lie in different buckets, so this second sample needs counts at a time when the
  // segment can no longer provide them.
  before->Add(30);
  EXPECT_EQ(after->SnapshotSamples().total_count, 1);
  EXPECT_EQ(before->SnapshotSamples().total_count, 2);
}

// Builds a second histogram object over a record that already has samples and counts, then damages
// one field at a time. Each change is undone before the next, so each refusal comes from a single
// check in GetHistogram or RangesFromRecord.
TEST_F(HistogramTest, MountsCountsOfAnExistingRecord) {
  GlobalHistogramStore::CreateWithLocalMemory(64 * 1024, 0, "Mount");
  SegmentAllocator* allocator = GlobalHistogramStore::Get()->allocator();
  HistogramBase* h = Histogram::FactoryGet("Test.Mount", 1, 100, 50, kFlag);
  h->Add(1);
  h->Add(2);
  h->Add(2);
  SegmentAllocator::Ref ref = 0;
  HistogramRecord* record = FindRecord(allocator, "Test.Mount", &ref);
  ASSERT_NE(record, nullptr);
  // Samples in two buckets have forced the counts block into being. Without it the view below
  // would have nothing to mount.
  ASSERT_EQ(record->samples.single_sample, kSingleSampleDisabled);

  // A second view of the same segment (as a later process would build it).
  HistogramSegment view(allocator);
  std::unique_ptr<HistogramBase> again = view.GetHistogram(ref);
  ASSERT_NE(again, nullptr);
  HistogramSnapshot s = again->SnapshotSamples();
  EXPECT_EQ(s.GetCount(2), 2);
  EXPECT_EQ(s.total_count, 3);
  // Mounting existing counts reports its result: 0 lands in the underflow bucket of this
  // three-bucket histogram. The report appears once, for the one view built so far.
  HistogramBase* result = HistogramRegistry::FindHistogram(
      "Metrix.PersistentHistograms.MountExistingCountsStorageResult");
  ASSERT_NE(result, nullptr);
  EXPECT_TRUE(result->HasConstructionArguments(1, 2, 3));
  EXPECT_EQ(result->SnapshotSamples().GetCount(0), 1);
  // Samples added through either object land in the same counts.
  again->Add(2);
  EXPECT_EQ(h->SnapshotSamples().GetCount(2), 3);

  // Damaged records are refused.
  record->ranges_checksum ^= 1;
  EXPECT_EQ(view.GetHistogram(ref), nullptr);
  record->ranges_checksum ^= 1;
  // The stored ranges still end at 100, so range(49) no longer equals the declared maximum.
  record->maximum = 99;
  EXPECT_EQ(view.GetHistogram(ref), nullptr);
  record->maximum = 100;
  // An id one above the hash is right for a sparse record, but this record's type is HISTOGRAM,
  // which needs both ids to be equal.
  record->logged_samples.id += 1;
  EXPECT_EQ(view.GetHistogram(ref), nullptr);
  record->logged_samples.id -= 1;
  record->name[0] = 'X';  // the name no longer matches its hash
  EXPECT_EQ(view.GetHistogram(ref), nullptr);
  record->name[0] = 'T';
  // Zero would mean that no counts exist yet and would be accepted, so a nonzero ref is needed to
  // reach the block check.
  record->counts_ref = 64;  // not a counts block
  EXPECT_EQ(view.GetHistogram(ref), nullptr);
}

TEST_F(HistogramTest, RacingCreatorsShareTheFirstPublishedRecord) {
  // Two views of one segment stand for two processes that create the same
  // histogram at the same time: both allocate a record before either publishes.
  std::vector<uint64_t> memory(64 * 1024 / 8, 0);
  SegmentAllocator first(memory.data(), memory.size() * 8, 0, 0, "Race",
                         SegmentAllocator::kReadWrite);
  SegmentAllocator second(memory.data(), memory.size() * 8, 0, 0, "Race",
                          SegmentAllocator::kReadWrite);
  HistogramSegment a(&first);
  HistogramSegment b(&second);
  const uint64_t hash = HashMetricName("Test.Race");
  const BucketRanges* ranges = HistogramRegistry::RegisterOrDeleteDuplicateRanges(
      std::make_unique<BucketRanges>(BucketRanges::Exponential(1, 100, 10)));
  SegmentAllocator::Ref ref_a = 0, ref_b = 0;
  auto h_a = a.AllocateHistogram(HISTOGRAM, "Test.Race", hash, 1, 100, ranges, kFlag, &ref_a);
  auto h_b = b.AllocateHistogram(HISTOGRAM, "Test.Race", hash, 1, 100, ranges, kFlag, &ref_b);
  ASSERT_TRUE(h_a && h_b);
  // Both allocators take space through the same segment header, so they must not hand out the same
  // block even though they are separate objects.
  ASSERT_NE(ref_a, ref_b);
  EXPECT_EQ(b.Publish(ref_b, hash), ref_b);  // b got into the list first
  EXPECT_EQ(a.Publish(ref_a, hash), ref_b);  // a finds b's record and gives up its own
  a.Abandon(ref_a);
  EXPECT_EQ(first.TypeOf(ref_a), 0u);
  // The loser drops its own histogram's record and builds a new object over the winner's, which is
  // how both sides come to record into the same storage.
  std::unique_ptr<HistogramBase> shared = a.GetHistogram(ref_b);
  ASSERT_NE(shared, nullptr);
  shared->Add(5);
  h_b->Add(50);
  // A reader sees one histogram with both samples.
  HistogramSegment reader(&first);
  // A third segment object is needed for reading: an iterator of `b` would skip ref_b as the
  // record it created last, while `reader` has created none.
  HistogramSegment::Iterator it(&reader);
  int found = 0;
  while (std::unique_ptr<HistogramBase> h = it.GetNext()) {
    ++found;
    EXPECT_EQ(h->histogram_name(), "Test.Race");
    EXPECT_EQ(h->SnapshotSamples().total_count, 2);
  }
  // The abandoned record has type 0, so the walk for histogram records passes over it.
  EXPECT_EQ(found, 1);
}

// Checks that no sample is lost or counted twice while eight threads race through the move from
// slot to counts, new sparse values and cached lookups. The expected total is 8 * 20000 = 160000
// for each histogram, and the sum is recomputed by a plain loop on one thread.
TEST_F(HistogramTest, ThreadsRecordExactly) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  // One histogram in ordinary memory (made before the store exists), two in the
  // store's segment.
  HistogramBase* heap = Histogram::FactoryGet("Test.ThreadsH", 1, 1000, 50, kFlag);
  GlobalHistogramStore::CreateWithLocalMemory(256 * 1024, 0, "Threads");
  HistogramBase* persistent = Histogram::FactoryGet("Test.ThreadsP", 1, 1000, 50, kFlag);
  HistogramBase* sparse = SparseHistogram::FactoryGet("Test.ThreadsS", kFlag);
  ASSERT_FALSE(heap->IsPersistent());
  ASSERT_TRUE(persistent->IsPersistent());
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([=] {
      for (int i = 0; i < kPerThread; ++i) {
        // Everyone starts on one bucket (the slot), then spreads out.
        int32_t value = i < 100 ? 5 : (i * 7 + t) % 1200;
        persistent->Add(value);
        heap->Add(value);
        // i % 37 gives the 37 values from 0 to 36, so the threads soon meet the same new values at
        // about the same time.
        sparse->Add(i % 37);
        // Cached lookups from many threads find the same object.
        if (i % 5000 == 0) {
          EXPECT_EQ(Histogram::FactoryGet("Test.ThreadsP", 1, 1000, 50, kFlag), persistent);
        }
      }
    });
  }
  // Exact totals can be expected only once all writers have finished; a snapshot taken earlier
  // could miss samples.
  for (std::thread& t : threads) t.join();
  HistogramSnapshot p = persistent->SnapshotSamples();
  EXPECT_EQ(p.total_count, kThreads * kPerThread);
  EXPECT_EQ(p.redundant_count, kThreads * kPerThread);
  int64_t sum = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kPerThread; ++i) sum += i < 100 ? 5 : (i * 7 + t) % 1200;
  EXPECT_EQ(p.sum, sum);
  HistogramSnapshot h = heap->SnapshotSamples();
  EXPECT_EQ(h.total_count, kThreads * kPerThread);
  EXPECT_EQ(h.sum, sum);
  // Both histograms got the same values and have the same ranges, so ordinary memory and the
  // segment must fill the same number of buckets.
  EXPECT_EQ(h.buckets.size(), p.buckets.size());
  HistogramSnapshot s = sparse->SnapshotSamples();
  EXPECT_EQ(s.total_count, kThreads * kPerThread);
  EXPECT_EQ(s.buckets.size(), 37u);
  // The heap histogram existed before the store: it is counted as early.
  HistogramBase* early =
      HistogramRegistry::FindHistogram("Metrix.PersistentAllocator.EarlyHistograms.Threads");
  ASSERT_NE(early, nullptr);
  EXPECT_EQ(early->SnapshotSamples().GetCount(1), 1);
  // One record per value, made outside the map's lock: threads that meet a new value at
  // the same moment may each make one (snapshots add them up, as for processes), but
  // never one per sample.
  const int records =
      CountBlocksOfType(GlobalHistogramStore::Get()->allocator(), kTypeIdSampleRecord);
  EXPECT_GE(records, 37);
  // In the worst case each of the 8 threads makes its own record for each value, 37 * 8 = 296, far
  // below one per sample.
  EXPECT_LE(records, 37 * kThreads);
}

TEST_F(HistogramTest, UsageHistogram) {
  GlobalHistogramStore::CreateWithLocalMemory(64 * 1024, 0, "Usage");
  GlobalHistogramStore::Get()->CreateTrackingHistograms("Usage");
  auto* used = static_cast<Histogram*>(
      HistogramRegistry::FindHistogram("Metrix.PersistentAllocator.Usage.UsedPct"));
  ASSERT_NE(used, nullptr);
  // The buckets from 1 to 101 are (101 - 1) / (21 - 2), or about 5.3, percentage points wide, so
  // the checks below compare a percentage with bucket limits and not with an exact value.
  EXPECT_TRUE(used->HasConstructionArguments(1, 101, 21));
  EXPECT_TRUE(used->IsPersistent());
  SegmentAllocator* allocator = GlobalHistogramStore::Get()->allocator();
  for (int i = 0; i < 50; ++i) (void)allocator->Allocate(600, 1);  // about 47%
  HistogramSnapshot s = used->SnapshotSamples();
  ASSERT_FALSE(s.buckets.empty());
  // Usage only grows here, so the highest bucket with a sample must be the one that contains the
  // current percentage.
  int32_t pct = static_cast<int32_t>(allocator->used() * 100 / allocator->size());
  EXPECT_GE(s.buckets.back().max, pct);
  EXPECT_LE(s.buckets.back().min, pct);
  // A read-only allocator makes no usage histogram.
  std::vector<uint64_t> memory(1024, 0);
  SegmentAllocator ro(memory.data(), memory.size() * 8, 0, 0, "", SegmentAllocator::kReadOnly);
  ro.AddUsageHistogram("ReadOnly");
  EXPECT_EQ(HistogramRegistry::FindHistogram("Metrix.PersistentAllocator.ReadOnly.UsedPct"),
            nullptr);
}

}  // namespace
}  // namespace base
