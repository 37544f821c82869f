// The target's private heap. Runs inside interceptors: no runtime library, no imports.
#include "sandbox/win/src/target/target_heap_win.h"

#include "base/win/windows_include.h"
#include "sandbox/win/src/target/target_variables_win.h"

namespace sandbox {
namespace {

using RtlCreateHeapFunction = void*(NTAPI*)(ULONG flags, void* base, SIZE_T reserve,
                                            SIZE_T commit, void* lock, void* parameters);
using RtlDestroyHeapFunction = void*(NTAPI*)(void* heap);
using RtlAllocateHeapFunction = void*(NTAPI*)(void* heap, ULONG flags, SIZE_T size);
using RtlFreeHeapFunction = BOOLEAN(NTAPI*)(void* heap, ULONG flags, void* memory);

void* volatile g_target_heap = nullptr;

}  // namespace

void* TargetHeap() {
  if (void* heap = __atomic_load_n(&g_target_heap, __ATOMIC_ACQUIRE)) return heap;
  if (!g_system_functions.initialized) return nullptr;
  auto create = reinterpret_cast<RtlCreateHeapFunction>(g_system_functions.RtlCreateHeap);
  auto destroy = reinterpret_cast<RtlDestroyHeapFunction>(g_system_functions.RtlDestroyHeap);
  if (!create || !destroy) return nullptr;
  void* heap = create(HEAP_GROWABLE, nullptr, 0, 0, nullptr, nullptr);
  if (!heap) return nullptr;
  void* expected = nullptr;
  if (!__atomic_compare_exchange_n(&g_target_heap, &expected, heap, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE)) {
    destroy(heap);
    return expected;
  }
  return heap;
}

void* TargetHeapAllocate(size_t size) {
  void* heap = TargetHeap();
  auto allocate = reinterpret_cast<RtlAllocateHeapFunction>(g_system_functions.RtlAllocateHeap);
  if (!heap || !allocate) return nullptr;
  return allocate(heap, HEAP_ZERO_MEMORY, size);
}

void TargetHeapFree(void* memory) {
  if (!memory) return;
  void* heap = __atomic_load_n(&g_target_heap, __ATOMIC_ACQUIRE);
  auto free = reinterpret_cast<RtlFreeHeapFunction>(g_system_functions.RtlFreeHeap);
  if (heap && free) free(heap, 0, memory);
}

}  // namespace sandbox
