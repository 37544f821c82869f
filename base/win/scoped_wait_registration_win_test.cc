// ScopedWaitRegistration on a real thread-pool wait: the release waits for a running
// callback to return, so its context may go right afterwards.
#include "base/win/scoped_wait_registration_win.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/win/scoped_handle_win.h"

namespace {

using base::win::ScopedHandle;

struct CallbackState {
  ScopedHandle entered{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  ScopedHandle proceed{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  std::atomic<int> calls{0};
  std::atomic<bool> returned{false};
};

void CALLBACK OnSignal(void* context, BOOLEAN) {
  auto* state = static_cast<CallbackState*>(context);
  state->calls.fetch_add(1);
  SetEvent(state->entered.get());
  WaitForSingleObject(state->proceed.get(), 30000);
  state->returned.store(true);
}

DWORD WINAPI SetProceed(void* context) {
  SetEvent(static_cast<CallbackState*>(context)->proceed.get());
  return 0;
}

TEST(ScopedWaitRegistrationTest, ReleaseWaitsForTheRunningCallback) {
  CallbackState state;
  ScopedHandle trigger(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  ASSERT_TRUE(trigger.is_valid() && state.entered.is_valid() && state.proceed.is_valid());
  HANDLE raw = nullptr;
  ASSERT_TRUE(RegisterWaitForSingleObject(&raw, trigger.get(), &OnSignal, &state, INFINITE,
                                          WT_EXECUTEDEFAULT));
  base::win::ScopedWaitRegistration wait(raw);
  ASSERT_TRUE(wait.is_valid());

  ASSERT_TRUE(SetEvent(trigger.get()));
  ASSERT_EQ(WaitForSingleObject(state.entered.get(), 30000), WAIT_OBJECT_0);
  // The callback is inside now and goes on once another thread lets it.
  ScopedHandle helper(CreateThread(nullptr, 0, &SetProceed, &state, 0, nullptr));
  ASSERT_TRUE(helper.is_valid());
  SetLastError(1234);
  wait.reset();
  EXPECT_EQ(GetLastError(), 1234u);
  EXPECT_TRUE(state.returned.load()) << "the release returned before the callback did";
  EXPECT_EQ(state.calls.load(), 1);
  EXPECT_EQ(WaitForSingleObject(helper.get(), 30000), WAIT_OBJECT_0);
}

}  // namespace
