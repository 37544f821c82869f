// A crashed client of the guard-page allocator: a child process of the test executable
// that builds an allocator's records in its own memory (a real pool of slots with
// inaccessible guard pages, the metadata table, the slot map, and optionally the
// lightweight detector's table), publishes their addresses as annotation objects of
// its module, registers with a handler's pipe and then faults where it is told.
//
//   auto child = SpawnAllocatorCrashClient(pipe, {L"--free=1", L"--touch=pool:3100"});
//   EXPECT_EQ(child->WaitForExit(60000), 0xC0000005u);
//
// The records are those of AllocatorImage::Make(pool, slots, ...) (and DetectorImage),
// so a test recomputes what the handler must find. Arguments (numbers in hex):
//   --pipe=NAME          the handler's pipe (required)
//   --annotation=NAME    the state's annotation: "sampguard-malloc" (default),
//                        "sampguard-heapstone" or "none"
//   --slots=N            slots of the pool (default 4)
//   --free=S             slot S's allocation freed: free trace, page made inaccessible
//   --slot-map=S:V       slot map entry S set to V
//   --double-free=S      double_free_at: slot S's allocation
//   --bad-free=S         bad_free_at: 16 bytes into slot S's allocation
//   --detector=N         also a detector (mode 1) with N entries, published as
//                        "lightweight-uaf-detector"
//   --touch=WHERE        the fault: "pool:OFFSET" reads pool_begin + OFFSET;
//                        "outside" reads an inaccessible page outside the pool; "null"
//                        reads address 0; "tagged:ID[,ID2]" reads through the poisoned
//                        pointer of ID in rax (with ID2's in rbx)
#ifndef COMPONENTS_SAMP_GUARD_TEST_ALLOCATOR_CRASH_CLIENT_WIN_H_
#define COMPONENTS_SAMP_GUARD_TEST_ALLOCATOR_CRASH_CLIENT_WIN_H_

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

#include "test/child_process.h"

namespace samp_guard::test {

enum AllocatorCrashClientResult : uint32_t {
  kAllocatorClientBadArguments = 30,
  kAllocatorClientSetUpFailed = 31,
  kAllocatorClientRegisterFailed = 32,
  kAllocatorClientNotCrashed = 33,
  // The client's own end when no handler terminates it.
  kAllocatorClientNoHandler = 0xFFFF7001,
};

std::optional<kestrel_test::ChildProcess> SpawnAllocatorCrashClient(
    const std::wstring& pipe_name, const std::vector<std::wstring>& args);

}  // namespace samp_guard::test

#endif  // COMPONENTS_SAMP_GUARD_TEST_ALLOCATOR_CRASH_CLIENT_WIN_H_
