// The thread, process and token interceptors of a target. They run inside intercepted
// system calls: only resolved system functions, the shared section and the target
// state are used (no CRT, no imports).
#include "sandbox/win/src/target/process_thread_interceptors_win.h"

#include <stdint.h>

#include "sandbox/win/src/interception/interceptor_ids.h"
#include "sandbox/win/src/ipc/ipc_tags.h"
#include "sandbox/win/src/target/interceptor_support_win.h"
#include "sandbox/win/src/target/interceptors_win.h"
#include "sandbox/win/src/target/ipc_client_win.h"
#include "sandbox/win/src/target/target_shared_memory_win.h"
#include "sandbox/win/src/target/target_state.h"
#include "sandbox/win/src/target/target_variables_win.h"

namespace sandbox {
namespace {

using NtDuplicateObjectFunction = NTSTATUS(NTAPI*)(HANDLE source_process, HANDLE source,
                                                   HANDLE target_process, PHANDLE target,
                                                   ACCESS_MASK access, ULONG attributes,
                                                   ULONG options);

template <typename Function>
Function Original(uint32_t id) {
  return reinterpret_cast<Function>(g_original_entry_points[id]);
}

// Object attributes of an open by client id: absent, or naming nothing.
bool AttributesNameNothing(const OBJECT_ATTRIBUTES* attributes) {
  if (!attributes) return true;
  if (!IsUserMemoryReadable(attributes, sizeof(*attributes))) return false;
  return !attributes->RootDirectory && !attributes->ObjectName && attributes->Attributes == 0 &&
         !attributes->SecurityDescriptor && !attributes->SecurityQualityOfService;
}

// A handle of this process duplicated from one of its pseudo handles.
NTSTATUS DuplicateOwn(HANDLE pseudo, ACCESS_MASK access, PHANDLE out) {
  auto duplicate =
      reinterpret_cast<NtDuplicateObjectFunction>(g_system_functions.NtDuplicateObject);
  if (!duplicate) return kNtStatusAccessDenied;
  HANDLE handle = nullptr;
  const NTSTATUS status = duplicate(CurrentProcessPseudoHandle(), pseudo,
                                    CurrentProcessPseudoHandle(), &handle, access, 0, 0);
  if (status >= 0) *out = handle;
  return status;
}

// Forwards and returns whether the broker handled the call.
bool Forward(IpcTag tag, const IpcArg* args, uint32_t count, IpcAnswer* answer) {
  void* area = TargetIpcArea();
  if (!area) return false;
  return ForwardCall(area, tag, args, count, answer) == kSandboxOk;
}

// A handle the broker duplicated into this process, or the system's own status.
NTSTATUS ForwardForHandle(IpcTag tag, const IpcArg* args, uint32_t count, NTSTATUS original,
                          PHANDLE out) {
  IpcAnswer answer = {};
  if (!Forward(tag, args, count, &answer)) return original;
  const auto status = static_cast<NTSTATUS>(answer.status);
  if (status >= 0) *out = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(answer.handle));
  return status;
}

NTSTATUS ForwardProcessToken(NTSTATUS original, HANDLE process, ACCESS_MASK access,
                             ULONG attributes, PHANDLE token) {
  if (original >= 0 || process != CurrentProcessPseudoHandle() || TargetStateValue() < 1 ||
      !IsUserMemoryWritable(token, sizeof(*token))) {
    return original;
  }
  const IpcArg args[] = {IpcArg::Uint32(access), IpcArg::Uint32(attributes)};
  return ForwardForHandle(IpcTag::kNtOpenProcessTokenEx, args, 2, original, token);
}

}  // namespace

NTSTATUS NTAPI TargetNtSetInformationThread(HANDLE thread, THREADINFOCLASS info_class,
                                            PVOID info, ULONG length) {
  CountInterceptorCall(kNtSetInformationThreadId);
  // Until the target reverts by itself, nobody may take its impersonation token away.
  if (static_cast<ULONG>(info_class) == kThreadImpersonationTokenClass &&
      TargetStateValue() < 2) {
    return kNtStatusSuccess;
  }
  return Original<NtSetInformationThreadFunction>(kNtSetInformationThreadId)(
      thread, info_class, info, length);
}

NTSTATUS NTAPI TargetNtOpenThreadToken(HANDLE thread, ACCESS_MASK access, BOOLEAN open_as_self,
                                       PHANDLE token) {
  CountInterceptorCall(kNtOpenThreadTokenId);
  // While the thread still impersonates its initial token, the access check must be
  // made against that token, not against the (restricted) process token.
  if (TargetStateValue() <= 1) open_as_self = FALSE;
  return Original<NtOpenThreadTokenFunction>(kNtOpenThreadTokenId)(thread, access, open_as_self,
                                                                   token);
}

