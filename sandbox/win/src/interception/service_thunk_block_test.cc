#include "sandbox/win/src/interception/service_thunk_block.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <random>
#include <set>
#include <vector>

namespace sandbox {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(ServiceThunkBlockTest, Layout) {
  struct Case {
    size_t count;
    size_t size;
    size_t alignment;
    size_t commit;
  } cases[] = {
      {1, 160, 256, 4096},
      {7, 544, 1024, 4096},  // the basic set
      {9, 672, 1024, 4096},  // the basic set with the two mapping services
      {15, 1056, 2048, 4096},
      {62, 4064, 4096, 4096},
      {63, 4128, 4096, 8192},
      {kMaxThunkCount, 65504, 4096, 65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(ThunkBlockSize(c.count), c.size);
    EXPECT_EQ(ThunkBlockAlignment(c.count), c.alignment);
    EXPECT_EQ(ThunkCommitLength(c.count), c.commit);
    EXPECT_EQ(ThunkSlotOffset(c.count - 1), 32 + 64 * (c.count - 1));
  }
  EXPECT_EQ(kMaxThunkCount, 1022u);
}

TEST(ServiceThunkBlockTest, HeaderBytes) {
  const std::array<uint8_t, 32> expected = {
      0x20, 0x02, 0, 0, 0, 0, 0, 0,  // block size 544
      0xE0, 0x01, 0, 0, 0, 0, 0, 0,  // bytes used: header and 7 slots, 480
      0,    0,    0, 0, 0, 0, 0, 0,  //
      0x07, 0,    0, 0, 0, 0, 0, 0,  // 7 thunks
  };
  EXPECT_EQ(ThunkBlockHeaderBytes(7), expected);
}

// Hands out `values` in order; nullopt after the last one.
class Draws {
 public:
  explicit Draws(std::vector<std::optional<uint64_t>> values) : values_(std::move(values)) {}
  std::optional<uint64_t> operator()() {
    ++calls_;
    return next_ < values_.size() ? values_[next_++] : std::nullopt;
  }
  size_t calls() const { return calls_; }

 private:
  std::vector<std::optional<uint64_t>> values_;
  size_t next_ = 0;
  size_t calls_ = 0;
};

TEST(ServiceThunkBlockTest, OffsetFromDraws) {
  // 7 services: values modulo 64993, rounded down to 1024; values at or above the
  // largest multiple of 64993 are drawn again.
  constexpr uint64_t kRange = 64993;
  constexpr uint64_t kLimit = kMax - kMax % kRange;
  struct Case {
    const char* name;
    std::vector<std::optional<uint64_t>> draws;
    std::optional<size_t> offset;
    size_t calls;
  } cases[] = {
      {"zero", {0}, 0, 1},
      {"just below an aligned step", {1023}, 0, 1},
      {"an aligned step", {1024}, 1024, 1},
      {"the largest value in range", {kRange - 1}, 63 * 1024, 1},
      {"wraps modulo the range", {kRange + 5000}, 4096, 1},
      {"largest accepted value", {kLimit - 1}, ((kLimit - 1) % kRange) & ~uint64_t{1023}, 1},
      {"at the limit: drawn again", {kLimit, 2048}, 2048, 2},
      {"above the limit: drawn again", {kMax, kMax - 1, 3072}, 3072, 3},
      {"generator fails", {std::nullopt}, std::nullopt, 1},
      {"generator fails after a rejection", {kMax}, std::nullopt, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Draws draws(c.draws);
    EXPECT_EQ(ChooseThunkBlockOffset(7, [&draws] { return draws(); }), c.offset);
    EXPECT_EQ(draws.calls(), c.calls);
  }
}

TEST(ServiceThunkBlockTest, OffsetsOverManyDrawsStayInsideAndAligned) {
  std::mt19937_64 generator(20261221);
  for (size_t count : {size_t{1}, size_t{7}, size_t{9}, size_t{63}, size_t{500}, kMaxThunkCount}) {
    SCOPED_TRACE(count);
    const size_t alignment = ThunkBlockAlignment(count);
    std::set<size_t> seen;
    for (int i = 0; i < 20000; ++i) {
      const std::optional<size_t> offset =
          ChooseThunkBlockOffset(count, [&generator] { return generator(); });
      ASSERT_TRUE(offset);
      ASSERT_EQ(*offset % alignment, 0u);
      ASSERT_LE(*offset + ThunkBlockSize(count), kThunkReservationSize);
      // The committed pages, from the block's page, stay inside the reservation too.
      ASSERT_LE((*offset & ~size_t{4095}) + ThunkCommitLength(count), kThunkReservationSize);
      seen.insert(*offset);
    }
    // Every aligned offset below the range comes up.
    const size_t range = 65441 - 64 * count;
    EXPECT_EQ(seen.size(), (range - 1) / alignment + 1);
  }
}

}  // namespace
}  // namespace sandbox
