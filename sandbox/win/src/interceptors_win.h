// The interceptors that live in this executable: the functions an intercepted system
// function jumps to in a target. Each has the exact signature of the function it
// replaces and reaches the system's own function through the table of unpatched entry
// points (g_original_entry_points, filled by the broker) at its id; nothing else of
// the runtime library or of the import table is used, because an interceptor can run
// before the process is initialised.
//
// The section-mapping and section-creation interceptors (ids 0, 1, 18) are declared in
// section_interceptors_win.h, CreateThread (14) in create_thread_interceptor_win.h and
// the GDI start-up replacements (15-17) in gdi_interceptors_win.h.
//
// For now every interceptor here calls the system function and returns its result,
// except:
//   - NtSetInformationThread: setting the impersonation token (class 5) while the
//     target state is below 2 succeeds without doing anything, so that nobody drops
//     the initial token before the target lowers its rights itself;
//   - NtOpenThreadToken(Ex): while the state is at most 1 the open-as-self argument is
//     forced to false (the access check then uses the thread's token).
// Each counts its calls per id (InterceptorCallCount), so a test can see it ran.
//
//   const void* address = InterceptorAddress(kNtOpenThreadId);  // same in the child
#ifndef SANDBOX_WIN_SRC_INTERCEPTORS_WIN_H_
#define SANDBOX_WIN_SRC_INTERCEPTORS_WIN_H_

#include <stdint.h>

#include "base/win/windows_include.h"

#include <winternl.h>

#include "sandbox/win/src/create_thread_interceptor_win.h"
#include "sandbox/win/src/gdi_interceptors_win.h"
#include "sandbox/win/src/section_interceptors_win.h"

namespace sandbox {

// The signatures of the intercepted functions (and of their unpatched entry points).
using NtMapViewOfSectionFunction = NTSTATUS(NTAPI*)(HANDLE section, HANDLE process,
                                                    PVOID* base, ULONG_PTR zero_bits,
                                                    SIZE_T commit_size,
                                                    PLARGE_INTEGER offset, PSIZE_T view_size,
                                                    ULONG inherit, ULONG allocation_type,
                                                    ULONG protect);
using NtUnmapViewOfSectionFunction = NTSTATUS(NTAPI*)(HANDLE process, PVOID base);
using NtSetInformationThreadFunction = NTSTATUS(NTAPI*)(HANDLE thread, THREADINFOCLASS info_class,
                                                        PVOID info, ULONG length);
using NtOpenThreadTokenFunction = NTSTATUS(NTAPI*)(HANDLE thread, ACCESS_MASK access,
                                                   BOOLEAN open_as_self, PHANDLE token);
using NtOpenThreadTokenExFunction = NTSTATUS(NTAPI*)(HANDLE thread, ACCESS_MASK access,
                                                     BOOLEAN open_as_self, ULONG attributes,
                                                     PHANDLE token);
using NtOpenThreadFunction = NTSTATUS(NTAPI*)(PHANDLE thread, ACCESS_MASK access,
                                              POBJECT_ATTRIBUTES attributes,
                                              PCLIENT_ID client_id);
using NtOpenProcessFunction = NTSTATUS(NTAPI*)(PHANDLE process, ACCESS_MASK access,
                                               POBJECT_ATTRIBUTES attributes,
                                               PCLIENT_ID client_id);
using NtOpenProcessTokenFunction = NTSTATUS(NTAPI*)(HANDLE process, ACCESS_MASK access,
                                                    PHANDLE token);
using NtOpenProcessTokenExFunction = NTSTATUS(NTAPI*)(HANDLE process, ACCESS_MASK access,
                                                      ULONG attributes, PHANDLE token);
using CreateThreadFunction = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES attributes,
                                             SIZE_T stack_size,
                                             LPTHREAD_START_ROUTINE start, LPVOID parameter,
                                             DWORD flags, LPDWORD thread_id);

// The information class of NtSetInformationThread that sets the impersonation token.
inline constexpr ULONG kThreadImpersonationTokenClass = 5;

NTSTATUS NTAPI TargetNtSetInformationThread(HANDLE thread, THREADINFOCLASS info_class,
                                            PVOID info, ULONG length);
NTSTATUS NTAPI TargetNtOpenThreadToken(HANDLE thread, ACCESS_MASK access, BOOLEAN open_as_self,
                                       PHANDLE token);
NTSTATUS NTAPI TargetNtOpenThreadTokenEx(HANDLE thread, ACCESS_MASK access,
                                         BOOLEAN open_as_self, ULONG attributes, PHANDLE token);
NTSTATUS NTAPI TargetNtOpenThread(PHANDLE thread, ACCESS_MASK access,
                                  POBJECT_ATTRIBUTES attributes, PCLIENT_ID client_id);
NTSTATUS NTAPI TargetNtOpenProcess(PHANDLE process, ACCESS_MASK access,
                                   POBJECT_ATTRIBUTES attributes, PCLIENT_ID client_id);
NTSTATUS NTAPI TargetNtOpenProcessToken(HANDLE process, ACCESS_MASK access, PHANDLE token);
NTSTATUS NTAPI TargetNtOpenProcessTokenEx(HANDLE process, ACCESS_MASK access, ULONG attributes,
                                          PHANDLE token);

// The interceptor of `id` (an InterceptorId), or null for ids without one in this
// executable yet.
const void* InterceptorAddress(uint32_t id);

// How often the interceptor of `id` ran in this process (0 for unknown ids).
uint64_t InterceptorCallCount(uint32_t id);
// Counts one run of the interceptor of `id` (below kMaxInterceptorIds); lock-free.
void CountInterceptorCall(uint32_t id);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_INTERCEPTORS_WIN_H_
