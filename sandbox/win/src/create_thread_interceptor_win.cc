// The CreateThread interceptor. It is reached only through kernel32's export table,
// so kernel32 is loaded and initialised whenever it runs; still, it uses kernel32 only
// for GetThreadId and sets the last error in the thread's own block.
#include "sandbox/win/src/create_thread_interceptor_win.h"

#include <intrin.h>

#include "sandbox/win/src/interceptor_ids.h"
#include "sandbox/win/src/interceptors_win.h"
#include "sandbox/win/src/ipc_client_win.h"
#include "sandbox/win/src/target_shared_memory_win.h"
#include "sandbox/win/src/target_state.h"
#include "sandbox/win/src/target_variables_win.h"

namespace sandbox {
namespace {

// The LastErrorValue field of the 64-bit thread environment block.
constexpr unsigned long kTebLastErrorOffset = 0x68;

}  // namespace

HANDLE ForwardCreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size,
                           LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                           LPDWORD thread_id) {
  if (attributes || !start || TargetStateValue() < 1) return nullptr;
  void* area = TargetIpcArea();
  if (!area) return nullptr;
  const IpcArg args[] = {IpcArg::Pointer(stack_size),
                         IpcArg::Pointer(reinterpret_cast<uint64_t>(start)),
                         IpcArg::Pointer(reinterpret_cast<uint64_t>(parameter)),
                         IpcArg::Uint32(flags)};
  IpcAnswer answer;
  if (ForwardCall(area, IpcTag::kCreateThread, args, 4, &answer) != kSandboxOk ||
      answer.outcome != kSandboxOk || !answer.handle) {
    return nullptr;
  }
  __writegsdword(kTebLastErrorOffset, answer.status);
  HANDLE thread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(answer.handle));
  if (thread_id) *thread_id = GetThreadId(thread);
  return thread;
}

HANDLE WINAPI TargetCreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size,
                                 LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                                 LPDWORD thread_id) {
  CountInterceptorCall(kCreateThreadId);
  auto original = reinterpret_cast<CreateThreadFunction>(g_original_entry_points[kCreateThreadId]);
  if (original && CurrentTargetState().csrss_connected) {
    HANDLE thread = original(attributes, stack_size, start, parameter, flags, thread_id);
    if (thread) return thread;
  }
  return ForwardCreateThread(attributes, stack_size, start, parameter, flags, thread_id);
}

}  // namespace sandbox
