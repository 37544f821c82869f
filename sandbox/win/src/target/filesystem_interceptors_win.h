// The file interceptors of a target (ids 9 to 13): NtCreateFile, NtOpenFile,
// NtQueryAttributesFile, NtQueryFullAttributesFile and NtSetInformationFile. The
// broker patches them in only when the policy has file rules for their IPC tags
// (FilesystemDispatcher::SetupService).
//
// Each calls the system's own function first (through g_original_entry_points) and
// returns its result unless that is STATUS_ACCESS_DENIED. Only then, and only once the
// target is initialised (state 1 or more), it checks the caller's arguments and output
// memory, maps the shared section, asks its copy of the rules whether the broker would
// allow the call (skipped for names that start with "\??\" or contain "~"), and
// forwards the call to the broker (IPC tags 3 to 7). A handle the broker opened arrives
// duplicated into this process. Whatever fails on the way, the caller gets the
// system's own result: an interceptor never fails harder than the call it replaces.
// NtSetInformationFile forwards only renames (class 10) whose new name starts with
// "\??\"; every other class goes to the system alone.
//
// They run on whatever thread made the call, possibly before the runtime library is
// initialised, and use only resolved system functions and the shared section.
#ifndef SANDBOX_WIN_SRC_TARGET_FILESYSTEM_INTERCEPTORS_WIN_H_
#define SANDBOX_WIN_SRC_TARGET_FILESYSTEM_INTERCEPTORS_WIN_H_

#include "base/win/windows_include.h"

#include <winternl.h>

namespace sandbox {

using NtCreateFileFunction = NTSTATUS(NTAPI*)(PHANDLE file, ACCESS_MASK access,
                                              POBJECT_ATTRIBUTES attributes,
                                              PIO_STATUS_BLOCK io_status,
                                              PLARGE_INTEGER allocation_size,
                                              ULONG file_attributes, ULONG share_access,
                                              ULONG create_disposition, ULONG create_options,
                                              PVOID ea_buffer, ULONG ea_length);
using NtOpenFileFunction = NTSTATUS(NTAPI*)(PHANDLE file, ACCESS_MASK access,
                                            POBJECT_ATTRIBUTES attributes,
                                            PIO_STATUS_BLOCK io_status, ULONG share_access,
                                            ULONG open_options);
// `information`: FILE_BASIC_INFORMATION (40 bytes).
using NtQueryAttributesFileFunction = NTSTATUS(NTAPI*)(POBJECT_ATTRIBUTES attributes,
                                                       PVOID information);
// `information`: FILE_NETWORK_OPEN_INFORMATION (56 bytes).
using NtQueryFullAttributesFileFunction = NTSTATUS(NTAPI*)(POBJECT_ATTRIBUTES attributes,
                                                           PVOID information);
using NtSetInformationFileFunction = NTSTATUS(NTAPI*)(HANDLE file, PIO_STATUS_BLOCK io_status,
                                                      PVOID information, ULONG length,
                                                      FILE_INFORMATION_CLASS information_class);

// The sizes of the two attribute records.
inline constexpr ULONG kFileBasicInformationSize = 40;
inline constexpr ULONG kFileNetworkOpenInformationSize = 56;
// Create options above this are refused by the system anyway and never forwarded.
inline constexpr ULONG kMaxForwardedCreateOptions = 0xFFFFFF;

NTSTATUS NTAPI TargetNtCreateFile(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                  PIO_STATUS_BLOCK io_status, PLARGE_INTEGER allocation_size,
                                  ULONG file_attributes, ULONG share_access,
                                  ULONG create_disposition, ULONG create_options,
                                  PVOID ea_buffer, ULONG ea_length);
NTSTATUS NTAPI TargetNtOpenFile(PHANDLE file, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                                PIO_STATUS_BLOCK io_status, ULONG share_access,
                                ULONG open_options);
NTSTATUS NTAPI TargetNtQueryAttributesFile(POBJECT_ATTRIBUTES attributes, PVOID information);
NTSTATUS NTAPI TargetNtQueryFullAttributesFile(POBJECT_ATTRIBUTES attributes, PVOID information);
NTSTATUS NTAPI TargetNtSetInformationFile(HANDLE file, PIO_STATUS_BLOCK io_status,
                                          PVOID information, ULONG length,
                                          FILE_INFORMATION_CLASS information_class);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_FILESYSTEM_INTERCEPTORS_WIN_H_
