// WaitPool: waits of several owners, removal by owner, and removal while a callback
// runs.
#include "sandbox/win/src/ipc/wait_pool_win.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/win/scoped_handle_win.h"

namespace sandbox {
namespace {

struct Counter {
  std::atomic<int> calls{0};
  base::win::ScopedHandle called{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  HANDLE block = nullptr;       // waited for in the callback when set
  std::atomic<bool> done{false};

  static void CALLBACK OnSignal(void* context, BOOLEAN timed_out) {
    auto* c = static_cast<Counter*>(context);
    EXPECT_FALSE(timed_out);
    ++c->calls;
    SetEvent(c->called.get());
    if (c->block) WaitForSingleObject(c->block, INFINITE);
    c->done = true;
  }
};

base::win::ScopedHandle AutoResetEvent() {
  return base::win::ScopedHandle(CreateEventW(nullptr, FALSE, FALSE, nullptr));
}

TEST(WaitPoolTest, CallbacksRunPerSignalUntilTheirOwnerIsRemoved) {
  WaitPool pool;
  int owner_a = 0;
  int owner_b = 0;
  auto event_a = AutoResetEvent();
  auto event_b = AutoResetEvent();
  Counter a;
  Counter b;
  ASSERT_TRUE(pool.Register(&owner_a, event_a.get(), &Counter::OnSignal, &a));
  ASSERT_TRUE(pool.Register(&owner_b, event_b.get(), &Counter::OnSignal, &b));
  EXPECT_EQ(pool.CountFor(&owner_a), 1u);
  for (int i = 1; i <= 3; ++i) {
    SetEvent(event_a.get());
    ASSERT_EQ(WaitForSingleObject(a.called.get(), 10000), WAIT_OBJECT_0);
    EXPECT_EQ(a.calls.load(), i);
  }
  EXPECT_EQ(b.calls.load(), 0);

  pool.UnregisterAll(&owner_a);
  EXPECT_EQ(pool.CountFor(&owner_a), 0u);
  EXPECT_EQ(pool.CountFor(&owner_b), 1u);
  SetEvent(event_a.get());
  // B's wait still works; once its callback has run, A's event is still signalled:
  // no wait consumed it.
  SetEvent(event_b.get());
  ASSERT_EQ(WaitForSingleObject(b.called.get(), 10000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event_a.get(), 0), WAIT_OBJECT_0);
  EXPECT_EQ(a.calls.load(), 3);
}

TEST(WaitPoolTest, RemovalWaitsForTheRunningCallback) {
  WaitPool pool;
  int owner = 0;
  auto event = AutoResetEvent();
  base::win::ScopedHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Counter c;
  c.block = release.get();
  ASSERT_TRUE(pool.Register(&owner, event.get(), &Counter::OnSignal, &c));
  SetEvent(event.get());
  ASSERT_EQ(WaitForSingleObject(c.called.get(), 10000), WAIT_OBJECT_0);
  std::atomic<bool> removed{false};
  bool done_when_removed = false;
  std::thread remover([&] {
    pool.UnregisterAll(&owner);
    done_when_removed = c.done.load();
    removed = true;
  });
  EXPECT_FALSE(removed.load());
  SetEvent(release.get());
  remover.join();
  EXPECT_TRUE(done_when_removed);
}

}  // namespace
}  // namespace sandbox