NTSTATUS NTAPI TargetNtOpenThreadTokenEx(HANDLE thread, ACCESS_MASK access,
                                         BOOLEAN open_as_self, ULONG attributes, PHANDLE token) {
  CountInterceptorCall(kNtOpenThreadTokenExId);
  if (TargetStateValue() <= 1) open_as_self = FALSE;
  return Original<NtOpenThreadTokenExFunction>(kNtOpenThreadTokenExId)(
      thread, access, open_as_self, attributes, token);
}

NTSTATUS NTAPI TargetNtOpenThread(PHANDLE thread, ACCESS_MASK access,
                                  POBJECT_ATTRIBUTES attributes, PCLIENT_ID client_id) {
  CountInterceptorCall(kNtOpenThreadId);
  const NTSTATUS original = Original<NtOpenThreadFunction>(kNtOpenThreadId)(
      thread, access, attributes, client_id);
  if (original >= 0 || TargetStateValue() < 1) return original;
  if (!IsUserMemoryWritable(thread, sizeof(*thread)) || !AttributesNameNothing(attributes) ||
      !IsUserMemoryReadable(client_id, sizeof(*client_id)) || client_id->UniqueProcess) {
    return original;
  }
  const auto thread_id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(client_id->UniqueThread));
  if (thread_id == CurrentThreadIdFromTeb()) {
    return DuplicateOwn(CurrentThreadPseudoHandle(), access, thread);
  }
  const IpcArg args[] = {IpcArg::Uint32(access), IpcArg::Uint32(thread_id)};
  return ForwardForHandle(IpcTag::kNtOpenThread, args, 2, original, thread);
}

NTSTATUS NTAPI TargetNtOpenProcess(PHANDLE process, ACCESS_MASK access,
                                   POBJECT_ATTRIBUTES attributes, PCLIENT_ID client_id) {
  CountInterceptorCall(kNtOpenProcessId);
  const NTSTATUS original = Original<NtOpenProcessFunction>(kNtOpenProcessId)(
      process, access, attributes, client_id);
  if (original >= 0 || TargetStateValue() < 1) return original;
  if (!IsUserMemoryWritable(process, sizeof(*process)) || !AttributesNameNothing(attributes) ||
      !IsUserMemoryReadable(client_id, sizeof(*client_id)) ||
      static_cast<uint32_t>(reinterpret_cast<uintptr_t>(client_id->UniqueProcess)) !=
          CurrentProcessIdFromTeb()) {
    return original;
  }
  if (access & MAXIMUM_ALLOWED) access |= GENERIC_ALL;
  const NTSTATUS status = DuplicateOwn(CurrentProcessPseudoHandle(), access, process);
  return status >= 0 ? status : original;
}

NTSTATUS NTAPI TargetNtOpenProcessToken(HANDLE process, ACCESS_MASK access, PHANDLE token) {
  CountInterceptorCall(kNtOpenProcessTokenId);
  const NTSTATUS original =
      Original<NtOpenProcessTokenFunction>(kNtOpenProcessTokenId)(process, access, token);
  return ForwardProcessToken(original, process, access, 0, token);
}

NTSTATUS NTAPI TargetNtOpenProcessTokenEx(HANDLE process, ACCESS_MASK access, ULONG attributes,
                                          PHANDLE token) {
  CountInterceptorCall(kNtOpenProcessTokenExId);
  const NTSTATUS original = Original<NtOpenProcessTokenExFunction>(kNtOpenProcessTokenExId)(
      process, access, attributes, token);
  return ForwardProcessToken(original, process, access, attributes, token);
}

bool CreateThreadThroughBroker(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size,
                               LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                               LPDWORD thread_id, HANDLE* thread) {
  if (attributes || !start || TargetStateValue() < 1 ||
      (thread_id && !IsUserMemoryWritable(thread_id, sizeof(*thread_id)))) {
    return false;
  }
  const IpcArg args[] = {IpcArg::Pointer(stack_size),
                         IpcArg::Pointer(reinterpret_cast<uintptr_t>(start)),
                         IpcArg::Pointer(reinterpret_cast<uintptr_t>(parameter)),
                         IpcArg::Uint32(flags)};
  IpcAnswer answer = {};
  if (!Forward(IpcTag::kCreateThread, args, 4, &answer)) return false;
  *thread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(answer.handle));
  SetLastErrorInTeb(answer.status);
  if (thread_id && *thread && answer.extended_count >= 1) {
    *thread_id = static_cast<DWORD>(answer.extended[0]);
  }
  return true;
}

}  // namespace sandbox
