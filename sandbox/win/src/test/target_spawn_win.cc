/*
 * Builds the command line that starts the test executable again as a child, stores what the spawn
 * callback reports, and reads a process's exit code.
 */
#include "sandbox/win/src/test/target_spawn_win.h"

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "test/child_process.h"

namespace sandbox::test {

std::wstring TargetCommandLine(const std::wstring& child, const std::vector<std::wstring>& args) {
  std::wstring line = CommandLine::QuoteArgument(kestrel_test::SelfPath()) +
                      L" --kestrel-test-child=" + child;
  for (const std::wstring& a : args) line += L" " + CommandLine::QuoteArgument(a);
  return line;
}

void OnSpawned(void* context, const SpawnResult* result) {
  auto* outcome = static_cast<SpawnOutcome*>(context);
  ++outcome->calls;
  outcome->result = *result;
  // The outcome owns both handles from here, while `result` keeps the same raw values, which must
  // not be closed separately.
  outcome->process.Set(result->process);
  outcome->thread.Set(result->thread);
}

DWORD ExitCode(HANDLE process) {
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(process, &code)) << GetLastError();
  return code;
}

}  // namespace sandbox::test
