#include "faultbay/util/thread/interval_worker_win.h"

#include <atomic>
#include <cmath>
#include <limits>

#include "base/win/windows_include.h"
#include "gtest/gtest.h"

namespace faultbay {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

class CountingDelegate : public IntervalWorker::Delegate {
 public:
  void DoPass() override {
    passes_.fetch_add(1);
    if (pass_time_ms_ > 0) Sleep(pass_time_ms_);
  }
  int passes() const { return passes_.load(); }
  void set_pass_time_ms(DWORD ms) { pass_time_ms_ = ms; }

  // Waits until at least `count` passes ran; false after `timeout_ms`.
  [[nodiscard]] bool WaitForPasses(int count, DWORD timeout_ms) const {
    const ULONGLONG end = GetTickCount64() + timeout_ms;
    while (passes() < count) {
      if (GetTickCount64() > end) return false;
      Sleep(5);
    }
    return true;
  }

 private:
  std::atomic<int> passes_{0};
  DWORD pass_time_ms_ = 0;
};

TEST(IntervalWorkerTest, FirstPassAfterTheInitialDelayThenEveryInterval) {
  CountingDelegate delegate;
  IntervalWorker worker(&delegate, 0.05);
  worker.Start(0.0);
  EXPECT_TRUE(delegate.WaitForPasses(5, 10000));
  worker.Stop();
  const int after_stop = delegate.passes();
  Sleep(200);
  EXPECT_EQ(delegate.passes(), after_stop);
}

TEST(IntervalWorkerTest, InfiniteDelayAndIntervalRunOnlyWhenWoken) {
  CountingDelegate delegate;
  IntervalWorker worker(&delegate, kInfinity);
  worker.Start(kInfinity);
  Sleep(200);
  EXPECT_EQ(delegate.passes(), 0);
  worker.WakeNow();
  EXPECT_TRUE(delegate.WaitForPasses(1, 10000));
  Sleep(200);
  EXPECT_EQ(delegate.passes(), 1);
  worker.WakeNow();
  EXPECT_TRUE(delegate.WaitForPasses(2, 10000));
  worker.Stop();
  EXPECT_EQ(delegate.passes(), 2) << "stopping runs no pass of its own";
}

TEST(IntervalWorkerTest, LongInitialDelayIsCutShortByAWakeUp) {
  CountingDelegate delegate;
  IntervalWorker worker(&delegate, 86400.0);
  worker.Start(600.0);
  worker.WakeNow();
  EXPECT_TRUE(delegate.WaitForPasses(1, 10000));
  worker.Stop();
}

TEST(IntervalWorkerTest, WakeUpDuringAPassLeadsToOneMorePass) {
  CountingDelegate delegate;
  delegate.set_pass_time_ms(300);
  IntervalWorker worker(&delegate, kInfinity);
  worker.Start(0.0);
  ASSERT_TRUE(delegate.WaitForPasses(1, 10000));  // the first pass is running
  worker.WakeNow();
  EXPECT_TRUE(delegate.WaitForPasses(2, 10000));
  worker.Stop();
  EXPECT_EQ(delegate.passes(), 2);
}

TEST(IntervalWorkerTest, StopWaitsForThePassInProgress) {
  CountingDelegate delegate;
  delegate.set_pass_time_ms(500);
  IntervalWorker worker(&delegate, kInfinity);
  worker.Start(0.0);
  ASSERT_TRUE(delegate.WaitForPasses(1, 10000));
  EXPECT_TRUE(worker.is_running());
  const ULONGLONG start = GetTickCount64();
  worker.Stop();
  EXPECT_GE(GetTickCount64() - start, 200u);
  EXPECT_FALSE(worker.is_running());
  worker.Stop();  // a second stop does nothing
  worker.WakeNow();  // nor does a wake-up after the end
  Sleep(50);
  EXPECT_EQ(delegate.passes(), 1);
}

TEST(IntervalWorkerTest, WaitMilliseconds) {
  EXPECT_EQ(internal::WaitMilliseconds(kInfinity), INFINITE);
  EXPECT_EQ(internal::WaitMilliseconds(900.0), 900000u);
  EXPECT_EQ(internal::WaitMilliseconds(0.0015), 1u);
  EXPECT_EQ(internal::WaitMilliseconds(0.0), 0u);
  EXPECT_EQ(internal::WaitMilliseconds(1e12), INFINITE - 1);
}

}  // namespace
}  // namespace faultbay
