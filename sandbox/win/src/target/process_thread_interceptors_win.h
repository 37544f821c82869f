// The thread, process and token interceptors of a target (ids 2 to 8), which every
// target gets, and the forwarding half of the CreateThread interceptor.
//
// Not forwarding:
//   - NtSetInformationThread: setting the impersonation token (class 5) while the
//     target state is below 2 succeeds without doing anything, so that nobody drops
//     the initial token before the target lowers its rights itself;
//   - NtOpenThreadToken(Ex): while the state is at most 1 the open-as-self argument is
//     forced to false (the access check then uses the thread's token).
// Forwarding, each only after the system's own call failed and once the target is
// initialised (state 1 or more):
//   - NtOpenThread: of a client id with a null process part and object attributes
//     that name nothing (no root, name, flags, security descriptor or quality of
//     service). The caller's own thread is duplicated here; any other thread id goes to
//     the broker (IPC tag 8), which opens only threads of this process.
//   - NtOpenProcess: the same checks, and the id must be this process's: the
//     current-process pseudo handle is then duplicated here with the desired access
//     (MAXIMUM_ALLOWED also adds GENERIC_ALL). Never forwarded.
//   - NtOpenProcessToken(Ex): of the current-process pseudo handle only, through the
//     broker (tag 9).
// Any failure on the way returns the system's own status.
//
// They run on whatever thread made the call, possibly before the runtime library is
// initialised, and use only resolved system functions and the shared section.
#ifndef SANDBOX_WIN_SRC_TARGET_PROCESS_THREAD_INTERCEPTORS_WIN_H_
#define SANDBOX_WIN_SRC_TARGET_PROCESS_THREAD_INTERCEPTORS_WIN_H_

#include "base/win/windows_include.h"

#include <winternl.h>

namespace sandbox {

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

// The broker's half of the CreateThread interceptor: asks the broker (tag 13) to
// create the thread in this process. Only for calls without security attributes, with
// a start address and a writable (or null) thread-id output, once the target is
// initialised. True when the broker answered: `*thread` is then its handle (null when
// the broker could not make it), this thread's last error the broker's Windows error,
// and `*thread_id` (if given) the new thread's id. False when nothing was forwarded.
bool CreateThreadThroughBroker(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size,
                               LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                               LPDWORD thread_id, HANDLE* thread);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_PROCESS_THREAD_INTERCEPTORS_WIN_H_
