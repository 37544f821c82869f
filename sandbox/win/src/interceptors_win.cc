// The interceptors of this executable. They run in a target on any thread, possibly
// before the runtime library is initialised: only the table of unpatched entry points,
// the lock-free target state and this file's counters are used (no CRT, no imports).
#include "sandbox/win/src/interceptors_win.h"

#include "sandbox/win/src/interceptor_ids.h"
#include "sandbox/win/src/target_state.h"
#include "sandbox/win/src/target_variables_win.h"

namespace sandbox {
namespace {

// Keeps every id below kInterceptorIdCount inside the counter array, so CountInterceptorCall does
// not silently drop a known interceptor's calls.
static_assert(kInterceptorIdCount <= kMaxInterceptorIds);

// Calls per interceptor id; read by tests in the target.
constinit uint64_t g_interceptor_calls[kMaxInterceptorIds] = {};

inline void CountCall(uint32_t id) { CountInterceptorCall(id); }

template <typename Function>
inline Function Original(uint32_t id) {
  return reinterpret_cast<Function>(g_original_entry_points[id]);
}

}  // namespace

NTSTATUS NTAPI TargetNtSetInformationThread(HANDLE thread, THREADINFOCLASS info_class,
                                            PVOID info, ULONG length) {
  CountCall(kNtSetInformationThreadId);
  // Until the target reverts by itself, nobody may take its impersonation token away.
  if (static_cast<ULONG>(info_class) == kThreadImpersonationTokenClass &&
      TargetStateValue() < 2) {
    return 0;  // STATUS_SUCCESS
  }
  return Original<NtSetInformationThreadFunction>(kNtSetInformationThreadId)(
      thread, info_class, info, length);
}

NTSTATUS NTAPI TargetNtOpenThreadToken(HANDLE thread, ACCESS_MASK access, BOOLEAN open_as_self,
                                       PHANDLE token) {
  CountCall(kNtOpenThreadTokenId);
  // While the thread still impersonates its initial token, the access check must be
  // made against that token, not against the (restricted) process token.
  if (TargetStateValue() <= 1) open_as_self = FALSE;
  return Original<NtOpenThreadTokenFunction>(kNtOpenThreadTokenId)(thread, access, open_as_self,
                                                                   token);
}

NTSTATUS NTAPI TargetNtOpenThreadTokenEx(HANDLE thread, ACCESS_MASK access,
                                         BOOLEAN open_as_self, ULONG attributes, PHANDLE token) {
  CountCall(kNtOpenThreadTokenExId);
  if (TargetStateValue() <= 1) open_as_self = FALSE;
  return Original<NtOpenThreadTokenExFunction>(kNtOpenThreadTokenExId)(
      thread, access, open_as_self, attributes, token);
}

NTSTATUS NTAPI TargetNtOpenThread(PHANDLE thread, ACCESS_MASK access,
                                  POBJECT_ATTRIBUTES attributes, PCLIENT_ID client_id) {
  CountCall(kNtOpenThreadId);
  return Original<NtOpenThreadFunction>(kNtOpenThreadId)(thread, access, attributes, client_id);
}

NTSTATUS NTAPI TargetNtOpenProcess(PHANDLE process, ACCESS_MASK access,
                                   POBJECT_ATTRIBUTES attributes, PCLIENT_ID client_id) {
  CountCall(kNtOpenProcessId);
  return Original<NtOpenProcessFunction>(kNtOpenProcessId)(process, access, attributes,
                                                           client_id);
}

NTSTATUS NTAPI TargetNtOpenProcessToken(HANDLE process, ACCESS_MASK access, PHANDLE token) {
  CountCall(kNtOpenProcessTokenId);
  return Original<NtOpenProcessTokenFunction>(kNtOpenProcessTokenId)(process, access, token);
}

NTSTATUS NTAPI TargetNtOpenProcessTokenEx(HANDLE process, ACCESS_MASK access, ULONG attributes,
                                          PHANDLE token) {
  CountCall(kNtOpenProcessTokenExId);
  return Original<NtOpenProcessTokenExFunction>(kNtOpenProcessTokenExId)(process, access,
                                                                         attributes, token);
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
    case kCreateThreadId:
      return reinterpret_cast<const void*>(&TargetCreateThread);
    case kGdiDllInitializeId:
      return reinterpret_cast<const void*>(&TargetGdiDllInitialize);
    case kGetStockObjectId:
      return reinterpret_cast<const void*>(&TargetGetStockObject);
    case kRegisterClassWId:
      return reinterpret_cast<const void*>(&TargetRegisterClassW);
    case kNtCreateSectionId:
      return reinterpret_cast<const void*>(&TargetNtCreateSection);
    default:
      return nullptr;
  }
}

// Threads may count the same id at once, so the increment is atomic and none is lost. Relaxed
// order is enough because no other data is published through the counter. An id out of range is
// ignored instead of writing past the array.
void CountInterceptorCall(uint32_t id) {
  if (id < kMaxInterceptorIds) __atomic_fetch_add(&g_interceptor_calls[id], 1, __ATOMIC_RELAXED);
}

// Uses the same bound as CountInterceptorCall. The value is a snapshot: other threads may raise it
// before the caller looks, so compare two readings around a call instead of expecting an absolute
// number.
uint64_t InterceptorCallCount(uint32_t id) {
  if (id >= kMaxInterceptorIds) return 0;
  return __atomic_load_n(&g_interceptor_calls[id], __ATOMIC_RELAXED);
}

}  // namespace sandbox
