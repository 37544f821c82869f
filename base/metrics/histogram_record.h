// The blocks that the histogram layer keeps in a segment: the record of one
// histogram, its bucket ranges, its counts and the value records of sparse
// histograms. These structs are the bytes of the metrics file; every field sits at
// its natural alignment (a block's data starts at a multiple of 8), so the compiler
// adds no padding, which the static_asserts hold. Atomic fields are accessed through
// std::atomic_ref.
#ifndef BASE_METRICS_HISTOGRAM_RECORD_H_
#define BASE_METRICS_HISTOGRAM_RECORD_H_

#include <stddef.h>
#include <stdint.h>

namespace base {

// Block type ids.
inline constexpr uint32_t kTypeIdHistogramRecord = 0xF1645913;
inline constexpr uint32_t kTypeIdRangesArray = 0xBCEA225B;
inline constexpr uint32_t kTypeIdCountsArray = 0x53215531;
inline constexpr uint32_t kTypeIdSampleRecord = 0x8FE6A6A0;

// Samples of one histogram beside its buckets.
struct SampleMetadata {
  uint64_t id;              // the name hash (+ 1 for the logged samples of a sparse one)
  int64_t sum;              // atomic: sum of value * count
  int32_t redundant_count;  // atomic: sum of count
  uint32_t single_sample;   // atomic: bucket in bits 0-15, count in bits 16-31;
                            // 0 empty, kSingleSampleDisabled once counts exist
};
static_assert(sizeof(SampleMetadata) == 24);
static_assert(offsetof(SampleMetadata, id) == 0);
static_assert(offsetof(SampleMetadata, sum) == 8);
static_assert(offsetof(SampleMetadata, redundant_count) == 16);
static_assert(offsetof(SampleMetadata, single_sample) == 20);
inline constexpr uint32_t kSingleSampleDisabled = 0xFFFFFFFF;

struct HistogramRecord {
  uint32_t histogram_type;  // HistogramType
  int32_t flags;            // always with HistogramBase::kIsPersistent
  int32_t minimum;          // 0 for sparse
  int32_t maximum;          // 0 for sparse
  uint32_t bucket_count;    // 0 for sparse
  uint32_t ranges_ref;      // kTypeIdRangesArray block, 0 for sparse
  uint32_t ranges_checksum; // 0 for sparse
  uint32_t counts_ref;      // atomic; kTypeIdCountsArray block, 0 until needed
  SampleMetadata samples;
  SampleMetadata logged_samples;
  char name[8];             // null-terminated; runs to the end of the block
};
inline constexpr size_t kHistogramRecordFixedSize = 80;  // bytes before the name
inline constexpr size_t kHistogramRecordMinSize = 88;
static_assert(sizeof(HistogramRecord) == kHistogramRecordMinSize);
static_assert(offsetof(HistogramRecord, histogram_type) == 0);
static_assert(offsetof(HistogramRecord, flags) == 4);
static_assert(offsetof(HistogramRecord, minimum) == 8);
static_assert(offsetof(HistogramRecord, maximum) == 12);
static_assert(offsetof(HistogramRecord, bucket_count) == 16);
static_assert(offsetof(HistogramRecord, ranges_ref) == 20);
static_assert(offsetof(HistogramRecord, ranges_checksum) == 24);
static_assert(offsetof(HistogramRecord, counts_ref) == 28);
static_assert(offsetof(HistogramRecord, samples) == 32);
static_assert(offsetof(HistogramRecord, logged_samples) == 56);
static_assert(offsetof(HistogramRecord, name) == kHistogramRecordFixedSize);

// One value of a sparse histogram.
struct SampleRecord {
  uint64_t id;    // the SampleMetadata id it belongs to
  int32_t value;
  int32_t count;  // atomic
};
static_assert(sizeof(SampleRecord) == 16);
static_assert(offsetof(SampleRecord, id) == 0);
static_assert(offsetof(SampleRecord, value) == 8);
static_assert(offsetof(SampleRecord, count) == 12);

}  // namespace base

#endif  // BASE_METRICS_HISTOGRAM_RECORD_H_
