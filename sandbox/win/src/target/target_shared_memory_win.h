// The target's view of its shared section (the handle the broker wrote into
// g_shared_section), mapped on first use and kept for the life of the process, and
// the addresses derived from it: the IPC area, the compiled rules and the delegate
// data. Like the IPC client, this runs in interceptors and calls only resolved system
// functions (NtMapViewOfSection, NtUnmapViewOfSection).
//
//   void* area = TargetIpcArea();
//   if (!area) return original_status;   // not a target, or the mapping failed
#ifndef SANDBOX_WIN_SRC_TARGET_TARGET_SHARED_MEMORY_WIN_H_
#define SANDBOX_WIN_SRC_TARGET_TARGET_SHARED_MEMORY_WIN_H_

#include <stddef.h>
#include <stdint.h>

namespace sandbox {

// The base of the whole section's view, mapping it (read-write, ViewUnmap) the first
// time. Null when this process is no target or the mapping fails; a later call tries
// again. Thread-safe: of racing mappers, one view is published (compare-and-swap) and
// the others are unmapped.
void* MapTargetSharedMemory();

// The IPC area (the view), or null.
void* TargetIpcArea();
// The compiled rules (view + IPC size), or null without a policy size.
const uint8_t* TargetCompiledRules();
// The delegate data (view + IPC size + policy size) and its size; null without data.
const uint8_t* TargetDelegateData(size_t* size);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_TARGET_SHARED_MEMORY_WIN_H_
