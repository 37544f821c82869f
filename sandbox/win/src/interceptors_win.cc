// The section-mapping and CreateThread interceptors, the call counters of every
// interceptor and the table of their addresses. They run in a target on any thread,
// possibly before the runtime library is initialised: only the table of unpatched
// entry points, the lock-free target state and this file's counters are used (no CRT,
// no imports).
#include "sandbox/win/src/interceptors_win.h"

#include "sandbox/win/src/interceptor_ids.h"
#include "sandbox/win/src/target_state.h"
#include "sandbox/win/src/target_variables_win.h"

namespace sandbox {
namespace {

static_assert(kInterceptorIdCount <= kMaxInterceptorIds);

// Calls per interceptor id; read by tests in the target.
constinit uint64_t g_interceptor_calls[kMaxInterceptorIds] = {};

template <typename Function>
inline Function Original(uint32_t id) {
  return reinterpret_cast<Function>(g_original_entry_points[id]);
}

}  // namespace

void CountInterceptorCall(uint32_t id) {
  __atomic_fetch_add(&g_interceptor_calls[id], 1, __ATOMIC_RELAXED);
}

NTSTATUS NTAPI TargetNtMapViewOfSection(HANDLE section, HANDLE process, PVOID* base,
                                        ULONG_PTR zero_bits, SIZE_T commit_size,
                                        PLARGE_INTEGER offset, PSIZE_T view_size, ULONG inherit,
                                        ULONG allocation_type, ULONG protect) {
  CountInterceptorCall(kNtMapViewOfSectionId);
  return Original<NtMapViewOfSectionFunction>(kNtMapViewOfSectionId)(
      section, process, base, zero_bits, commit_size, offset, view_size, inherit,
      allocation_type, protect);
}

NTSTATUS NTAPI TargetNtUnmapViewOfSection(HANDLE process, PVOID base) {
  CountInterceptorCall(kNtUnmapViewOfSectionId);
  return Original<NtUnmapViewOfSectionFunction>(kNtUnmapViewOfSectionId)(process, base);
}

HANDLE WINAPI TargetCreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stack_size,
                                 LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                                 LPDWORD thread_id) {
  CountInterceptorCall(kCreateThreadId);
  // Without CSRSS the system cannot make the thread: the broker does.
  HANDLE thread = nullptr;
  if (!CurrentTargetState().csrss_connected &&
      CreateThreadThroughBroker(attributes, stack_size, start, parameter, flags, thread_id,
                                &thread)) {
    return thread;
  }
  thread = Original<CreateThreadFunction>(kCreateThreadId)(attributes, stack_size, start,
                                                           parameter, flags, thread_id);
  if (thread || !CurrentTargetState().csrss_connected) return thread;
  HANDLE brokered = nullptr;
  return CreateThreadThroughBroker(attributes, stack_size, start, parameter, flags, thread_id,
                                   &brokered)
             ? brokered
             : thread;
}

const void* InterceptorAddress(uint32_t id) {
  switch (id) {
    case kNtMapViewOfSectionId:
      return reinterpret_cast<const void*>(&TargetNtMapViewOfSection);
    case kNtUnmapViewOfSectionId:
      return reinterpret_cast<const void*>(&TargetNtUnmapViewOfSection);
    case kNtSetInformationThreadId:
      return reinterpret_cast<const void*>(&TargetNtSetInformationThread);
    case kNtOpenThreadTokenId:
      return reinterpret_cast<const void*>(&TargetNtOpenThreadToken);
    case kNtOpenThreadTokenExId:
      return reinterpret_cast<const void*>(&TargetNtOpenThreadTokenEx);
    case kNtOpenThreadId:
      return reinterpret_cast<const void*>(&TargetNtOpenThread);
    case kNtOpenProcessId:
      return reinterpret_cast<const void*>(&TargetNtOpenProcess);
    case kNtOpenProcessTokenId:
      return reinterpret_cast<const void*>(&TargetNtOpenProcessToken);
    case kNtOpenProcessTokenExId:
      return reinterpret_cast<const void*>(&TargetNtOpenProcessTokenEx);
    case kNtCreateFileId:
      return reinterpret_cast<const void*>(&TargetNtCreateFile);
    case kNtOpenFileId:
      return reinterpret_cast<const void*>(&TargetNtOpenFile);
    case kNtQueryAttributesFileId:
      return reinterpret_cast<const void*>(&TargetNtQueryAttributesFile);
    case kNtQueryFullAttributesFileId:
      return reinterpret_cast<const void*>(&TargetNtQueryFullAttributesFile);
    case kNtSetInformationFileId:
      return reinterpret_cast<const void*>(&TargetNtSetInformationFile);
    case kCreateThreadId:
      return reinterpret_cast<const void*>(&TargetCreateThread);
    default:
      return nullptr;
  }
}

uint64_t InterceptorCallCount(uint32_t id) {
  if (id >= kMaxInterceptorIds) return 0;
  return __atomic_load_n(&g_interceptor_calls[id], __ATOMIC_RELAXED);
}

}  // namespace sandbox
