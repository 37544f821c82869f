// A crash client for tests of the capture path: a child process of the test
// executable that registers with a handler's pipe and then faults, so that the
// handler captures a real crashed process.
//
//   auto child = SpawnCrashingClient(pipe_name, {L"--threads=3", L"--annotation=k=v"});
//   EXPECT_EQ(child->WaitForExit(60000), 0xC0000005u);
//
// Arguments of the child:
//   --pipe=NAME         the handler's pipe (required)
//   --mode=MODE         "crash" (default): an access violation in
//                       FaultbayTestCrashingFunction; "oom": the out-of-memory exception
//                       0xE0000008 with the given --oom-size as parameter 0; "disabled":
//                       the same access violation, with the module's info record asking
//                       for no reports; "bad-handoff": the same access violation, with
//                       an unreadable handoff address registered
//   --threads=N         extra threads that wait (named "worker 1"...), default 2
//   --annotation=K=V    process annotations in this module's info record (repeatable)
//   --oom-size=N        parameter 0 of the out-of-memory exception
//   --extra-ranges      two extra memory ranges of kExtraRangeSize bytes in this
//                       module's info record, filled with 'A' and with 'B'
//
// Exit codes other than the handler's termination code: see CrashingClientResult.
#ifndef FAULTBAY_MINIDUMP_TEST_CRASHING_CLIENT_WIN_H_
#define FAULTBAY_MINIDUMP_TEST_CRASHING_CLIENT_WIN_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "test/child_process.h"

namespace faultbay::test {

enum CrashingClientResult : uint32_t {
  kCrashingClientBadArguments = 20,
  kCrashingClientRegisterFailed = 21,
  kCrashingClientNotCrashed = 22,
  // The client's own fallback when no handler ends it: the one of the crash client.
  kCrashingClientNoHandler = 0xFFFF7001,
};

inline constexpr size_t kExtraRangeSize = 64 * 1024;

// The name of the function in which the child faults; debuggers must show it on the
// crashing thread.
inline constexpr char kCrashingFunctionName[] = "FaultbayTestCrashingFunction";

[[nodiscard]] std::optional<kestrel_test::ChildProcess> SpawnCrashingClient(
    const std::wstring& pipe_name, const std::vector<std::wstring>& extra_args = {});

}  // namespace faultbay::test

#endif  // FAULTBAY_MINIDUMP_TEST_CRASHING_CLIENT_WIN_H_
