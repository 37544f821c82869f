// The broker's hold on a target: a running process is ended with exit code 1 when the
// hold goes, one that has already ended keeps its own code.
#include "sandbox/win/src/broker/target_process_win.h"

#include <gtest/gtest.h>

#include "test/child_process.h"

namespace sandbox {
namespace {

using base::win::ScopedHandle;

KESTREL_CHILD_MAIN(TargetProcessRunsUntilKilled) {
  ScopedHandle never(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  WaitForSingleObject(never.get(), INFINITE);
  return 3;
}

KESTREL_CHILD_MAIN(TargetProcessExitsWith5) { return 5; }

DWORD ExitCodeOf(HANDLE process) {
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(process, &code));
  return code;
}

TEST(TargetProcessTest, EndsARunningProcessWithExitCode1) {
  for (bool suspended : {false, true}) {
    SCOPED_TRACE(suspended ? "suspended" : "running");
    kestrel_test::SpawnOptions options;
    options.suspended = suspended;
    auto child = kestrel_test::SpawnChild("TargetProcessRunsUntilKilled", {}, options);
    ASSERT_TRUE(child);
    {
      std::unique_ptr<TargetProcess> target = TargetProcess::Create(child->process(), child->pid());
      ASSERT_TRUE(target);
      EXPECT_EQ(target->process_id(), child->pid());
      EXPECT_NE(target->process(), child->process()) << "the broker keeps its own handle";
      EXPECT_EQ(GetProcessId(target->process()), child->pid());
    }
    EXPECT_EQ(child->WaitForExit(10000), 1u);
  }
}

TEST(TargetProcessTest, AnEndedProcessKeepsItsExitCode) {
  auto child = kestrel_test::SpawnChild("TargetProcessExitsWith5", {});
  ASSERT_TRUE(child);
  std::unique_ptr<TargetProcess> target = TargetProcess::Create(child->process(), child->pid());
  ASSERT_TRUE(target);
  ASSERT_EQ(child->WaitForExit(10000), 5u);
  target.reset();
  EXPECT_EQ(ExitCodeOf(child->process()), 5u);
}

TEST(TargetProcessTest, AnInvalidHandleMakesNoTarget) {
  SetLastError(0);
  EXPECT_EQ(TargetProcess::Create(nullptr, 1), nullptr);
  EXPECT_NE(GetLastError(), 0u);
}

}  // namespace
}  // namespace sandbox
