// Bucket boundaries and their checksum.
#include "base/metrics/bucket_ranges.h"

#include <math.h>


#include "base/logging.h"
#include "zlib.h"

namespace base {

namespace {

// Needs a non-empty vector, since size() - 1 would wrap; the constructor checks for two entries
// first. The last entry is not compared.
bool IsIdentity(const std::vector<BucketRanges::Sample>& ranges) {
  // Boundaries 0, 1, 2, ..., N - 1, max: the bucket index is the value itself.
  size_t buckets = ranges.size() - 1;
  if (buckets < 2 || ranges[buckets - 1] != static_cast<BucketRanges::Sample>(buckets - 1))
    return false;
  for (size_t i = 0; i + 1 < ranges.size(); ++i) {
    if (ranges[i] != static_cast<BucketRanges::Sample>(i)) return false;
  }
  return true;
}

}  // namespace

// The checksum reads ranges_, which is ready because it is declared, and so initialised, before
// checksum_.
BucketRanges::BucketRanges(std::vector<Sample> ranges)
    : ranges_(std::move(ranges)), checksum_(Checksum(ranges_.data(), ranges_.size())) {
  CHECK_GE(ranges_.size(), 2u);
  index_.owner_ = this;
  index_.last_bucket_ = bucket_count() - 1;
  index_.identity_ = IsIdentity(ranges_);
  // Leaves classes_ null in the index, so identity ranges use the value itself and invalid ones
  // are searched each time.
  if (index_.identity_ || !IsValid()) return;
  // Each class covers the values [low, high]; its buckets come from the plain search.
  classes_.resize(kValueClasses);
  for (uint32_t low = 0;;) {
    const size_t c = ClassOf(low);
    uint32_t high = low;
    if (low >= 4) {
      const int width = std::bit_width(low);
      // A class from 4 upwards spans 2^(width - 3) values: low = 8 has width 4 and covers 8 to 9,
      // then the next class starts at 10. The last one starts at 0x70000000 and ends exactly at
      // kSampleMax, where the loop stops.
      high = low + (uint32_t{1} << (width - 3)) - 1;
    }
    const uint32_t first = SearchBucket(static_cast<Sample>(low), 0, index_.last_bucket_);
    const uint32_t last = SearchBucket(static_cast<Sample>(high), 0, index_.last_bucket_);
    classes_[c] = ValueClass{first, last - first};
    if (high >= static_cast<uint32_t>(kSampleMax)) break;
    low = high + 1;
  }
  scan_ = ranges_;
  scan_.resize(ranges_.size() + kScanWidth, kSampleMax);
  // Taken after the last resize, which may move the storage.
  index_.classes_ = classes_.data();
  index_.scan_ = scan_.data();
}

std::vector<BucketRanges::Sample> BucketRanges::Exponential(Sample minimum, Sample maximum,
                                                            uint32_t bucket_count) {
  std::vector<Sample> ranges(bucket_count + 1, 0);
  ranges[bucket_count] = kSampleMax;
  if (bucket_count < 2) return ranges;
  Sample current = minimum;
  ranges[1] = current;
  double log_max = log(static_cast<double>(maximum));
  for (uint32_t i = 2; i < bucket_count; ++i) {
    double log_current = log(static_cast<double>(current));
    // Each step restarts from the rounded boundary, spreading rounding errors over the buckets
    // left. Minimum 1, maximum 64 and 8 buckets give 0, 1, 2, 4, 8, 16, 32, 64, kSampleMax.
    double log_next = log_current + (log_max - log_current) / (bucket_count - i);
    double next = floor(exp(log_next) + 0.5);
    // Limited before the cast, as converting an out-of-range double to an integer is undefined.
    Sample candidate = next > static_cast<double>(kSampleMax - 1)
                           ? kSampleMax - 1
                           : static_cast<Sample>(next);
    // Rounding may repeat a small boundary; then the next integer is taken, so entries keep
    // increasing.
    current = candidate > current ? candidate : current + 1;
    ranges[i] = current;
  }
  return ranges;
}

std::vector<BucketRanges::Sample> BucketRanges::Linear(Sample minimum, Sample maximum,
                                                       uint32_t bucket_count) {
  std::vector<Sample> ranges(bucket_count + 1, 0);
  ranges[bucket_count] = kSampleMax;
  // With two buckets the divisor below would be zero.
  if (bucket_count < 3) {
    if (bucket_count == 2) ranges[1] = minimum;
    return ranges;
  }
  for (uint32_t i = 1; i < bucket_count; ++i) {
    // Weights the two ends by position: minimum 10, maximum 40 and 5 buckets give 10, 20, 30, 40.
    // The casts to double keep the products from overflowing.
    double value = (static_cast<double>(i - 1) * maximum +
                    static_cast<double>(bucket_count - 1 - i) * minimum) /
                   (bucket_count - 2);
    ranges[i] = static_cast<Sample>(floor(value + 0.5));
  }
  return ranges;
}

uint32_t BucketRanges::Checksum(const Sample* ranges, size_t count) {
  // zlib inverts the register on entry and on exit; seeding with NOT count and
  // inverting the result leaves the raw register that started at `count`.
  uLong crc = ~static_cast<uint32_t>(count) & 0xFFFFFFFFu;
  const Bytef* bytes = reinterpret_cast<const Bytef*>(ranges);
  size_t left = count * sizeof(Sample);  // little-endian in memory already
  while (left > 0) {
    // zlib takes a 32-bit length, so longer input is fed in pieces with the CRC carried over.
    uInt piece = left > 0x40000000 ? 0x40000000 : static_cast<uInt>(left);
    crc = crc32(crc, bytes, piece);
    bytes += piece;
    left -= piece;
  }
  return ~static_cast<uint32_t>(crc);
}

// The size test comes first so that entry 0 exists. Equal neighbours fail, as in 0, 5, 5; the last
// entry need not be kSampleMax.
bool BucketRanges::IsValid() const {
  if (ranges_.size() < 2 || ranges_[0] < 0) return false;
  for (size_t i = 1; i < ranges_.size(); ++i) {
    if (ranges_[i] <= ranges_[i - 1]) return false;
  }
  return true;
}

}  // namespace base
