// BoundedRange checks.
#include "faultbay/snapshot/bounded_range.h"

#include <stdio.h>

namespace faultbay {

bool BoundedRange::IsValid() const {
  const uint64_t limit = is_64_bit_ ? UINT64_MAX : UINT32_MAX;
  // Subtracting avoids overflow in base + size, and the first test keeps the subtraction from
  // wrapping. In 32 bits, base 0xFFFFF000 allows size up to 0xFFF.
  return base_ <= limit && size_ <= limit - base_;
}

bool BoundedRange::ContainsRange(const BoundedRange& other) const {
  // Validity comes first because End() can wrap; the two widths are not compared.
  return IsValid() && other.IsValid() && other.base_ >= base_ && other.End() <= End();
}

std::string BoundedRange::AsString() const {
  char text[64];
  // Needs at most 44 characters plus the NUL.
  snprintf(text, sizeof(text), "0x%llx + 0x%llx (%s)", static_cast<unsigned long long>(base_),
           static_cast<unsigned long long>(size_), is_64_bit_ ? "64" : "32");
  return text;
}

}  // namespace faultbay
