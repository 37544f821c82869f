// The SRW lock and its scoped holds: exclusive holds exclude each other, shared holds
// coexist.
#include "base/win/scoped_srw_lock_win.h"

#include <gtest/gtest.h>

#include "absl/base/thread_annotations.h"
#include "base/win/scoped_handle_win.h"

namespace {

using base::win::ScopedHandle;

struct Counter {
  base::win::SrwLock lock;
  int value ABSL_GUARDED_BY(lock) = 0;
};

constexpr int kIncrements = 100000;

DWORD WINAPI Increment(void* context) {
  auto* counter = static_cast<Counter*>(context);
  for (int i = 0; i < kIncrements; ++i) {
    base::win::ScopedSrwLock hold(&counter->lock);
    // A read and a separate write, so that an unprotected interleaving loses counts.
    int seen = counter->value;
    counter->value = seen + 1;
  }
  return 0;
}

TEST(ScopedSrwLockTest, ExclusiveHoldsExcludeEachOther) {
  Counter counter;
  ScopedHandle threads[4];
  for (auto& thread : threads) {
    thread.Set(CreateThread(nullptr, 0, &Increment, &counter, 0, nullptr));
    ASSERT_TRUE(thread.is_valid());
  }
  for (auto& thread : threads) EXPECT_EQ(WaitForSingleObject(thread.get(), 60000), WAIT_OBJECT_0);
  base::win::ScopedSharedSrwLock hold(&counter.lock);
  EXPECT_EQ(counter.value, 4 * kIncrements);
}

DWORD WINAPI HoldShared(void* context) {
  base::win::ScopedSharedSrwLock hold(static_cast<base::win::SrwLock*>(context));
  return 7;
}

TEST(ScopedSrwLockTest, SharedHoldsCoexist) {
  base::win::SrwLock lock;
  base::win::ScopedSharedSrwLock hold(&lock);
  // Another shared hold is granted while this one lasts.
  ScopedHandle thread(CreateThread(nullptr, 0, &HoldShared, &lock, 0, nullptr));
  ASSERT_TRUE(thread.is_valid());
  ASSERT_EQ(WaitForSingleObject(thread.get(), 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(thread.get(), &code));
  EXPECT_EQ(code, 7u);
}

}  // namespace
