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
//   --hostile-sizes     a committed 5 GiB region named whole as an extra range and
//                       (its first 4 GiB) as a user stream of kHostileHugeStreamType,
//                       beside a small user stream of kHostileSmallStreamType
//   --many-ranges       kManyRangesCount extra ranges of kManyRangesSize bytes each,
//                       separate committed allocations starting with 'M' bytes
//   --forged-streams    user streams of every type in kForgedStreamTypes, and one of
//                       kHostileSmallStreamType
//   --damage-peb=WHAT   in its crash filter, points the PEB's process parameters
//                       ("parameters"), its loader data ("loader") or both ("both")
//                       at unreadable memory
//   --indirect-regions=N  N single pages of alternating protection; the waiting
//                       threads hold 2048 pointers into them on their stacks, and the
//                       info record asks for indirect memory (kIndirectMemoryCap)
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

inline constexpr uint32_t kHostileHugeStreamType = 0x4B6B5555;
inline constexpr uint32_t kHostileSmallStreamType = 0x4B6B5556;
// Types a hostile module claims: the memory list, the thread names, the handle data,
// the memory info list, the program's info stream, the stability report, the
// guard-page analysis, and the type of the capture tests' own handler source.
inline constexpr uint32_t kForgedStreamTypes[] = {5,          24,         12,
                                                  16,         0x46420001, 0x4B6B0002,
                                                  0x4B6B0004, 0x4B6B7777};
inline constexpr uint32_t kIndirectMemoryCap = 1 << 20;
inline constexpr size_t kManyRangesCount = 20;
inline constexpr uint64_t kManyRangesSize = uint64_t{32} << 20;

// The name of the function in which the child faults; debuggers must show it on the
// crashing thread.
inline constexpr char kCrashingFunctionName[] = "FaultbayTestCrashingFunction";

[[nodiscard]] std::optional<kestrel_test::ChildProcess> SpawnCrashingClient(
    const std::wstring& pipe_name, const std::vector<std::wstring>& extra_args = {});

}  // namespace faultbay::test

#endif  // FAULTBAY_MINIDUMP_TEST_CRASHING_CLIENT_WIN_H_
