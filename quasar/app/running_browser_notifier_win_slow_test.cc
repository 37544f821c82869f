// The real 20-second time-out of the hand-off: a running browser that stays busy
// longer makes the new browser give up on it and start its own main module.
#include <gtest/gtest.h>

#include "base/time/time_win.h"
#include "quasar/app/test/test_install_win.h"

namespace quasar::test {
namespace {

TEST(RunningBrowserNotifierSlowTest, HungBrowserIsGivenUpAfterTwentySeconds) {
  TestInstall install;
  ASSERT_TRUE(install.Create(ModuleLayout::kVersioned));
  NamedEvent ready = CreateUniqueEvent(L"ready");
  NamedEvent quit = CreateUniqueEvent(L"quit");
  const std::wstring payload = install.root() + L"\\payload.bin";
  std::optional<kestrel_test::ChildProcess> running = install.Start(
      L"", {.env = {L"KESTREL_STANDIN_WINDOW_TITLE=" + install.DefaultUserDataDir(),
                    L"KESTREL_STANDIN_REPLY=hang:26000",
                    L"KESTREL_STANDIN_PAYLOAD_FILE=" + payload,
                    L"KESTREL_STANDIN_READY_EVENT=" + ready.name,
                    L"KESTREL_STANDIN_QUIT_EVENT=" + quit.name,
                    L"KESTREL_STANDIN_REPORT=" + install.root() + L"\\running.txt"}});
  ASSERT_TRUE(running);
  // The window has to exist before the new browser starts. With no window to find, it would start
  // its own main module at once and the lower time bound below would fail.
  ASSERT_EQ(WaitForSingleObject(ready.handle.get(), 20000), WAIT_OBJECT_0);

  const int64_t start = base::NowMicros();
  // Exit code 6 tells the new browser's own main module from an accepted hand-off, which ends with
  // 0. The 40-second limit lies beyond both the 20-second time-out and the 26-second hang.
  RunResult run = install.Run(L"", {.env = {L"KESTREL_STANDIN_EXIT_CODE=6"}, .timeout_ms = 40000});
  const int64_t elapsed_ms = (base::NowMicros() - start) / 1000;
  ASSERT_TRUE(run.exit_code);
  EXPECT_EQ(*run.exit_code, 6u);
  EXPECT_TRUE(run.has_report);
  // The bounds enclose the 20-second time-out: 19500 leaves half a second for timing differences,
  // and staying under 26000 shows that the new browser did not sit out the whole hang.
  EXPECT_GE(elapsed_ms, 19500);
  EXPECT_LT(elapsed_ms, 26000);
  EXPECT_TRUE(kestrel_test::ReadFileBytes(payload).has_value());
  SetEvent(quit.handle.get());
  if (!running->WaitForExit(30000)) running->Terminate(1);
}

}  // namespace
}  // namespace quasar::test
