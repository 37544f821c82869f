#include "faultbay/handler/handler_metrics.h"

#include <stdlib.h>

#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/metrics/histogram.h"
#include "base/metrics/sparse_histogram.h"
#include "faultbay/handler/handler_session_end_watcher_win.h"

// Every operator new of this executable goes through here, and is counted while the
// calling thread asks for it: the seam that shows a path allocates nothing.
namespace {
// Both variables are per thread, so allocations of other threads running at the same time do not
// disturb a measurement. Their constant initial values let operator new use them at any moment,
// even before main.
thread_local bool g_counting_allocations = false;
thread_local int g_allocations = 0;
// Backs the forms of operator new that must not return null. A size of 0 becomes 1 because
// malloc(0) may return null, which would look like a failure here; a real failure aborts instead
// of throwing.
void* CountedAllocation(size_t size) {
  if (g_counting_allocations) ++g_allocations;
  void* memory = malloc(size ? size : 1);
  if (!memory) abort();
  return memory;
}
}  // namespace

void* operator new(size_t size) { return CountedAllocation(size); }
void* operator new[](size_t size) { return CountedAllocation(size); }
// The nothrow forms report failure by returning null, so they cannot share CountedAllocation,
// which aborts. They repeat the counting so that a nothrow allocation does not slip past a
// measurement.
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  if (g_counting_allocations) ++g_allocations;
  return malloc(size ? size : 1);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  if (g_counting_allocations) ++g_allocations;
  return malloc(size ? size : 1);
}
// Memory from the operators above comes from malloc, so each matching delete has to hand it to
// free. The sized forms ignore the size, which free does not need.
void operator delete(void* memory) noexcept { free(memory); }
void operator delete[](void* memory) noexcept { free(memory); }
void operator delete(void* memory, size_t) noexcept { free(memory); }
void operator delete[](void* memory, size_t) noexcept { free(memory); }

