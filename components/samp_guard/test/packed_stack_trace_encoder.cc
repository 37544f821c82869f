// The packed stack-trace encoder for tests.
#include "components/samp_guard/test/packed_stack_trace_encoder.h"

namespace samp_guard::test {

// Packs a trace by turning each address into its signed difference from the one before and writing
// that as a little-endian base-128 varint. Zero still yields one byte, 00.
std::vector<uint8_t> EncodeVarint(uint64_t value) {
  std::vector<uint8_t> bytes;
  do {
    uint8_t byte = value & 0x7F;
    value >>= 7;
    if (value) byte |= 0x80;
    bytes.push_back(byte);
  } while (value);
  return bytes;
}

std::vector<uint8_t> EncodePackedStackTrace(std::span<const uint64_t> frames) {
  std::vector<uint8_t> bytes;
  uint64_t previous = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const int64_t delta = static_cast<int64_t>(i == 0 ? frames[i] : frames[i] - previous);
    // The sign moves to bit 0, so small steps down stay short too: frames 5 then 3 give delta -2,
    // which becomes 3.
    const uint64_t zigzag = (static_cast<uint64_t>(delta) << 1) ^ static_cast<uint64_t>(delta >> 63);
    const std::vector<uint8_t> varint = EncodeVarint(zigzag);
    bytes.insert(bytes.end(), varint.begin(), varint.end());
    previous = frames[i];
  }
  return bytes;
}

}  // namespace samp_guard::test
