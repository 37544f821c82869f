// The CreateThread interceptor. It is reached only through kernel32's export table,
// so kernel32 is loaded and initialised whenever it runs; the request to the broker is
// CreateThreadThroughBroker's (process_thread_interceptors_win.h).
#include "sandbox/win/src/target/create_thread_interceptor_win.h"

#include "sandbox/win/src/interception/interceptor_ids.h"
#include "sandbox/win/src/target/interceptors_win.h"
#include "sandbox/win/src/target/process_thread_interceptors_win.h"
#include "sandbox/win/src/target/target_state.h"
#include "sandbox/win/src/target/target_variables_win.h"

namespace sandbox {

HANDLE WINAPI TargetCreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size,
                                 LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                                 LPDWORD thread_id) {
  CountInterceptorCall(kCreateThreadId);
  // Without CSRSS the system cannot make the thread: the broker does.
  HANDLE thread = nullptr;
  if (!CurrentTargetState().csrss_connected) {
    (void)CreateThreadThroughBroker(attributes, stack_size, start, parameter, flags, thread_id,
                                    &thread);
    return thread;
  }
  auto original = reinterpret_cast<CreateThreadFunction>(g_original_entry_points[kCreateThreadId]);
  if (original) thread = original(attributes, stack_size, start, parameter, flags, thread_id);
  if (thread) return thread;
  HANDLE brokered = nullptr;
  return CreateThreadThroughBroker(attributes, stack_size, start, parameter, flags, thread_id,
                                   &brokered)
             ? brokered
             : thread;
}

}  // namespace sandbox
