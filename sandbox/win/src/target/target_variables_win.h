// The globals of this executable that the broker fills in a sandboxed child before it
// runs. The child runs the same image at the same address as the broker (checked
// through the two image markers before anything is written), so the broker writes
// each one at its own address of the same variable in the child
// (WriteProcessMemory). A child that nobody set up keeps the defaults below: zero,
// and 7 (unchanged) for the integrity level.
//
// Sizes are part of what the broker copies; each is asserted.
#ifndef SANDBOX_WIN_SRC_TARGET_TARGET_VARIABLES_WIN_H_
#define SANDBOX_WIN_SRC_TARGET_TARGET_VARIABLES_WIN_H_

#include <stddef.h>
#include <stdint.h>

namespace sandbox {

// Which kinds of handle the child's handle closer closes, one byte each, copied as
// one 5-byte block.
#pragma pack(push, 1)
struct HandleCloseFlags {
  uint8_t enabled = 0;
  uint8_t shell_global_counters = 0;  // "*\windows_shell_global_counters" sections
  uint8_t device_api = 0;             // "\Device\DeviceApi" files
  uint8_t ksec_dd = 0;                // "\Device\KsecDD" files
  uint8_t alpc_ports = 0;             // "ALPC Port" objects
};
#pragma pack(pop)
static_assert(sizeof(HandleCloseFlags) == 5);

// ntdll functions that interceptors use instead of the import table (they can run
// before the process is initialised). The broker resolves them in its own process and
// copies the table; the order is fixed.
#pragma pack(push, 8)
struct SystemFunctionTable {
  uint64_t initialized;
  void* NtAllocateVirtualMemory;
  void* NtCreateFile;
  void* NtCreateSection;
  void* NtClose;
  void* NtDuplicateObject;
  void* NtFreeVirtualMemory;
  void* NtMapViewOfSection;
  void* NtOpenThread;
  void* NtOpenProcessTokenEx;
  void* NtProtectVirtualMemory;
  void* NtQueryAttributesFile;
  void* NtQueryFullAttributesFile;
  void* NtQueryObject;
  void* NtQuerySection;
  void* NtQueryVirtualMemory;
  void* NtSetInformationFile;
  void* NtSignalAndWaitForSingleObject;
  void* NtUnmapViewOfSection;
  void* NtWaitForSingleObject;
  void* RtlAllocateHeap;
  void* RtlAnsiStringToUnicodeString;
  void* RtlCompareUnicodeString;
  void* RtlCreateHeap;
  void* RtlDestroyHeap;
  void* RtlFreeHeap;
  void* RtlNtStatusToDosError;
  void* _strnicmp;
  void* strlen;
  void* wcslen;
  void* memcpy;
};
#pragma pack(pop)
static_assert(sizeof(SystemFunctionTable) == 248);
static_assert(offsetof(SystemFunctionTable, NtAllocateVirtualMemory) == 8);
static_assert(offsetof(SystemFunctionTable, memcpy) == 240);

// Number of entries of the table of unpatched entry points (indexed by interceptor id).
inline constexpr size_t kMaxInterceptorIds = 20;

// Two fixed, distinct, non-zero values; the broker reads them from the child to check
// that the child runs this image at this address.
extern "C" const volatile uint32_t g_sandbox_image_marker_a;
extern "C" const volatile uint32_t g_sandbox_image_marker_b;

// Non-zero (the child's handle of the shared section) makes this process a target.
extern "C" volatile uint64_t g_shared_section;
extern "C" volatile uint64_t g_shared_ipc_size;
extern "C" volatile uint64_t g_shared_policy_size;
extern "C" volatile uint64_t g_shared_delegate_data_size;
extern "C" HandleCloseFlags g_handle_close_flags;
extern "C" volatile uint32_t g_delayed_integrity_level;
extern "C" volatile uint64_t g_delayed_mitigations;
extern "C" volatile uint64_t g_starting_mitigations;
extern "C" SystemFunctionTable g_system_functions;
// Where each interceptor reaches the system's own function (a copied stub or a
// trampoline), by interceptor id.
extern "C" void* volatile g_original_entry_points[kMaxInterceptorIds];
// The child patch description (export-table and unload records), 0 when none.
extern "C" volatile uint64_t g_child_patch_description;

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_TARGET_VARIABLES_WIN_H_
