#include "base/time/time_win.h"

#include <gtest/gtest.h>

#include "base/win/windows_include.h"

namespace {

using base::time_internal::RolloverClockStep;

TEST(TimeWinTest, NowNeverGoesBack) {
  int64_t last = base::NowMicros();
  for (int i = 0; i < 100000; ++i) {
    int64_t now = base::NowMicros();
    ASSERT_GE(now, last);
    last = now;
  }
  EXPECT_NE(base::time_internal::SelectedClockForTesting(),
            base::time_internal::ClockKind::kUnset);
}

TEST(TimeWinTest, TicksToMicrosWithoutOverflow) {
  EXPECT_EQ(base::time_internal::TicksToMicros(10'000'000, 10'000'000), 1'000'000);
  // Above INT64_MAX / 1e6 ticks the product would overflow.
  const int64_t big = 9223372036854 * 4;
  EXPECT_EQ(base::time_internal::TicksToMicros(big, 10'000'000),
            (big / 10'000'000) * 1'000'000 + (big % 10'000'000) * 1'000'000 / 10'000'000);
  EXPECT_GT(base::time_internal::TicksToMicros(INT64_MAX, 10'000'000), 0);
}

TEST(TimeWinTest, RolloverClockCountsWraps) {
  // Last seen top byte 0xFF; a reading with top byte 0x00 adds one wrap.
  uint32_t state = 0xFF;
  auto step = RolloverClockStep(state, 0x00000010);
  EXPECT_EQ(step.new_state, (1u << 16) | 0x00);
  EXPECT_EQ(step.micros, ((int64_t{1} << 32) + 0x10) * 1000);
  // Same top byte: no change of state.
  auto same = RolloverClockStep(step.new_state, 0x00000020);
  EXPECT_EQ(same.new_state, step.new_state);
  EXPECT_EQ(same.micros, ((int64_t{1} << 32) + 0x20) * 1000);
  // Bits 8..15 are kept.
  auto kept = RolloverClockStep(0xAB00 | 0x01, 0x02000000);
  EXPECT_EQ(kept.new_state, 0xAB00u | 0x02u);
}

TEST(TimeWinTest, ThreadNowIsZeroBeforeCalibration) {
  // The first call starts the calibration; within 50 ms no rate exists yet.
  EXPECT_EQ(base::ThreadNowMicros(), 0);
  volatile double x = 0;
  auto work = [&x] {
    for (int i = 0; i < 1000000; ++i) x = x + i;
  };
  ULONG64 cycles = 0;
  if (QueryThreadCycleTime(GetCurrentThread(), &cycles)) {
    // Once the calibration is done the clock runs: poll for that, working meanwhile.
    const int64_t end = base::NowMicros() + 10000000;
    while (base::ThreadNowMicros() == 0 && base::NowMicros() < end) {
      work();
      Sleep(5);
    }
    EXPECT_GT(base::ThreadNowMicros(), 0);
  } else {
    // Past the calibration time, with work done, there is still no rate.
    const int64_t calibrated_by = base::NowMicros() + 80000;
    while (base::NowMicros() < calibrated_by) {
      work();
      Sleep(5);
    }
    // Wine 8 does not implement QueryThreadCycleTime (it fails and reports no
    // cycles), so the thread clock stays at 0 there.
    RecordProperty("wine_deviation", "QueryThreadCycleTime fails");
    EXPECT_EQ(base::ThreadNowMicros(), 0);
  }
}

TEST(TimeWinTest, HighResolutionTimerBalance) {
  EXPECT_TRUE(base::SetHighResolutionTimer(true));
  EXPECT_TRUE(base::SetHighResolutionTimer(true));
  EXPECT_TRUE(base::SetHighResolutionTimer(false));
  EXPECT_EQ(base::time_internal::ActiveTimerPeriodForTesting(), 8);
  EXPECT_TRUE(base::SetHighResolutionTimer(false));
  EXPECT_EQ(base::time_internal::ActiveTimerPeriodForTesting(), 0);
}

}  // namespace
