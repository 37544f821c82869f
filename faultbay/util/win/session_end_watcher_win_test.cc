/*
 * Runs the watcher against real windows and sends WM_ENDSESSION by hand, so no session has to end.
 * A small subclass counts the OnSessionEnd calls and notes the thread they arrive on. Each test
 * calls WaitForStart before asking for the window, because the handle is null until the watcher's
 * thread has created it.
 */
#include "faultbay/util/win/session_end_watcher_win.h"

#include <atomic>

#include <gtest/gtest.h>

namespace faultbay {
namespace {

class CountingWatcher final : public SessionEndWatcher {
 public:
  // Joins the thread while the counters and the OnSessionEnd override still exist.
  ~CountingWatcher() override { StopAndWait(); }
  int calls() const { return calls_.load(); }
  DWORD caller_thread() const { return caller_thread_.load(); }

 private:
  void OnSessionEnd() override {
    // Written on the watcher's thread and read by the test's thread, hence the atomics. The thread
    // id is stored before the count goes up.
    caller_thread_ = GetCurrentThreadId();
    ++calls_;
  }
  std::atomic<int> calls_{0};
  std::atomic<DWORD> caller_thread_{0};
};

wchar_t ClassNameOf(HWND window, std::wstring* name) {
  wchar_t buffer[128] = {};
  GetClassNameW(window, buffer, 128);
  *name = buffer;
  return buffer[0];
}

TEST(SessionEndWatcherTest, HiddenTopLevelWindowOfItsOwnClass) {
  CountingWatcher watcher;
  watcher.WaitForStart();
  HWND window = watcher.GetWindow();
  ASSERT_TRUE(window) << "a top-level window needs a display (run under xvfb-run)";
  EXPECT_TRUE(IsWindow(window));
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_EQ(GetParent(window), nullptr);
  // Window messages are handled by the creating thread, so this shows that the test's thread needs
  // no message loop.
  EXPECT_NE(GetWindowThreadProcessId(window, nullptr), GetCurrentThreadId());
  std::wstring name;
  ClassNameOf(window, &name);
  EXPECT_EQ(name, L"faultbay_SessionEndWatcher");
}

TEST(SessionEndWatcherTest, EndSessionMessages) {
  struct Case {
    const char* name;
    WPARAM really_ends;
    int calls;
    bool window_stays;
  } cases[] = {
      {"cancelled end of session", 0, 0, true},
      {"session ends", 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingWatcher watcher;
    watcher.WaitForStart();
    HWND window = watcher.GetWindow();
    ASSERT_TRUE(window);
    // Read before the message: a window that closes itself is gone when it is asked.
    const DWORD window_thread = GetWindowThreadProcessId(window, nullptr);
    // Sent, as Windows does: the call returns once the window procedure has run.
    SendMessageW(window, WM_ENDSESSION, c.really_ends, ENDSESSION_LOGOFF);
    EXPECT_EQ(watcher.calls(), c.calls);
    if (c.window_stays) {
      // WM_CLOSE would be posted, so a wrongly closing window could still exist right after
      // SendMessageW returns; the pause gives it time to vanish.
      Sleep(200);
      EXPECT_TRUE(IsWindow(window));
      EXPECT_EQ(watcher.GetWindow(), window);
    } else {
      EXPECT_EQ(watcher.caller_thread(), window_thread)
          << "OnSessionEnd runs on the watcher's thread";
      // The window closed itself and the loop ended.
      watcher.WaitForStop();
      EXPECT_FALSE(IsWindow(window));
      EXPECT_EQ(watcher.GetWindow(), nullptr);
    }
  }
}

TEST(SessionEndWatcherTest, DestructionClosesTheWindowAndAllowsANewWatcher) {
  HWND first_window = nullptr;
  {
    CountingWatcher first;
    first.WaitForStart();
    first_window = first.GetWindow();
    ASSERT_TRUE(first_window);
  }
  // The scope's end has joined the first thread, so its window must be gone by now.
  EXPECT_FALSE(IsWindow(first_window));
  // The class was unregistered, so a second watcher can register it again.
  CountingWatcher second;
  second.WaitForStart();
  EXPECT_TRUE(second.GetWindow());
}

}  // namespace
}  // namespace faultbay
