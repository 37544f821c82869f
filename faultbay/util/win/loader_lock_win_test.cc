// The loader-lock owner test, seen from inside and outside the loader lock.
#include "faultbay/util/win/loader_lock_win.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"

namespace faultbay {
namespace {

// Thread-attach notifications of an executable's TLS callbacks run under the loader
// lock, like DllMain.
std::atomic<DWORD> g_watched_thread{0};
std::atomic<int> g_owner_seen_in_callback{-1};

void NTAPI TlsCallback(void*, DWORD reason, void*) {
  if (reason == DLL_THREAD_ATTACH && g_owner_seen_in_callback.load() == -2) {
    g_owner_seen_in_callback = IsCurrentThreadLoaderLockOwner() ? 1 : 0;
    g_watched_thread = GetCurrentThreadId();
  }
}

extern "C" __attribute__((section(".CRT$XLF"), used))
const PIMAGE_TLS_CALLBACK kFaultbayLoaderLockTestTlsCallback = &TlsCallback;

DWORD WINAPI NoOpThread(void*) { return IsCurrentThreadLoaderLockOwner() ? 1 : 0; }

TEST(LoaderLockTest, OwnerOnlyInsideLoaderCallbacks) {
  EXPECT_FALSE(IsCurrentThreadLoaderLockOwner());

  g_owner_seen_in_callback = -2;
  DWORD thread_id = 0;
  base::win::ScopedHandle thread(CreateThread(nullptr, 0, &NoOpThread, nullptr, 0, &thread_id));
  ASSERT_TRUE(thread.is_valid());
  ASSERT_EQ(WaitForSingleObject(thread.get(), 10000), WAIT_OBJECT_0);
  DWORD outside = 2;
  GetExitCodeThread(thread.get(), &outside);

  EXPECT_EQ(outside, 0u) << "the thread's own code does not hold the loader lock";
  EXPECT_EQ(g_owner_seen_in_callback.load(), 1) << "the TLS callback runs under it";
  EXPECT_EQ(g_watched_thread.load(), thread_id);
}

}  // namespace
}  // namespace faultbay
