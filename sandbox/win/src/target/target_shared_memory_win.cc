// The target's lazy mapping of its shared section.
#include "sandbox/win/src/target/target_shared_memory_win.h"

#include "base/win/windows_include.h"
#include "sandbox/win/src/platform/system_function_types_win.h"
#include "sandbox/win/src/target/target_variables_win.h"

namespace sandbox {
namespace {

constexpr DWORD kViewUnmap = 2;
// The current-process pseudo handle (kCurrentProcess without the import).
const HANDLE kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

void* volatile g_shared_memory = nullptr;

}  // namespace

void* MapTargetSharedMemory() {
  if (void* view = __atomic_load_n(&g_shared_memory, __ATOMIC_ACQUIRE)) return view;
  const uint64_t section = g_shared_section;
  auto map = reinterpret_cast<NtMapViewOfSectionFunction>(g_system_functions.NtMapViewOfSection);
  auto unmap =
      reinterpret_cast<NtUnmapViewOfSectionFunction>(g_system_functions.NtUnmapViewOfSection);
  if (!section || !map || !unmap) return nullptr;
  void* base = nullptr;
  SIZE_T size = 0;
  const NtStatus status =
      map(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(section)), kCurrentProcess, &base,
          0, 0, nullptr, &size, kViewUnmap, 0, PAGE_READWRITE);
  if (status < 0 || !base) return nullptr;
  void* expected = nullptr;
  if (!__atomic_compare_exchange_n(&g_shared_memory, &expected, base, false, __ATOMIC_ACQ_REL,
                                   __ATOMIC_ACQUIRE)) {
    unmap(kCurrentProcess, base);
    return expected;
  }
  return base;
}

void* TargetIpcArea() { return MapTargetSharedMemory(); }

const uint8_t* TargetCompiledRules() {
  if (!g_shared_policy_size) return nullptr;
  auto* view = static_cast<const uint8_t*>(MapTargetSharedMemory());
  return view ? view + g_shared_ipc_size : nullptr;
}

const uint8_t* TargetDelegateData(size_t* size) {
  *size = 0;
  if (!g_shared_delegate_data_size) return nullptr;
  auto* view = static_cast<const uint8_t*>(MapTargetSharedMemory());
  if (!view) return nullptr;
  *size = g_shared_delegate_data_size;
  return view + g_shared_ipc_size + g_shared_policy_size;
}

}  // namespace sandbox
