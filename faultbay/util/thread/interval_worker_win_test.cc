#include "faultbay/util/thread/interval_worker_win.h"

#include <atomic>
#include <cmath>
#include <limits>

#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "gtest/gtest.h"

namespace faultbay {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

class CountingDelegate : public IntervalWorker::Delegate {
 public:
  CountingDelegate() : release_(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {}

  void DoPass() override {
    passes_.fetch_add(1);
    if (pass_until_stopped_) {
      // Ends only once Stop has begun (or after a deadline).
      const ULONGLONG end = GetTickCount64() + 30000;
      while (worker_->is_running() && GetTickCount64() < end) Sleep(2);
      stopped_during_pass_ = !worker_->is_running();
    }
    WaitForSingleObject(release_.get(), 30000);
    passes_finished_.fetch_add(1);
  }
  int passes() const { return passes_.load(); }
  int passes_finished() const { return passes_finished_.load(); }
  // Passes from now on wait in the middle until ReleasePasses.
  void HoldPasses() { ResetEvent(release_.get()); }
  void ReleasePasses() { SetEvent(release_.get()); }
  // Passes from now on last until `worker` is being stopped.
  void PassUntilStopped(const IntervalWorker* worker) {
    worker_ = worker;
    pass_until_stopped_ = true;
  }
  bool stopped_during_pass() const { return stopped_during_pass_; }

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
  std::atomic<int> passes_finished_{0};
  base::win::ScopedHandle release_;
  const IntervalWorker* worker_ = nullptr;
  bool pass_until_stopped_ = false;
  bool stopped_during_pass_ = false;
};

// A check that nothing happens can only watch for a while: this long.
constexpr DWORD kQuietWindowMs = 200;

TEST(IntervalWorkerTest, FirstPassAfterTheInitialDelayThenEveryInterval) {
  CountingDelegate delegate;
  IntervalWorker worker(&delegate, 0.05);
  worker.Start(0.0);
  EXPECT_TRUE(delegate.WaitForPasses(5, 10000));
  worker.Stop();
  // Stop has joined the thread: no pass is under way and none can follow.
  const int after_stop = delegate.passes();
  EXPECT_EQ(delegate.passes_finished(), after_stop);
  EXPECT_FALSE(delegate.WaitForPasses(after_stop + 1, kQuietWindowMs));
}

TEST(IntervalWorkerTest, InfiniteDelayAndIntervalRunOnlyWhenWoken) {
  CountingDelegate delegate;
  IntervalWorker worker(&delegate, kInfinity);
  worker.Start(kInfinity);
  EXPECT_FALSE(delegate.WaitForPasses(1, kQuietWindowMs)) << "a pass ran without a wake-up";
  worker.WakeNow();
  EXPECT_TRUE(delegate.WaitForPasses(1, 10000));
  EXPECT_FALSE(delegate.WaitForPasses(2, kQuietWindowMs)) << "one wake-up ran two passes";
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
  delegate.HoldPasses();
  IntervalWorker worker(&delegate, kInfinity);
  worker.Start(0.0);
  ASSERT_TRUE(delegate.WaitForPasses(1, 10000));  // the first pass is running, held
  worker.WakeNow();
  EXPECT_EQ(delegate.passes_finished(), 0) << "the wake-up came during the pass";
  delegate.ReleasePasses();
  EXPECT_TRUE(delegate.WaitForPasses(2, 10000));
  worker.Stop();
  EXPECT_EQ(delegate.passes(), 2);
}

TEST(IntervalWorkerTest, StopWaitsForThePassInProgress) {
  CountingDelegate delegate;
  IntervalWorker worker(&delegate, kInfinity);
  delegate.PassUntilStopped(&worker);
  worker.Start(0.0);
  ASSERT_TRUE(delegate.WaitForPasses(1, 10000));
  // The pass lasts until Stop has begun; Stop returns only after the pass ended.
  worker.Stop();
  EXPECT_TRUE(delegate.stopped_during_pass());
  EXPECT_EQ(delegate.passes_finished(), 1);
  EXPECT_FALSE(worker.is_running());
  worker.Stop();  // a second stop does nothing
  worker.WakeNow();  // nor does a wake-up after the end
  EXPECT_FALSE(delegate.WaitForPasses(2, kQuietWindowMs));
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
