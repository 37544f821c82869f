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
  // Inline: it is on the path of every sample.
  uint32_t BucketIndex(Sample value) const {
    const uint32_t buckets = static_cast<uint32_t>(ranges_.size() - 1);
    if (identity_) {
      if (value < 1) return 0;
      return static_cast<uint32_t>(value) < buckets - 1 ? static_cast<uint32_t>(value)
                                                        : buckets - 1;
    }
    // The largest i with ranges_[i] <= value among entries 1 .. buckets - 1; entry
    // `buckets` (the maximum) is never a bucket of its own. A branching search:
    // recorded values repeat, so its branches are predicted, where a branch-free one
    // waits for every load in turn.
    auto it = std::upper_bound(ranges_.begin() + 1, ranges_.end() - 1, value);
    return static_cast<uint32_t>(it - ranges_.begin()) - 1;
  }
  bool Equals(const BucketRanges& other) const { return ranges_ == other.ranges_; }

 private:
  const std::vector<Sample> ranges_;
  const uint32_t checksum_;
  // The linear 1..N-1 case where the index is the value itself.
  const bool identity_;
};

}  // namespace base

#endif  // BASE_METRICS_BUCKET_RANGES_H_
