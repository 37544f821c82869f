// Signatures of the ntdll functions in g_system_functions that the target's IPC and
// mapping code calls, and the status values it tests. (ntdll's own headers are not
// part of the SDK that MinGW ships in full.)
#ifndef SANDBOX_WIN_SRC_PLATFORM_SYSTEM_FUNCTION_TYPES_WIN_H_
#define SANDBOX_WIN_SRC_PLATFORM_SYSTEM_FUNCTION_TYPES_WIN_H_

#include <stddef.h>

#include "base/win/windows_include.h"

namespace sandbox {

using NtStatus = LONG;
inline constexpr NtStatus kStatusSuccess = 0;
inline constexpr NtStatus kStatusTimeout = 0x102;

using NtSignalAndWaitForSingleObjectFunction = NtStatus(NTAPI*)(HANDLE signal, HANDLE wait,
                                                                BOOLEAN alertable,
                                                                LARGE_INTEGER* timeout);
using NtWaitForSingleObjectFunction = NtStatus(NTAPI*)(HANDLE handle, BOOLEAN alertable,
                                                       LARGE_INTEGER* timeout);
// SECTION_INHERIT: 1 ViewShare, 2 ViewUnmap.
using NtMapViewOfSectionFunction = NtStatus(NTAPI*)(HANDLE section, HANDLE process,
                                                    void** base, ULONG_PTR zero_bits,
                                                    SIZE_T commit_size,
                                                    LARGE_INTEGER* section_offset,
                                                    SIZE_T* view_size, DWORD inherit,
                                                    ULONG allocation_type, ULONG protection);
using NtUnmapViewOfSectionFunction = NtStatus(NTAPI*)(HANDLE process, void* base);
using MemcpyFunction = void*(__cdecl*)(void* destination, const void* source, size_t size);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_PLATFORM_SYSTEM_FUNCTION_TYPES_WIN_H_
