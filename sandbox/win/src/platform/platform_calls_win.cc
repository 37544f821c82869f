// The real platform table: direct Win32 calls, and run-time look-ups for the functions
// that not every system has.
#include "sandbox/win/src/platform/platform_calls_win.h"

#include <stdint.h>

#include <algorithm>

#include "sandbox/win/src/mitigations/process_mitigations.h"

#include <bcrypt.h>

namespace sandbox {

namespace {

// A system DLL's export, or null. Modules are loaded from the system directory only
// and stay loaded for the life of the process.
FARPROC LookUp(const wchar_t* module_name, const char* function) {
  const DWORD last_error = GetLastError();
  HMODULE module = GetModuleHandleW(module_name);
  if (!module) module = LoadLibraryExW(module_name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  FARPROC address = module ? GetProcAddress(module, function) : nullptr;
  SetLastError(last_error);
  return address;
}

template <typename Function>
Function LookUpAs(const wchar_t* module_name, const char* function) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(LookUp(module_name, function)));
}

// Each wrapper looks its function up once; a missing function fails the call the way
// a call into a missing export would be reported.
#define SANDBOX_LAZY(module, name, type) \
  static const type function = LookUpAs<type>(module, name)

BOOL WINAPI LazyAddConditionalAce(PACL acl, DWORD revision, DWORD ace_flags, UCHAR ace_type,
                                  DWORD mask, PSID sid, PWCHAR condition, DWORD* length) {
  SANDBOX_LAZY(L"advapi32.dll", "AddConditionalAce", AddConditionalAceFunction);
  if (!function) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  return function(acl, revision, ace_flags, ace_type, mask, sid, condition, length);
}

HRESULT WINAPI LazyDeriveAppContainerSid(PCWSTR name, PSID* sid) {
  SANDBOX_LAZY(L"userenv.dll", "DeriveAppContainerSidFromAppContainerName",
               DeriveAppContainerSidFunction);
  if (!function) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  return function(name, sid);
}

HRESULT WINAPI LazyAppContainerRegisterSid(PSID sid, PCWSTR moniker, PCWSTR display_name) {
  SANDBOX_LAZY(L"kernelbase.dll", "AppContainerRegisterSid", AppContainerRegisterSidFunction);
  if (!function) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  return function(sid, moniker, display_name);
}

HRESULT WINAPI LazyAppContainerUnregisterSid(PSID sid) {
  SANDBOX_LAZY(L"kernelbase.dll", "AppContainerUnregisterSid",
               AppContainerUnregisterSidFunction);
  if (!function) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
  return function(sid);
}

BOOL WINAPI LazyCreateAppContainerToken(HANDLE token, PSECURITY_CAPABILITIES capabilities,
                                        PHANDLE out) {
  SANDBOX_LAZY(L"kernelbase.dll", "CreateAppContainerToken", CreateAppContainerTokenFunction);
  if (!function) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  return function(token, capabilities, out);
}

BOOL WINAPI LazyDeriveCapabilitySids(LPCWSTR name, PSID** group_sids, DWORD* group_count,
                                     PSID** sids, DWORD* count) {
  SANDBOX_LAZY(L"kernelbase.dll", "DeriveCapabilitySidsFromName", DeriveCapabilitySidsFunction);
  if (!function) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  return function(name, group_sids, group_count, sids, count);
}

BOOL WINAPI LazySetProcessMitigationPolicy(PROCESS_MITIGATION_POLICY policy, PVOID buffer,
                                           SIZE_T length) {
  SANDBOX_LAZY(L"kernel32.dll", "SetProcessMitigationPolicy",
               SetProcessMitigationPolicyFunction);
  if (!function) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  return function(policy, buffer, length);
}

BOOL WINAPI LazyGetProcessMitigationPolicy(HANDLE process, PROCESS_MITIGATION_POLICY policy,
                                           PVOID buffer, SIZE_T length) {
  SANDBOX_LAZY(L"kernel32.dll", "GetProcessMitigationPolicy",
               GetProcessMitigationPolicyFunction);
  if (!function) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  return function(process, policy, buffer, length);
}

BOOL WINAPI LazySetDefaultDllDirectories(DWORD flags) {
  SANDBOX_LAZY(L"kernel32.dll", "SetDefaultDllDirectories", SetDefaultDllDirectoriesFunction);
  if (!function) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  return function(flags);
}

BOOL WINAPI LazySetThreadInformation(HANDLE thread, THREAD_INFORMATION_CLASS info_class,
                                     LPVOID info, DWORD size) {
  SANDBOX_LAZY(L"kernel32.dll", "SetThreadInformation", SetThreadInformationFunction);
  if (!function) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return FALSE;
  }
  return function(thread, info_class, info, size);
}

#undef SANDBOX_LAZY

int RealWindowsVersion() {
  static const int value = [] {
    OSVERSIONINFOEXW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    // What the process's compatibility manifest lets it see, as for every other
    // version decision the program makes.
    if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info))) return 0;
    return WindowsVersionValueFor(info.dwMajorVersion, info.dwMinorVersion,
                                  info.dwBuildNumber);
  }();
  return value;
}

// ProcessPrng where the system has it (Windows 10 and later), else BCryptGenRandom with
// the system-preferred generator: the same kernel generator.
bool RealRandomBytes(void* data, size_t size) {
  using ProcessPrngFunction = BOOL(WINAPI*)(PBYTE, SIZE_T);
  static const ProcessPrngFunction prng =
      LookUpAs<ProcessPrngFunction>(L"bcryptprimitives.dll", "ProcessPrng");
  uint8_t* out = static_cast<uint8_t*>(data);
  if (prng) return prng(out, size) != FALSE;
  while (size > 0) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(size, 1u << 30));
    if (BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) < 0) return false;
    out += chunk;
    size -= chunk;
  }
  return true;
}

const PlatformCalls kRealCalls = {
    ::CreateRestrictedToken,
    ::DuplicateTokenEx,
    ::GetTokenInformation,
    ::SetTokenInformation,
    ::AdjustTokenPrivileges,
    ::GetSecurityInfo,
    ::SetSecurityInfo,
    ::SetEntriesInAclW,
    LazyAddConditionalAce,
    ::CreateJobObjectW,
    ::SetInformationJobObject,
    ::GetProcessWindowStation,
    ::GetThreadDesktop,
    ::CreateWindowStationW,
    ::CreateDesktopW,
    ::SetProcessWindowStation,
    LazyDeriveAppContainerSid,
    LazyAppContainerRegisterSid,
    LazyAppContainerUnregisterSid,
    LazyCreateAppContainerToken,
    LazyDeriveCapabilitySids,
    ::SHGetFolderPathW,
    LazySetProcessMitigationPolicy,
    LazyGetProcessMitigationPolicy,
    LazySetDefaultDllDirectories,
    ::HeapSetInformation,
    LazySetThreadInformation,
    ::UpdateProcThreadAttribute,
    RealWindowsVersion,
    RealRandomBytes,
    ::CreateProcessAsUserW,
    ::SetThreadToken,
    ::WriteProcessMemory,
};

const PlatformCalls* g_calls = &kRealCalls;

}  // namespace

const PlatformCalls& Platform() { return *g_calls; }
const PlatformCalls& RealPlatformCalls() { return kRealCalls; }

ScopedPlatformCalls::ScopedPlatformCalls(const PlatformCalls& calls)
    : calls_(calls), previous_(g_calls) {
  g_calls = &calls_;
}

ScopedPlatformCalls::~ScopedPlatformCalls() { g_calls = previous_; }

}  // namespace sandbox
