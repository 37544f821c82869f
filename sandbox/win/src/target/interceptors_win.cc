// The call counters of every interceptor and the table of their addresses. The
// counters are bumped in a target on any thread, possibly before the runtime library
// is initialised: lock-free, no CRT, no imports.
#include "sandbox/win/src/target/interceptors_win.h"

#include "sandbox/win/src/interception/interceptor_ids.h"
#include "sandbox/win/src/target/target_state.h"
#include "sandbox/win/src/target/target_variables_win.h"

namespace sandbox {
namespace {

static_assert(kInterceptorIdCount <= kMaxInterceptorIds);

// Calls per interceptor id; read by tests in the target.
constinit uint64_t g_interceptor_calls[kMaxInterceptorIds] = {};

}  // namespace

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

void CountInterceptorCall(uint32_t id) {
  if (id < kMaxInterceptorIds) __atomic_fetch_add(&g_interceptor_calls[id], 1, __ATOMIC_RELAXED);
}

uint64_t InterceptorCallCount(uint32_t id) {
  if (id >= kMaxInterceptorIds) return 0;
  return __atomic_load_n(&g_interceptor_calls[id], __ATOMIC_RELAXED);
}

}  // namespace sandbox
