// The target's private heap: a growable ntdll heap of its own, created the first time
// interceptor code needs memory (the module records of the export-table patching,
// converted names). Interceptors may run before the process heap and the runtime
// library are ready, so the heap is made and used through the resolved system
// functions only (RtlCreateHeap, RtlAllocateHeap, RtlFreeHeap, RtlDestroyHeap).
//
//   void* p = TargetHeapAllocate(64);
//   if (!p) return status;            // no system functions, or out of memory
//   ...
//   TargetHeapFree(p);
//
// Thread-safe without locks: racing creators publish with compare-and-swap, and a
// creator that loses destroys its own heap. The heap lives for the life of the
// process.
#ifndef SANDBOX_WIN_SRC_TARGET_TARGET_HEAP_WIN_H_
#define SANDBOX_WIN_SRC_TARGET_TARGET_HEAP_WIN_H_

#include <stddef.h>

namespace sandbox {

// The heap, created on first call; null when the system functions are not resolved
// or RtlCreateHeap fails (a later call tries again).
void* TargetHeap();

// `size` bytes of zeroed memory from the heap, or null.
void* TargetHeapAllocate(size_t size);
// Frees memory from TargetHeapAllocate; null is ignored.
void TargetHeapFree(void* memory);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_TARGET_HEAP_WIN_H_