namespace faultbay {
namespace {

// The operator new calls that `work` makes on this thread.
template <typename Work>
int AllocationsOf(Work work) {
  // Starting from zero makes each measurement independent of the one before. Calls must not be
  // nested: an inner call would reset the outer count and switch counting off early.
  g_allocations = 0;
  g_counting_allocations = true;
  work();
  g_counting_allocations = false;
  return g_allocations;
}

using base::HistogramBase;

// The same flag the recording code passes. A helper here may be the first to create a histogram,
// and it must then be flagged for upload just the same.
constexpr int32_t kFlags = HistogramBase::kUmaTargetedHistogramFlag;

// Finds the histogram by name or creates it, so a test can read a count before anything has been
// recorded.
HistogramBase* Enumeration(const char* name, int32_t boundary) {
  return base::LinearHistogram::FactoryGetEnumeration(name, boundary, kFlags);
}

// The count is cumulative over the process, hence the before and after pairs in the tests.
int64_t Count(const char* name, int32_t boundary, int32_t value) {
  return Enumeration(name, boundary)->SnapshotSamples().GetCount(value);
}

int64_t MilestoneCount(LifetimeMilestone milestone) {
  return Count(kHandlerLifetimeMilestoneHistogram, kLifetimeMilestoneBoundary,
               static_cast<int32_t>(milestone));
}

// The exit flag is process-wide, so it is cleared on both sides of a test: before, in case other
// code left it set, and after, so that a recorded exit does not leak into a later test.
class HandlerMetricsTest : public testing::Test {
 protected:
  void SetUp() override { ResetExitMilestoneForTesting(); }
  void TearDown() override { ResetExitMilestoneForTesting(); }
};

TEST_F(HandlerMetricsTest, HistogramKindsAndRanges) {
  // Record once into each so that every histogram exists, then compare its shape.
  RecordExceptionStarted();
  RecordCaptureResult(CaptureResult::kCaptured);
  RecordExceptionCode(0xC0000005u);
  // Has to come before the crash code is recorded; without it the next call would record nothing
  // and the expected total of 1 would be missed.
  ASSERT_TRUE(PrepareHandlerCrashExceptionCode());
  RecordHandlerCrashExceptionCode(0x80000003u);
  (void)RecordLifetimeMilestone(LifetimeMilestone::kStarted);
  // Expected shapes: an enumeration with boundary N has minimum 1, maximum N and N + 1 buckets,
  // the extra one taking the value 0 below the minimum. Boundary 13 thus gives 1, 13, 14. A sparse
  // histogram has no fixed range, so its three numbers are 0.
  struct Case {
    const char* name;
    base::HistogramType type;
    int32_t minimum, maximum;
    uint32_t buckets;
    int64_t samples;
  } cases[] = {
      // Started, then Finished.
      {kExceptionEncounteredHistogram, base::LINEAR_HISTOGRAM, 1, 2, 3, 2},
      {kExceptionCaptureResultHistogram, base::LINEAR_HISTOGRAM, 1, 13, 14, 1},
      {kHandlerLifetimeMilestoneHistogram, base::LINEAR_HISTOGRAM, 1, 6, 7, 1},
      {kExceptionCodeHistogram, base::SPARSE_HISTOGRAM, 0, 0, 0, 1},
      {kHandlerCrashExceptionCodeHistogram, base::SPARSE_HISTOGRAM, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the linear cases the maximum is also the boundary, so it can be passed back to the
    // factory to get the same histogram.
    HistogramBase* h = c.type == base::SPARSE_HISTOGRAM
                           ? base::SparseHistogram::FactoryGet(c.name, kFlags)
                           : Enumeration(c.name, c.maximum);
    EXPECT_EQ(h->histogram_name(), c.name);
    EXPECT_EQ(h->GetHistogramType(), c.type);
    EXPECT_TRUE(h->HasConstructionArguments(c.minimum, c.maximum, c.buckets));
    EXPECT_EQ(h->flags() & kFlags, kFlags) << "flagged for upload";
    // An absolute total, not a difference: any earlier recording in the process would make it too
    // high.
    EXPECT_EQ(h->SnapshotSamples().total_count, c.samples);
  }
}

TEST_F(HandlerMetricsTest, CaptureResultRecordsFinishedThenTheResult) {
  struct Case {
    CaptureResult result;
    // Written as a literal, not cast from the enumerator, so that renumbering a persisted value
    // makes the test fail.
    int32_t value;
  } cases[] = {{CaptureResult::kCaptured, 0},           {CaptureResult::kSnapshotFailed, 3},
               {CaptureResult::kPrepareReportFailed, 5}, {CaptureResult::kDumpWriteFailed, 6},
               {CaptureResult::kCommitReportFailed, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    int64_t finished = Count(kExceptionEncounteredHistogram, kExceptionPhaseBoundary, 1);
    int64_t started = Count(kExceptionEncounteredHistogram, kExceptionPhaseBoundary, 0);
    int64_t result = Count(kExceptionCaptureResultHistogram, kCaptureResultBoundary, c.value);
    RecordCaptureResult(c.result);
    EXPECT_EQ(Count(kExceptionEncounteredHistogram, kExceptionPhaseBoundary, 1), finished + 1);
    // A result must add to kFinished alone; a change here would mean that a capture is counted as
    // started twice.
    EXPECT_EQ(Count(kExceptionEncounteredHistogram, kExceptionPhaseBoundary, 0), started);
    EXPECT_EQ(Count(kExceptionCaptureResultHistogram, kCaptureResultBoundary, c.value),
              result + 1);
  }
  int64_t started = Count(kExceptionEncounteredHistogram, kExceptionPhaseBoundary, 0);
  RecordExceptionStarted();
  EXPECT_EQ(Count(kExceptionEncounteredHistogram, kExceptionPhaseBoundary, 0), started + 1);
}

// The codes all have the top bit set and so become negative samples, for example 0x80000003 is
// -2147483645. Reading needs the same cast as RecordExceptionCode uses. The repeated 0xC0000005
// shows that equal codes add up in one entry.
TEST_F(HandlerMetricsTest, ExceptionCodesAreSparseOverAll32Bits) {
  HistogramBase* h = base::SparseHistogram::FactoryGet(kExceptionCodeHistogram, kFlags);
  const uint32_t codes[] = {0xC0000005u, 0xC0000005u, 0x80000003u, 0xE0000008u};
  for (uint32_t code : codes) RecordExceptionCode(code);
  base::HistogramSnapshot snapshot = h->SnapshotSamples();
  EXPECT_EQ(snapshot.GetCount(static_cast<int32_t>(0xC0000005u)), 2);
  EXPECT_EQ(snapshot.GetCount(static_cast<int32_t>(0x80000003u)), 1);
  EXPECT_EQ(snapshot.GetCount(static_cast<int32_t>(0xE0000008u)), 1);
}

// The steps build on each other and must stay in order. The two kStarted leave the flag alone,
// kFailed takes it, the next three exits are refused, and the last kStarted shows that starting is
// still recorded after an exit.
TEST_F(HandlerMetricsTest, OnlyTheFirstExitMilestoneIsRecorded) {
  struct Step {
    LifetimeMilestone milestone;
    bool recorded;
  } steps[] = {
      {LifetimeMilestone::kStarted, true},      {LifetimeMilestone::kStarted, true},
      {LifetimeMilestone::kFailed, true},       {LifetimeMilestone::kExitedNormally, false},
      {LifetimeMilestone::kTerminated, false},  {LifetimeMilestone::kCrashed, false},
      {LifetimeMilestone::kStarted, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(static_cast<int>(step.milestone));
    int64_t before = MilestoneCount(step.milestone);
    EXPECT_EQ(RecordLifetimeMilestone(step.milestone), step.recorded);
    EXPECT_EQ(MilestoneCount(step.milestone), before + (step.recorded ? 1 : 0));
  }
  EXPECT_TRUE(ExitMilestoneRecorded());
}

TEST_F(HandlerMetricsTest, RacingExitMilestonesRecordExactlyOne) {
  const LifetimeMilestone exits[] = {
      LifetimeMilestone::kExitedNormally, LifetimeMilestone::kExitedEarly,
      LifetimeMilestone::kFailed, LifetimeMilestone::kTerminated, LifetimeMilestone::kCrashed};
  // One round may happen to run without any overlap, so the race is repeated.
  for (int round = 0; round < 20; ++round) {
    // Without this reset the flag from the previous round would make every thread lose.
    ResetExitMilestoneForTesting();
    int64_t before = 0;
    for (LifetimeMilestone m : exits) before += MilestoneCount(m);
    std::atomic<int> recorded{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // Ten threads over five milestones put two threads on each one, so equal milestones race as
    // well as different ones.
    for (int i = 0; i < 10; ++i) {
      threads.emplace_back([&, i] {
        // Holds the threads until all of them exist; otherwise the first could finish before the
        // last was created.
        while (!go.load()) {
        }
        if (RecordLifetimeMilestone(exits[i % 5])) ++recorded;
      });
    }
    go = true;
    // The winner adds its sample after taking the flag, so the counts are complete only once every
    // thread has ended.
    for (auto& t : threads) t.join();
    int64_t after = 0;
    for (LifetimeMilestone m : exits) after += MilestoneCount(m);
    EXPECT_EQ(recorded.load(), 1);
    // Summed over all five exits, because which one wins is not determined.
    EXPECT_EQ(after, before + 1);
  }
}

TEST_F(HandlerMetricsTest, SessionEndRecordsTerminatedOnceAndNothingAfter) {
  int64_t terminated = MilestoneCount(LifetimeMilestone::kTerminated);
  int64_t normal = MilestoneCount(LifetimeMilestone::kExitedNormally);
  HandlerSessionEndWatcher watcher;
  // The window is asked for only after the watcher reports that it has started.
  watcher.WaitForStart();
  HWND window = watcher.GetWindow();
  ASSERT_TRUE(window) << "a top-level window needs a display (run under xvfb-run)";

  // A cancelled end of session: nothing, and the window stays.
  SendMessageW(window, WM_ENDSESSION, FALSE, 0);
  EXPECT_EQ(MilestoneCount(LifetimeMilestone::kTerminated), terminated);
  EXPECT_FALSE(ExitMilestoneRecorded());
  EXPECT_TRUE(IsWindow(window));

  // A wParam of TRUE says the session really is ending. SendMessageW returns only after the window
  // procedure has handled the message, so the count can be checked at once.
  SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  EXPECT_EQ(MilestoneCount(LifetimeMilestone::kTerminated), terminated + 1);
  // The message being handled does not mean the window is gone, so the test waits for the watcher
  // to stop before looking.
  watcher.WaitForStop();
  EXPECT_FALSE(IsWindow(window)) << "the window closes itself";

  // The handler's normal exit afterwards records nothing more.
  EXPECT_FALSE(RecordLifetimeMilestone(LifetimeMilestone::kExitedNormally));
  EXPECT_EQ(MilestoneCount(LifetimeMilestone::kExitedNormally), normal);
  EXPECT_EQ(MilestoneCount(LifetimeMilestone::kTerminated), terminated + 1);
}

// The reverse order of the test above: the normal exit has already taken the flag, so the
// watcher's kTerminated is refused although the session end is real.
TEST_F(HandlerMetricsTest, SessionEndAfterAnotherExitRecordsNothing) {
  ASSERT_TRUE(RecordLifetimeMilestone(LifetimeMilestone::kExitedNormally));
  int64_t terminated = MilestoneCount(LifetimeMilestone::kTerminated);
  HandlerSessionEndWatcher watcher;
  watcher.WaitForStart();
  ASSERT_TRUE(watcher.GetWindow());
  SendMessageW(watcher.GetWindow(), WM_ENDSESSION, TRUE, 0);
  watcher.WaitForStop();
  EXPECT_EQ(MilestoneCount(LifetimeMilestone::kTerminated), terminated);
}

// The handler's crash filter records its exception code without allocating: the
// histogram and the room for the sample are made at start-up. The ordinary path,
// a new value in a sparse histogram, allocates (which shows the count works).
TEST_F(HandlerMetricsTest, HandlerCrashCodeIsRecordedWithoutAllocating) {
  // In ordinary memory here, as in a handler without a metrics directory; the
  // persistent form is shown by the handler's own crash (handler_crash_tests).
  ASSERT_TRUE(PrepareHandlerCrashExceptionCode());
  HistogramBase* histogram =
      base::SparseHistogram::FactoryGet(kHandlerCrashExceptionCodeHistogram, kFlags);
  // Snapshots are taken outside AllocationsOf, so that their own allocations are not counted.
  const int64_t before = histogram->SnapshotSamples().GetCount(static_cast<int32_t>(0xC00000FDu));

  EXPECT_EQ(AllocationsOf([] { RecordHandlerCrashExceptionCode(0xC00000FDu); }), 0);
  EXPECT_EQ(histogram->SnapshotSamples().GetCount(static_cast<int32_t>(0xC00000FDu)), before + 1);
  // Only the first crash is recorded, and a later one does not allocate either.
  EXPECT_EQ(AllocationsOf([] { RecordHandlerCrashExceptionCode(0xC0000005u); }), 0);

  // A histogram of its own, fetched outside the measured call: 12345 is then a new value in it,
  // and only the Add is counted.
  HistogramBase* control = base::SparseHistogram::FactoryGet("Faultbay.Test.Control", kFlags);
  EXPECT_GT(AllocationsOf([control] { control->Add(12345); }), 0);
}

// What the handler's crash filter records about itself: the Crashed milestone, into a
// histogram made ready at start-up, with no allocation (and so no heap lock).
TEST_F(HandlerMetricsTest, CrashedMilestoneIsRecordedWithoutAllocating) {
  // As in a running handler: Started fills the histogram's single-sample slot, so
  // a second value needs the counts.
  ASSERT_TRUE(RecordLifetimeMilestone(LifetimeMilestone::kStarted));
  ASSERT_TRUE(PrepareHandlerCrashMilestone());
  bool recorded = false;
  EXPECT_EQ(AllocationsOf([&recorded] { recorded = RecordHandlerCrashMilestone(); }), 0);
  EXPECT_TRUE(recorded);
  EXPECT_EQ(MilestoneCount(LifetimeMilestone::kCrashed), 1);
  EXPECT_EQ(MilestoneCount(LifetimeMilestone::kStarted), 1);
  // Once per process, like every exit milestone.
  EXPECT_FALSE(RecordHandlerCrashMilestone());
  EXPECT_FALSE(RecordLifetimeMilestone(LifetimeMilestone::kExitedNormally));
  EXPECT_EQ(MilestoneCount(LifetimeMilestone::kCrashed), 1);
}

TEST_F(HandlerMetricsTest, CrashedMilestoneBeforeThePreparationAllocatesNothing) {
  bool recorded = true;
  EXPECT_EQ(AllocationsOf([&recorded] { recorded = RecordHandlerCrashMilestone(); }), 0);
  EXPECT_FALSE(recorded);
  // The crash still counts as the process's exit: nothing after it is recorded.
  EXPECT_FALSE(RecordLifetimeMilestone(LifetimeMilestone::kExitedNormally));
}

}  // namespace
}  // namespace faultbay
