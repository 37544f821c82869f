#include "faultbay/util/stalled_client_table.h"

#include <gtest/gtest.h>

#include <string>

namespace faultbay {
namespace {

using Key = StalledClientTable::Key;
constexpr uint64_t kPenalty = StalledClientTable::kPenaltyMs;

// Whether a process is penalized at a given time after one stall at t=1000, and which
// processes count as the one that stalled.
TEST(StalledClientTableTest, OneStallPenalizesThatProcessForThePenaltyTime) {
  const Key stalled{42, 0x01D0'0000'1234'5678};
  struct Case {
    const char* name;
    Key key;
    uint64_t at_ms;
    bool penalized;
  } cases[] = {
      {"right after the stall", stalled, 1000, true},
      {"just before the end", stalled, 1000 + kPenalty - 1, true},
      {"at the end", stalled, 1000 + kPenalty, false},
      {"long after", stalled, 1000 + 10 * kPenalty, false},
      {"a new process with the same id", {42, 0x01D0'0000'1234'9999}, 1001, false},
      {"the same id, creation time unknown", {42, 0}, 1001, false},
      {"another id, same creation time", {43, stalled.creation_time}, 1001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StalledClientTable table;
    EXPECT_TRUE(table.RecordStall(stalled, 1000));
    EXPECT_EQ(table.IsPenalized(c.key, c.at_ms), c.penalized);
  }
}

// Each further stall extends the penalty from that stall on, and only the first one
// of a penalty says so (the caller logs it once).
TEST(StalledClientTableTest, FurtherStallsExtendThePenalty) {
  StalledClientTable table;
  const Key key{7, 99};
  EXPECT_TRUE(table.RecordStall(key, 0));
  EXPECT_FALSE(table.RecordStall(key, kPenalty - 10));
  EXPECT_TRUE(table.IsPenalized(key, kPenalty + 10));
  EXPECT_TRUE(table.IsPenalized(key, 2 * kPenalty - 11));
  EXPECT_FALSE(table.IsPenalized(key, 2 * kPenalty - 10));
  // A stall after the penalty has ended starts a new one.
  EXPECT_TRUE(table.RecordStall(key, 3 * kPenalty));
  EXPECT_TRUE(table.IsPenalized(key, 3 * kPenalty + 1));
  // A clock value from before the last stall neither ends nor shortens it.
  EXPECT_FALSE(table.RecordStall(key, 2 * kPenalty));
  EXPECT_TRUE(table.IsPenalized(key, 4 * kPenalty - 1));
}

// The table never holds more than kCapacity processes: a new one replaces the one
// whose last stall is oldest, and the ones stalling lately stay.
TEST(StalledClientTableTest, FullTableForgetsTheOldestStall) {
  StalledClientTable table;
  constexpr size_t kCapacity = StalledClientTable::kCapacity;
  for (uint32_t i = 0; i < kCapacity; ++i) {
    EXPECT_TRUE(table.RecordStall(Key{i, 1}, 100 + i));
  }
  // Process 0 stalls again: now process 1 has the oldest stall.
  EXPECT_FALSE(table.RecordStall(Key{0, 1}, 100 + kCapacity));
  EXPECT_EQ(table.SizeForTesting(), kCapacity);
  for (uint32_t i = 0; i < 3 * kCapacity; ++i) {
    EXPECT_TRUE(table.RecordStall(Key{1000 + i, 1}, 200 + kCapacity + i));
    EXPECT_LE(table.SizeForTesting(), kCapacity);
  }
  const uint64_t now = 200 + 4 * kCapacity;
  EXPECT_FALSE(table.IsPenalized(Key{0, 1}, now));
  EXPECT_FALSE(table.IsPenalized(Key{1, 1}, now));
  for (uint32_t i = 2 * kCapacity; i < 3 * kCapacity; ++i) {
    SCOPED_TRACE("process " + std::to_string(1000 + i));
    EXPECT_TRUE(table.IsPenalized(Key{1000 + i, 1}, now));
  }
  EXPECT_FALSE(table.IsPenalized(Key{1000 + 2 * kCapacity - 1, 1}, now));
  // Expired entries go first: nothing is left once every penalty is over.
  EXPECT_FALSE(table.IsPenalized(Key{5, 5}, now + kPenalty + 1000));
  EXPECT_EQ(table.SizeForTesting(), 0u);
}

}  // namespace
}  // namespace faultbay
