// The interceptors of section creation and mapping in a target:
//
//   - NtMapViewOfSection (id 0): after a successful mapping of an image section with
//     execute access into this process (named by the current-process pseudo handle, as
//     the loader names it), and once kernel32.dll has been seen among the
//     mapped images (by its export directory's name), the module is looked up by its
//     export name and its file name, ignoring case, in the child patch description
//     (g_child_patch_description). A module marked for unloading is unmapped again and
//     the call fails with STATUS_UNSUCCESSFUL and a null base; a module with
//     export-table records gets them patched (module_export_patcher_win.h). Anything
//     else, and any problem on the way, leaves the system's answer as it was.
//   - NtUnmapViewOfSection (id 1): after a successful unmapping in this process, the
//     thunk block of that module is released.
//   - NtCreateSection (id 18): an image section (SEC_IMAGE, PAGE_EXECUTE, an access
//     with SECTION_MAP_EXECUTE, no object attributes, no maximum size) of a file whose
//     object name the policy's "NtCreateSection" rules (tag 14) give a section handle
//     for (action 8, the handle the broker made with PermitDllFile and this process
//     inherited) is answered with a duplicate of that handle, without the system call.
//     Everything else goes to the system.
//
// Interceptors run on any thread, possibly before the runtime library is initialised:
// they use g_system_functions, the table of unpatched entry points, the shared section
// and the private heap only.
#ifndef SANDBOX_WIN_SRC_TARGET_SECTION_INTERCEPTORS_WIN_H_
#define SANDBOX_WIN_SRC_TARGET_SECTION_INTERCEPTORS_WIN_H_

#include "base/win/windows_include.h"

#include <winternl.h>

namespace sandbox {

NTSTATUS NTAPI TargetNtMapViewOfSection(HANDLE section, HANDLE process, PVOID* base,
                                        ULONG_PTR zero_bits, SIZE_T commit_size,
                                        PLARGE_INTEGER offset, PSIZE_T view_size, ULONG inherit,
                                        ULONG allocation_type, ULONG protect);
NTSTATUS NTAPI TargetNtUnmapViewOfSection(HANDLE process, PVOID base);
NTSTATUS NTAPI TargetNtCreateSection(PHANDLE section, ACCESS_MASK access,
                                     POBJECT_ATTRIBUTES attributes, PLARGE_INTEGER maximum_size,
                                     ULONG protection, ULONG allocation_attributes, HANDLE file);

// Whether the mapping interceptor has seen kernel32.dll mapped in this process.
bool Kernel32MappingSeen();

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_SECTION_INTERCEPTORS_WIN_H_
