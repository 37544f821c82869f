// The packed stack-trace decoder on hand-made byte strings.
#include "components/samp_guard/common/packed_stack_trace.h"

#include <optional>
#include <string>
#include <vector>

#include "components/samp_guard/test/packed_stack_trace_encoder.h"
#include "gtest/gtest.h"

namespace samp_guard {
namespace {

using Frames = std::vector<uint64_t>;

std::vector<uint8_t> Repeat(const std::vector<uint8_t>& unit, size_t times) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < times; ++i) bytes.insert(bytes.end(), unit.begin(), unit.end());
  return bytes;
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The short rows can be traced by hand. 14 03 is 20 and 3, which zig-zag decodes to 10 and -2,
// giving frames 10 and 8. 80 01 is 1 << 7 = 128, which decodes to 64. The rows around 400 values
// fix where decoding ends: a cut varint there makes the whole trace fail if it would be value 400,
// but goes unnoticed if it comes after it.
TEST(PackedStackTraceTest, DecodeTable) {
  // 400 frames 1, 2, ..., 400: the first is 02, each later difference of +1 is 02.
  Frames counting(400);
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = i + 1;
  const std::vector<uint8_t> four_hundred = Repeat({0x02}, 400);

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    // Nullopt means the bytes must be refused, which differs from the empty trace that empty bytes
    // give.
    std::optional<Frames> expected;
  } const kCases[] = {
      {"empty", {}, Frames{}},
      {"addresses 1 3 5", {0x02, 0x04, 0x04}, Frames{1, 3, 5}},
      {"negative difference", {0x14, 0x03}, Frames{10, 8}},
      {"zig-zag of -1 first", {0x01}, Frames{0xFFFFFFFFFFFFFFFFull}},
      {"two-byte varint", {0x80, 0x01}, Frames{64}},
      {"64-bit address", test::EncodePackedStackTrace(Frames{0x7FF612345678ull, 0x140001000ull}),
       Frames{0x7FF612345678ull, 0x140001000ull}},
      {"highest address", test::EncodePackedStackTrace(Frames{0xFFFFFFFFFFFFFFFEull}),
       Frames{0xFFFFFFFFFFFFFFFEull}},
      // A ten-byte varint is the longest allowed; the bits above 64 are dropped.
      {"ten-byte varint", {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       Frames{0x7FFFFFFFFFFFFFFFull}},
      {"eleven-byte varint",
       {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, std::nullopt},
      {"varint past the end", {0x02, 0x84}, std::nullopt},
      {"only a continuation byte", {0x80}, std::nullopt},
      {"exactly 400 values", four_hundred, counting},
      // Decoding stops after 400 values: what follows is not looked at.
      {"more than 400 values", Concat(four_hundred, {0x02, 0x02}), counting},
      {"cut varint after 400 values", Concat(four_hundred, {0x84}), counting},
      {"cut varint at value 400", Concat(Repeat({0x02}, 399), {0x84}), std::nullopt},
  };
  for (const Case& test_case : kCases) {
    SCOPED_TRACE(test_case.name);
    const std::optional<Frames> frames = DecodePackedStackTrace(test_case.bytes);
    // The assertion ends the test on a mismatch, so the dereferences below are reached only when
    // both sides hold a value.
    ASSERT_EQ(frames.has_value(), test_case.expected.has_value());
    if (frames) {
      EXPECT_EQ(*frames, *test_case.expected);
    }
  }
}

// The frames go down as well as up, pass through 0 and end near the top of the address range, so
// the differences take both signs. The last step, from 0 to 0xFFFFFFFFFFFFF000, is -4096 in
// wrapping arithmetic.
TEST(PackedStackTraceTest, EncoderRoundTrips) {
  const Frames frames = {0x140001000, 0x7FF612340000, 0x140000800, 0, 0xFFFFFFFFFFFFF000ull};
  // A failed decode compares unequal to the frames, so it fails here without a separate check.
  EXPECT_EQ(DecodePackedStackTrace(test::EncodePackedStackTrace(frames)), frames);
}

}  // namespace
}  // namespace samp_guard
