// BucketRanges: the boundaries of a bucketed histogram's buckets, and their checksum.
//
// A histogram with N buckets has N + 1 boundaries: entry 0 is 0, the last entry is
// 2147483647, and bucket i holds the values from entry i up to (not including) entry
// i + 1. Values below entry 1 land in bucket 0 and values of entry N - 1 and above in
// bucket N - 1. Identical ranges are shared by all histograms that use them (the
// HistogramRegistry keeps one object per distinct array).
#ifndef BASE_METRICS_BUCKET_RANGES_H_
#define BASE_METRICS_BUCKET_RANGES_H_

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <bit>
#include <vector>

namespace base {

class BucketRanges {
 public:
  using Sample = int32_t;
  static constexpr Sample kSampleMax = 0x7FFFFFFF;

  // `ranges` must hold at least 2 entries; the checksum is computed here.
  explicit BucketRanges(std::vector<Sample> ranges);
  BucketRanges(const BucketRanges&) = delete;
  BucketRanges& operator=(const BucketRanges&) = delete;

  // Exponential boundaries: entry 1 = minimum, then each next boundary is the
  // rounded geometric step towards `maximum` over the buckets still left, but at
  // least one more than the previous one. Arguments must already be normalised.
  static std::vector<Sample> Exponential(Sample minimum, Sample maximum, uint32_t bucket_count);
  // Linear boundaries: evenly spaced from minimum (entry 1) to maximum (entry N - 1).
  static std::vector<Sample> Linear(Sample minimum, Sample maximum, uint32_t bucket_count);

  // NOT crc32(NOT number of entries, entries as little-endian bytes), with zlib's
  // CRC-32 (IEEE 802.3): the raw CRC register seeded with the entry count.
  static uint32_t Checksum(const Sample* ranges, size_t count);

  size_t size() const { return ranges_.size(); }           // bucket count + 1
  uint32_t bucket_count() const { return static_cast<uint32_t>(ranges_.size() - 1); }
  Sample range(size_t i) const { return ranges_[i]; }
  const std::vector<Sample>& ranges() const { return ranges_; }
  uint32_t checksum() const { return checksum_; }

  // True when entry 0 is non-negative and the entries strictly increase.
  bool IsValid() const;
  // The bucket that `value` falls into: the largest i with range(i) <= value,
  // clamped to [0, bucket_count - 1].
  uint32_t BucketIndex(Sample value) const { return index_.BucketOf(value); }
  bool Equals(const BucketRanges& other) const { return ranges_ == other.ranges_; }

 private:
  static constexpr uint32_t kScanWidth = 4;
  // 0..3 are the values themselves; from 4 on, four classes per bit width.
  static constexpr size_t kValueClasses = 4 + 4 * 29;

  struct ValueClass {
    uint32_t first;  // the bucket of the class's smallest value
    uint32_t span;   // the bucket of its largest value, minus `first`
  };

  static size_t ClassOf(uint32_t value) {
    if (value < 4) return value;
    const int width = std::bit_width(value);  // 3 .. 31
    return 4 * static_cast<size_t>(width - 2) + ((value >> (width - 3)) & 3);
  }

 public:
  // What a bucket lookup reads, small enough to be copied into every histogram's
  // samples, so that a sample reaches the tables in one step instead of through
  // this object (every dependent load ahead of the atomic adds costs its latency).
  // Valid as long as its BucketRanges lives.
  //
  // The lookup must cost a few instructions and no mispredicted branches even when
  // values vary. A value's class (its bit width and the two bits below its top bit:
  // four classes per power of two) names the bucket of the class's smallest value
  // and how many boundaries lie inside the class; when that is at most kScanWidth
  // (always for exponential ranges but the smallest classes of very dense ones) the
  // answer is that bucket plus a branch-free count of the next kScanWidth boundaries
  // at or below the value. Denser classes fall back to a binary search.
  class Index {
   public:
    uint32_t BucketOf(Sample value) const {
      if (identity_) {
        if (value < 1) return 0;
        return static_cast<uint32_t>(value) < last_bucket_ ? static_cast<uint32_t>(value)
                                                           : last_bucket_;
      }
      if (!classes_) return owner_->SearchBucket(value, 0, last_bucket_);
      if (value < 0) return 0;  // valid ranges have range(1) >= 1
      const ValueClass c = classes_[ClassOf(static_cast<uint32_t>(value))];
      if (c.span > kScanWidth) [[unlikely]]
        return owner_->SearchBucket(value, c.first, c.first + c.span);
      const Sample* next = scan_ + c.first + 1;
      uint32_t above = 0;
      for (uint32_t k = 0; k < kScanWidth; ++k) above += next[k] <= value ? 1u : 0u;
      // Only a value of kSampleMax counts the boundaries past the class (the last
      // entry and the padding); the class's span bounds it.
      return c.first + std::min(above, c.span);
    }

   private:
    friend class BucketRanges;
    const BucketRanges* owner_ = nullptr;
    const ValueClass* classes_ = nullptr;  // null: identity, or search every time
    const Sample* scan_ = nullptr;
    uint32_t last_bucket_ = 0;  // bucket_count - 1
    bool identity_ = false;
  };
  const Index& index() const { return index_; }

 private:
  // The largest i in [low, high] (bucket indices, high <= bucket_count - 1) with
  // ranges_[i] <= value, or `low` when there is none above it.
  uint32_t SearchBucket(Sample value, uint32_t low, uint32_t high) const {
    auto it = std::upper_bound(ranges_.begin() + low + 1, ranges_.begin() + high + 1, value);
    return static_cast<uint32_t>(it - ranges_.begin()) - 1;
  }

  const std::vector<Sample> ranges_;
  const uint32_t checksum_;
  // Built for valid ranges (IsValid) only, and not for the linear 1..N-1 case where
  // the index is the value itself.
  std::vector<ValueClass> classes_;
  // ranges_ followed by kScanWidth entries of kSampleMax, so that a scan from any
  // bucket reads inside the array.
  std::vector<Sample> scan_;
  Index index_;
};

}  // namespace base

#endif  // BASE_METRICS_BUCKET_RANGES_H_
