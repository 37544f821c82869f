// PlatformCalls: the one table through which sandbox code makes every Windows call
// that applies a restriction (tokens, security descriptors, jobs, window stations and
// desktops, app containers, mitigations), plus the Windows version value and the
// random source. The default table holds the real functions; functions that older
// Windows versions (or Wine) lack are looked up at run time and, when absent, fail as
// the system would for a missing export (ERROR_PROC_NOT_FOUND, or its HRESULT).
//
// Tests put a recording table in place (sandbox/win/src/test/recording_platform_calls_win.h)
// to see the exact calls and values, or to supply a function the system lacks:
//
//   PlatformCalls calls = RealPlatformCalls();
//   calls.windows_version = [] { return 8; };
//   ScopedPlatformCalls scoped(calls);
//   ... code under test sees version value 8 ...
//
// Reads go through the table where a test must be able to supply what the system does
// not have (token security attributes, the current window station's descriptor);
// reads that only inspect objects (GetUserObjectInformationW, GetAclInformation, ...)
// are made directly.
#ifndef SANDBOX_WIN_SRC_PLATFORM_PLATFORM_CALLS_WIN_H_
#define SANDBOX_WIN_SRC_PLATFORM_PLATFORM_CALLS_WIN_H_

#include <stddef.h>

#include "base/win/windows_include.h"

#include <aclapi.h>
#include <shlobj.h>

namespace sandbox {

// Signatures of the functions looked up at run time.
using AddConditionalAceFunction = BOOL(WINAPI*)(PACL acl, DWORD revision, DWORD ace_flags,
                                                UCHAR ace_type, DWORD access_mask, PSID sid,
                                                PWCHAR condition, DWORD* return_length);
// userenv.dll; the SID is freed with FreeSid.
using DeriveAppContainerSidFunction = HRESULT(WINAPI*)(PCWSTR app_container_name, PSID* sid);
// kernelbase.dll.
using AppContainerRegisterSidFunction = HRESULT(WINAPI*)(PSID sid, PCWSTR moniker,
                                                         PCWSTR display_name);
using AppContainerUnregisterSidFunction = HRESULT(WINAPI*)(PSID sid);
using CreateAppContainerTokenFunction = BOOL(WINAPI*)(HANDLE token,
                                                      PSECURITY_CAPABILITIES capabilities,
                                                      PHANDLE out_token);
// Both SID arrays and each SID in them are freed with LocalFree.
using DeriveCapabilitySidsFunction = BOOL(WINAPI*)(LPCWSTR name, PSID** group_sids,
                                                   DWORD* group_count, PSID** sids,
                                                   DWORD* count);
using SetProcessMitigationPolicyFunction = BOOL(WINAPI*)(PROCESS_MITIGATION_POLICY policy,
                                                         PVOID buffer, SIZE_T length);
using GetProcessMitigationPolicyFunction = BOOL(WINAPI*)(HANDLE process,
                                                         PROCESS_MITIGATION_POLICY policy,
                                                         PVOID buffer, SIZE_T length);
using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD flags);
using SetThreadInformationFunction = BOOL(WINAPI*)(HANDLE thread,
                                                   THREAD_INFORMATION_CLASS info_class,
                                                   LPVOID info, DWORD size);

struct PlatformCalls {
  // Tokens.
  decltype(&::CreateRestrictedToken) create_restricted_token;
  decltype(&::DuplicateTokenEx) duplicate_token_ex;
  decltype(&::GetTokenInformation) get_token_information;
  decltype(&::SetTokenInformation) set_token_information;
  decltype(&::AdjustTokenPrivileges) adjust_token_privileges;
  // Security descriptors and ACLs.
  decltype(&::GetSecurityInfo) get_security_info;
  decltype(&::SetSecurityInfo) set_security_info;
  decltype(&::SetEntriesInAclW) set_entries_in_acl;
  AddConditionalAceFunction add_conditional_ace;  // advapi32, Windows 8 and later
  // Jobs.
  decltype(&::CreateJobObjectW) create_job_object;
  decltype(&::SetInformationJobObject) set_information_job_object;
  // Window stations and desktops.
  decltype(&::GetProcessWindowStation) get_process_window_station;
  decltype(&::GetThreadDesktop) get_thread_desktop;
  decltype(&::CreateWindowStationW) create_window_station;
  decltype(&::CreateDesktopW) create_desktop;
  decltype(&::SetProcessWindowStation) set_process_window_station;
  // App containers (Windows 8 and later; none under Wine).
  DeriveAppContainerSidFunction derive_app_container_sid;
  AppContainerRegisterSidFunction app_container_register_sid;
  AppContainerUnregisterSidFunction app_container_unregister_sid;
  CreateAppContainerTokenFunction create_app_container_token;
  DeriveCapabilitySidsFunction derive_capability_sids;
  // Where app-container profile folders go (CSIDL_LOCAL_APPDATA).
  decltype(&::SHGetFolderPathW) get_folder_path;
  // Mitigations (Windows 8 and later, looked up at run time).
  SetProcessMitigationPolicyFunction set_process_mitigation_policy;
  GetProcessMitigationPolicyFunction get_process_mitigation_policy;
  SetDefaultDllDirectoriesFunction set_default_dll_directories;
  decltype(&::HeapSetInformation) heap_set_information;
  SetThreadInformationFunction set_thread_information;
  decltype(&::UpdateProcThreadAttribute) update_proc_thread_attribute;
  // The Windows version value of this process (computed once from GetVersionExW).
  int (*windows_version)();
  // Secure random bytes; false when the generator failed.
  bool (*random_bytes)(void* data, size_t size);
  // Spawning a target: the process under its lockdown token, and the impersonation
  // token of its main thread.
  decltype(&::CreateProcessAsUserW) create_process_as_user;
  decltype(&::SetThreadToken) set_thread_token;
  // Writing the broker's values into a suspended target (its globals, its PEB).
  decltype(&::WriteProcessMemory) write_process_memory;
};

// The table in force (the real one unless a test replaced it).
const PlatformCalls& Platform();
// The real functions.
const PlatformCalls& RealPlatformCalls();

// Puts `calls` in force for the life of the object, then the previous table again.
// Test-only; REQUIRES: no other thread uses the sandbox code meanwhile.
class ScopedPlatformCalls {
 public:
  explicit ScopedPlatformCalls(const PlatformCalls& calls);
  ~ScopedPlatformCalls();
  ScopedPlatformCalls(const ScopedPlatformCalls&) = delete;
  ScopedPlatformCalls& operator=(const ScopedPlatformCalls&) = delete;

 private:
  PlatformCalls calls_;
  const PlatformCalls* previous_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_PLATFORM_PLATFORM_CALLS_WIN_H_
