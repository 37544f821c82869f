// Signatures of the ntdll memory, object and string functions in g_system_functions
// that the target's section-mapping and section-creation interceptors call, and the
// values they pass. (ntdll's own headers are not part of the SDK that MinGW ships in
// full; system_function_types_win.h has those of the IPC client.)
#ifndef SANDBOX_WIN_SRC_PLATFORM_NT_MEMORY_FUNCTIONS_WIN_H_
#define SANDBOX_WIN_SRC_PLATFORM_NT_MEMORY_FUNCTIONS_WIN_H_

#include "base/win/windows_include.h"
#include "sandbox/win/src/platform/system_function_types_win.h"

#include <winternl.h>

namespace sandbox {

inline constexpr NtStatus kStatusUnsuccessful = static_cast<NtStatus>(0xC0000001);
inline constexpr NtStatus kStatusInvalidImageFormat = static_cast<NtStatus>(0xC000007B);
inline constexpr NtStatus kStatusProcedureNotFound = static_cast<NtStatus>(0xC000007A);
inline constexpr NtStatus kStatusNoMemory = static_cast<NtStatus>(0xC0000017);
inline constexpr NtStatus kStatusNotFound = static_cast<NtStatus>(0xC0000225);

// Classes of NtQueryVirtualMemory, NtQuerySection and NtQueryObject.
inline constexpr int kMemoryBasicInformation = 0;
inline constexpr int kMemoryMappedFilenameInformation = 2;
inline constexpr int kSectionBasicInformation = 0;
inline constexpr int kObjectNameInformationClass = 1;

// The current-process pseudo handle, without the import.
inline HANDLE CurrentProcessPseudoHandle() {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));
}

// SECTION_BASIC_INFORMATION.
struct SectionBasicInformation {
  void* base_address;
  ULONG attributes;
  LARGE_INTEGER size;
};

using NtQueryVirtualMemoryFunction = NtStatus(NTAPI*)(HANDLE process, const void* address,
                                                      int information_class, void* information,
                                                      SIZE_T length, SIZE_T* returned);
using NtAllocateVirtualMemoryFunction = NtStatus(NTAPI*)(HANDLE process, void** base,
                                                         ULONG_PTR zero_bits, SIZE_T* size,
                                                         ULONG allocation_type, ULONG protect);
using NtFreeVirtualMemoryFunction = NtStatus(NTAPI*)(HANDLE process, void** base, SIZE_T* size,
                                                     ULONG free_type);
using NtProtectVirtualMemoryFunction = NtStatus(NTAPI*)(HANDLE process, void** base,
                                                        SIZE_T* size, ULONG protect,
                                                        ULONG* old_protect);
using NtQuerySectionFunction = NtStatus(NTAPI*)(HANDLE section, int information_class,
                                                void* information, SIZE_T length,
                                                SIZE_T* returned);
using NtQueryObjectFunction = NtStatus(NTAPI*)(HANDLE handle, int information_class,
                                               void* information, ULONG length, ULONG* returned);
using NtDuplicateObjectFunction = NtStatus(NTAPI*)(HANDLE source_process, HANDLE source,
                                                   HANDLE target_process, HANDLE* target,
                                                   ACCESS_MASK access, ULONG attributes,
                                                   ULONG options);
using NtCreateSectionFunction = NtStatus(NTAPI*)(HANDLE* section, ACCESS_MASK access,
                                                 POBJECT_ATTRIBUTES attributes,
                                                 LARGE_INTEGER* maximum_size, ULONG protection,
                                                 ULONG allocation_attributes, HANDLE file);
using RtlAnsiStringToUnicodeStringFunction = NtStatus(NTAPI*)(UNICODE_STRING* destination,
                                                              const ANSI_STRING* source,
                                                              BOOLEAN allocate);
using RtlCompareUnicodeStringFunction = LONG(NTAPI*)(const UNICODE_STRING* a,
                                                     const UNICODE_STRING* b,
                                                     BOOLEAN case_insensitive);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_PLATFORM_NT_MEMORY_FUNCTIONS_WIN_H_
