// The handles that another process holds, counted by object type from the system's
// handle list, for tests that check a long-running process (a crash handler under a
// storm of clients) leaves no handle of any kind behind.
//
//   kestrel_test::HandleKinds before = kestrel_test::QuietHandleKinds(process, 6000);
//   ...  // clients come and go
//   kestrel_test::HandleKinds after = kestrel_test::HandleKindsBackTo(process, before, 2,
//                                                                    30000, &waited_ms);
//   EXPECT_TRUE(kestrel_test::NoKindAbove(after, before, 2))
//       << kestrel_test::HandleKindChanges(before, after);
//
// GetProcessHandleCount answers 0 for every process under Wine; the system list
// (NtQuerySystemInformation) is kept by both systems, and each handle's type is asked
// with NtQueryObject on a duplicate.
#ifndef TEST_SYSTEM_HANDLE_KINDS_WIN_H_
#define TEST_SYSTEM_HANDLE_KINDS_WIN_H_

#include <map>
#include <string>

#include "base/win/windows_include.h"

namespace kestrel_test {

// Handle counts by object type name ("Event", "Thread", "Key", ...); a type that could
// not be named counts as "type N" (its index in the system's list).
using HandleKinds = std::map<std::string, int>;

// The handles that `process` (which needs PROCESS_DUP_HANDLE) holds by kind; empty
// when the system list cannot be read.
HandleKinds SystemHandleKinds(HANDLE process);

int TotalHandles(const HandleKinds& kinds);

// "Event +2, Thread -1" for the kinds whose counts differ between `before` and
// `after`; "none" when none differ.
std::string HandleKindChanges(const HandleKinds& before, const HandleKinds& after);

// "Event 12, Thread 4".
std::string HandleKindsText(const HandleKinds& kinds);

// True when no kind of `handles` has more than `allowance` above `baseline`.
bool NoKindAbove(const HandleKinds& handles, const HandleKinds& baseline, int allowance);

// The handles of `process` once they have not changed for `quiet_ms` (at most a minute
// of waiting). The system's thread pool keeps an idle wait thread (a thread and its
// event) for a few seconds after its last wait is gone; a quiet time longer than that
// gives the process's steady state.
HandleKinds QuietHandleKinds(HANDLE process, ULONGLONG quiet_ms);

// Waits up to `timeout_ms` for the handles of `process` to come back to `baseline` (no
// kind more than `allowance` above it) and returns the last count seen; *waited_ms
// gets the time it took.
HandleKinds HandleKindsBackTo(HANDLE process, const HandleKinds& baseline, int allowance,
                              ULONGLONG timeout_ms, ULONGLONG* waited_ms);

}  // namespace kestrel_test

#endif  // TEST_SYSTEM_HANDLE_KINDS_WIN_H_
