/*
 * Checks that a handle value from the command line is adopted only if it names a process, and that
 * the wait consumes its switch and ends on time. The handles are real ones of the test process,
 * passed as 32-bit numbers. Once a value is adopted, the wrapper closes it, so the tests must not.
 */
#include "quasar/app/parent_process_wait_win.h"

#include <gtest/gtest.h>

#include "test/child_process.h"

namespace quasar {
namespace {

uint32_t Value(HANDLE h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); }

TEST(ParentProcessWaitTest, OnlyProcessHandlesAreTaken) {
  base::win::ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.is_valid());
  std::wstring type;
  ASSERT_TRUE(QueryObjectTypeName(event.get(), &type));
  EXPECT_EQ(type, L"Event");
  EXPECT_FALSE(TakeProcessHandle(Value(event.get())).is_valid());
  // The event is still open: a refused value is left alone.
  EXPECT_EQ(WaitForSingleObject(event.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

  // GetCurrentProcess returns a pseudo handle, which would be refused; duplicating it gives a real
  // one.
  HANDLE process = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(),
                              &process, SYNCHRONIZE, FALSE, 0));
  ASSERT_TRUE(QueryObjectTypeName(process, &type));
  EXPECT_EQ(type, L"Process");
  base::win::ScopedHandle taken = TakeProcessHandle(Value(process));
  EXPECT_EQ(taken.get(), process);

  // Values are sign-extended, so 0xFFFFFFFF becomes -1, the current-process pseudo handle, while
  // 0x7FFFFFF0 stays positive.
  for (uint32_t bad : {0u, 0xFFFFFFFFu, 0xFFFFFFFAu, 0xFFFFFFF4u, 0x7FFFFFF0u}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(TakeProcessHandle(bad).is_valid());
  }
}

TEST(ParentProcessWaitTest, SwitchIsConsumed) {
  struct Case {
    std::wstring value;
    bool waits;
  } cases[] = {{L"0", false}, {L"abc", false}, {L"", false}, {L"-1", false}};
  // The switch is erased before its value is parsed, so even refused values remove it and leave
  // --x.
  for (const Case& c : cases) {
    CommandLine command_line({L"k.exe", L"--wait-for-parent-handle=" + c.value, L"--x"});
    EXPECT_EQ(WaitForParentProcess(&command_line, 100), c.waits);
    EXPECT_FALSE(command_line.ContainsSwitch("wait-for-parent-handle"));
    EXPECT_EQ(command_line.ToString(), L"k.exe --x");
  }
  CommandLine without({L"k.exe", L"--x"});
  EXPECT_FALSE(WaitForParentProcess(&without, 100));
}

TEST(ParentProcessWaitTest, WaitIsBoundedByTheTimeOut) {
  // Our own process never ends while we wait for it: the wait gives up.
  HANDLE self = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &self,
                              SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0));
  CommandLine command_line(
      {L"k.exe", L"--wait-for-parent-handle=" + std::to_wstring(Value(self))});
  const ULONGLONG start = GetTickCount64();
  EXPECT_TRUE(WaitForParentProcess(&command_line, 300));
  // The margin below 300 allows for the coarse tick of GetTickCount64.
  EXPECT_GE(GetTickCount64() - start, 250u);
  // The handle was adopted and closed by the wait.
  DWORD flags = 0;
  EXPECT_FALSE(GetHandleInformation(self, &flags));
}

}  // namespace
}  // namespace quasar
