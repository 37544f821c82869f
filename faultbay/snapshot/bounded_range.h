// BoundedRange: a {base, size} range of a process's address space in that process's
// bitness, which knows whether it is valid (does not wrap around the address width)
// and whether it contains another range. The module readers check every read
// against one, so that nothing a damaged image says can move a read outside it.
//
//   BoundedRange module(base, size, /*is_64_bit=*/true);
//   if (!module.IsValid() || !module.ContainsRange(BoundedRange(address, n, true))) ...
#ifndef FAULTBAY_SNAPSHOT_BOUNDED_RANGE_H_
#define FAULTBAY_SNAPSHOT_BOUNDED_RANGE_H_

#include <stdint.h>

#include <string>

namespace faultbay {

class BoundedRange {
 public:
  BoundedRange() = default;
  BoundedRange(uint64_t base, uint64_t size, bool is_64_bit)
      : base_(base), size_(size), is_64_bit_(is_64_bit) {}

  uint64_t Base() const { return base_; }
  uint64_t Size() const { return size_; }
  bool Is64Bit() const { return is_64_bit_; }
  // One past the last byte; meaningful only for a valid range.
  uint64_t End() const { return base_ + size_; }

  // Base and size fit the width, and base + size does not overflow it.
  bool IsValid() const;
  // Both ranges are valid and `other` lies within this one. An empty range at this
  // range's end counts as contained.
  bool ContainsRange(const BoundedRange& other) const;
  // "0x%llx + 0x%llx (64)" or "(32)".
  std::string AsString() const;

 private:
  uint64_t base_ = 0;
  uint64_t size_ = 0;
  bool is_64_bit_ = true;
};

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_BOUNDED_RANGE_H_
