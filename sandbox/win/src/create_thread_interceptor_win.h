// The CreateThread interceptor of a target (id 14), which reaches kernel32's function
// through the export-table patch made when kernel32 maps; installed only for targets
// whose policy disconnects CSRSS, where a thread cannot always be made by the process
// itself. While the CSRSS-connected flag of TargetState is false the call goes to the
// broker at once; before that it goes to the system first and to the broker only when
// the system made no thread.
//
// ForwardCreateThread is the one place that asks the broker ("CreateThread", IPC tag
// 13: stack size, start address, parameter, creation flags): it refuses security
// attributes and a null start, needs the target state at least 1 and the shared
// section, and on a served answer returns its handle, sets the answer's Windows error
// as the last error and, when asked, the thread id. Null (last error untouched) on any
// failure.
#ifndef SANDBOX_WIN_SRC_CREATE_THREAD_INTERCEPTOR_WIN_H_
#define SANDBOX_WIN_SRC_CREATE_THREAD_INTERCEPTOR_WIN_H_

#include "base/win/windows_include.h"

namespace sandbox {

HANDLE WINAPI TargetCreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size,
                                 LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                                 LPDWORD thread_id);

HANDLE ForwardCreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size,
                           LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                           LPDWORD thread_id);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_CREATE_THREAD_INTERCEPTOR_WIN_H_
