// The delay-load failure hook, through the toolchain's real delay-load helper: this
// test program delay-imports a DLL that does not exist and a KERNEL32 function that
// does not exist (testdata/*.def), and children of it call them.
#include "quasar/app/delay_load_failure_hook_win.h"

#include <gtest/gtest.h>

#include <delayimp.h>

#include "test/child_process.h"

extern "C" __declspec(dllimport) int KestrelMissingProbe();
extern "C" __declspec(dllimport) int KestrelNoSuchKernelFunction();

namespace quasar {
namespace {

constexpr uint32_t kBreakpoint = 0x80000003;         // the immediate crash
constexpr uint32_t kDelayLoadModNotFound = 0xC06D007E;  // helper's own exception
constexpr uint32_t kDelayLoadProcNotFound = 0xC06D007F;
constexpr uint32_t kOutOfMemory = 0xE0000008;

KESTREL_CHILD_MAIN(CallMissingDll) {
  if (!args.empty() && args[0] == L"browser") DisableDelayLoadFailureHook();
  return KestrelMissingProbe();
}

KESTREL_CHILD_MAIN(CallMissingFunction) {
  if (!args.empty() && args[0] == L"browser") DisableDelayLoadFailureHook();
  return KestrelNoSuchKernelFunction();
}

KESTREL_CHILD_MAIN(HookSeesCommitmentLimit) {
  DelayLoadInfo info = {};
  info.cb = sizeof(info);
  info.szDll = "big.dll";
  info.dwLastError = ERROR_COMMITMENT_LIMIT;
  DelayLoadFailureHook(dliFailLoadLib, &info);
  return 1;
}

TEST(DelayLoadFailureHookTest, IsTheHookOfTheDelayLoadHelper) {
  EXPECT_TRUE(IsDelayLoadFailureHookInstalled());
  EXPECT_EQ(__pfnDliFailureHook2, &DelayLoadFailureHook);
}

TEST(DelayLoadFailureHookTest, FailuresEndTheProcess) {
  struct Case {
    const char* child;
    const wchar_t* mode;
    uint32_t exit_code;
  } cases[] = {
      // Outside the browser: an immediate crash.
      {"CallMissingDll", L"child", kBreakpoint},
      {"CallMissingFunction", L"child", kBreakpoint},
      // In the browser the helper raises its own exception instead.
      {"CallMissingDll", L"browser", kDelayLoadModNotFound},
      {"CallMissingFunction", L"browser", kDelayLoadProcNotFound},
      {"HookSeesCommitmentLimit", L"child", kOutOfMemory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.child << " " << (c.mode[0] == L'b' ? "browser" : "child"));
    std::optional<kestrel_test::ChildProcess> child = kestrel_test::SpawnChild(c.child, {c.mode});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->WaitForExit(30000), c.exit_code);
  }
}

TEST(DelayLoadFailureHookTest, ToleratingThreadGetsNull) {
  DelayLoadInfo info = {};
  info.cb = sizeof(info);
  info.szDll = "dbghelp.dll";
  info.dwLastError = ERROR_MOD_NOT_FOUND;
  {
    ScopedTolerateDelayLoadFailures tolerate;
    {
      ScopedTolerateDelayLoadFailures nested;
    }
    // The inner scope restored the outer one's state, not "off".
    EXPECT_EQ(DelayLoadFailureHook(dliFailLoadLib, &info), nullptr);
    EXPECT_EQ(DelayLoadFailureHook(dliFailGetProc, &info), nullptr);
  }
}

}  // namespace
}  // namespace quasar
