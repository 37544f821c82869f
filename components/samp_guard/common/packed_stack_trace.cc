// Decoding of the allocator's packed stack traces.
#include "components/samp_guard/common/packed_stack_trace.h"

namespace samp_guard {

std::optional<std::vector<uint64_t>> DecodePackedStackTrace(std::span<const uint8_t> packed) {
  std::vector<uint64_t> frames;
  size_t position = 0;
  uint64_t previous = 0;
  while (position < packed.size() && frames.size() < kMaxPackedTraceFrames) {
    uint64_t value = 0;
    for (size_t i = 0;; ++i) {
      if (i == kMaxVarintBytes || position == packed.size()) return std::nullopt;
      const uint8_t byte = packed[position++];
      // In the tenth byte the shift is 63, so only its lowest bit survives.
      value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
      if (!(byte & 0x80)) break;
    }
    // Undoes the zig-zag: even values are n / 2, odd ones negative, so 3 becomes 1 ^ ~0 = -2.
    // Negative differences rely on the unsigned addition below wrapping around.
    const uint64_t delta = (value >> 1) ^ (0 - (value & 1));
    previous = frames.empty() ? delta : previous + delta;
    frames.push_back(previous);
  }
  return frames;
}

}  // namespace samp_guard
