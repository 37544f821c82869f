// What the forwarding interceptors share: checks of the caller's memory before it is
// read or written, this thread's ids and last error read from its thread environment
// block, and the status values they test. Like the interceptors, this runs inside
// intercepted system calls, possibly before the runtime library is initialised: it
// calls only resolved system functions (g_system_functions.NtQueryVirtualMemory) and
// reads the TEB through the gs segment.
//
//   if (!IsUserMemoryWritable(io_status, sizeof(*io_status))) return status;
//   if (client_id->UniqueThread == CurrentThreadIdFromTeb()) ...
#ifndef SANDBOX_WIN_SRC_TARGET_INTERCEPTOR_SUPPORT_WIN_H_
#define SANDBOX_WIN_SRC_TARGET_INTERCEPTOR_SUPPORT_WIN_H_

#include <stddef.h>
#include <stdint.h>

#include "base/win/windows_include.h"

#include <winternl.h>

namespace sandbox {

inline constexpr NTSTATUS kNtStatusSuccess = 0;
inline constexpr NTSTATUS kNtStatusAccessDenied = static_cast<NTSTATUS>(0xC0000022);

// The pseudo handles of the current process and thread.
inline HANDLE CurrentProcessPseudoHandle() {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}
inline HANDLE CurrentThreadPseudoHandle() {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-2));
}

// Whether all `size` bytes at `address` lie in committed pages that this process may
// read (or, with IsUserMemoryWritable, write), none of them a guard page. False for a
// null address, a range that wraps, or when NtQueryVirtualMemory is not resolved. The
// caller's memory is checked instead of touched: an interceptor has no exception
// handler, and a bad pointer must become the system's own failure, not a crash.
bool IsUserMemoryReadable(const void* address, size_t size);
bool IsUserMemoryWritable(const void* address, size_t size);

// This thread's and this process's ids (TEB ClientId) and its last-error value.
uint32_t CurrentThreadIdFromTeb();
uint32_t CurrentProcessIdFromTeb();
void SetLastErrorInTeb(uint32_t error);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_INTERCEPTOR_SUPPORT_WIN_H_
