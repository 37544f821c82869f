// The interceptors that live in this executable: the functions an intercepted system
// function jumps to in a target. Each has the exact signature of the function it
// replaces and reaches the system's own function through the table of unpatched entry
// points (g_original_entry_points, filled by the broker) at its id; nothing else of
// the runtime library or of the import table is used, because an interceptor can run
// before the process is initialised.
//
// The interceptors are declared by kind: the section-mapping and section-creation
// ones (ids 0, 1, 18) in section_interceptors_win.h, the file ones (9 to 13) in
// filesystem_interceptors_win.h, the thread, process and token ones (2 to 8) in
// process_thread_interceptors_win.h, CreateThread (14) in create_thread_interceptor_win.h
// and the GDI start-up replacements (15 to 17) in gdi_interceptors_win.h. Each counts
// its calls per id (InterceptorCallCount), so a test can see it ran.
//
//   const void* address = InterceptorAddress(kNtOpenThreadId);  // same in the child
#ifndef SANDBOX_WIN_SRC_TARGET_INTERCEPTORS_WIN_H_
#define SANDBOX_WIN_SRC_TARGET_INTERCEPTORS_WIN_H_

#include <stdint.h>

#include "base/win/windows_include.h"

#include <winternl.h>

#include "sandbox/win/src/target/create_thread_interceptor_win.h"
#include "sandbox/win/src/target/filesystem_interceptors_win.h"
#include "sandbox/win/src/target/gdi_interceptors_win.h"
#include "sandbox/win/src/target/process_thread_interceptors_win.h"
#include "sandbox/win/src/target/section_interceptors_win.h"

namespace sandbox {

// The signatures of the intercepted functions (and of their unpatched entry points).
using NtMapViewOfSectionFunction = NTSTATUS(NTAPI*)(HANDLE section, HANDLE process,
                                                    PVOID* base, ULONG_PTR zero_bits,
                                                    SIZE_T commit_size,
                                                    PLARGE_INTEGER offset, PSIZE_T view_size,
                                                    ULONG inherit, ULONG allocation_type,
                                                    ULONG protect);
using NtUnmapViewOfSectionFunction = NTSTATUS(NTAPI*)(HANDLE process, PVOID base);


// The interceptor of `id` (an InterceptorId), or null for ids without one in this
// executable yet.
const void* InterceptorAddress(uint32_t id);

// How often the interceptor of `id` ran in this process (0 for unknown ids).
uint64_t InterceptorCallCount(uint32_t id);
// Counts one run of the interceptor of `id` (below kMaxInterceptorIds); lock-free.
void CountInterceptorCall(uint32_t id);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_INTERCEPTORS_WIN_H_
