// What the sandbox tests need to spawn the test executable itself as a target through
// the broker: its command line for a child main, the record a spawn callback fills, and
// how the target ended.
#ifndef SANDBOX_WIN_SRC_TEST_TARGET_SPAWN_WIN_H_
#define SANDBOX_WIN_SRC_TEST_TARGET_SPAWN_WIN_H_

#include <string>
#include <vector>

#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "sandbox/win/src/sandbox_api.h"

namespace sandbox::test {

// The test executable started as the child main `child` (KESTREL_CHILD_MAIN) with `args`.
std::wstring TargetCommandLine(const std::wstring& child,
                               const std::vector<std::wstring>& args = {});

// What a StartTarget callback received; the handles are owned here.
struct SpawnOutcome {
  int calls = 0;
  SpawnResult result;
  base::win::ScopedHandle process;
  base::win::ScopedHandle thread;
};

// A SpawnCallback whose context is a SpawnOutcome.
void OnSpawned(void* context, const SpawnResult* result);

// The exit code of `process` (STILL_ACTIVE while it runs); a failed query fails the
// current test and gives 0.
DWORD ExitCode(HANDLE process);

}  // namespace sandbox::test

#endif  // SANDBOX_WIN_SRC_TEST_TARGET_SPAWN_WIN_H_
