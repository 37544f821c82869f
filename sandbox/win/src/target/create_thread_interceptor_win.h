// The CreateThread interceptor of a target (id 14), which reaches kernel32's function
// through the export-table patch made when kernel32 maps; installed only for targets
// whose policy disconnects CSRSS, where a thread cannot always be made by the process
// itself. While the CSRSS-connected flag of TargetState is false the call goes to the
// broker at once; before that it goes to the system first and to the broker only when
// the system made no thread.
#ifndef SANDBOX_WIN_SRC_TARGET_CREATE_THREAD_INTERCEPTOR_WIN_H_
#define SANDBOX_WIN_SRC_TARGET_CREATE_THREAD_INTERCEPTOR_WIN_H_

#include "base/win/windows_include.h"

namespace sandbox {

HANDLE WINAPI TargetCreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size,
                                 LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                                 LPDWORD thread_id);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_CREATE_THREAD_INTERCEPTOR_WIN_H_
