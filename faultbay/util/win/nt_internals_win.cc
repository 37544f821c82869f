// Run-time lookups of ntdll's native interfaces and of kernel32 functions that not
// every system has.
#include "faultbay/util/win/nt_internals_win.h"

#include <stdio.h>

#include <atomic>

#include "base/logging.h"

namespace faultbay {
namespace {

// Finds system functions by name at run time, so that the program still starts where one of them
// is absent. The lookup templates feed function-local statics, which keep the resulting pointer,
// null included, for later calls. The Nt wrappers turn a null pointer into kStatusNotImplemented,
// while the kernel32 getters hand the pointer to the caller. The XState query caches its answer in
// the same way but lets a test override take precedence, and the status formatter adds the
// system's error text where there is one.
template <typename Function>
Function Lookup(const wchar_t* module_name, const char* name) {
  // GetModuleHandleW only finds a module that is already loaded and takes no reference on it, so
  // there is nothing to release.
  HMODULE module = GetModuleHandleW(module_name);
  if (!module) return nullptr;
  // Nothing checks that `Function` matches the export's real signature and calling convention; the
  // aliases have to be right.
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

template <typename Function>
Function Ntdll(const char* name) {
  return Lookup<Function>(L"ntdll.dll", name);
}

template <typename Function>
Function Kernel32(const char* name) {
  return Lookup<Function>(L"kernel32.dll", name);
}

using QueryInformationFunction = NTSTATUS(NTAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);
using QuerySystemInformationFunction = NTSTATUS(NTAPI*)(ULONG, void*, ULONG, ULONG*);
using OpenThreadFunction = NTSTATUS(NTAPI*)(HANDLE*, ACCESS_MASK, NtObjectAttributes*,
                                            NtClientId*);
using ProcessFunction = NTSTATUS(NTAPI*)(HANDLE);
using StatusToDosErrorFunction = ULONG(NTAPI*)(NTSTATUS);

}  // namespace

NTSTATUS NtQueryInformationProcess(HANDLE process, ULONG information_class, void* buffer,
                                   ULONG length, ULONG* return_length) {
  // The string names the export in ntdll, while this wrapper merely shares its name, so the call
  // below does not recurse. A failed lookup is remembered too and is not tried again.
  static const auto function = Ntdll<QueryInformationFunction>("NtQueryInformationProcess");
  if (!function) return kStatusNotImplemented;
  return function(process, information_class, buffer, length, return_length);
}

NTSTATUS NtQueryInformationThread(HANDLE thread, ULONG information_class, void* buffer,
                                  ULONG length, ULONG* return_length) {
  static const auto function = Ntdll<QueryInformationFunction>("NtQueryInformationThread");
  if (!function) return kStatusNotImplemented;
  return function(thread, information_class, buffer, length, return_length);
}

NTSTATUS NtQuerySystemInformation(ULONG information_class, void* buffer, ULONG length,
                                  ULONG* return_length) {
  static const auto function =
      Ntdll<QuerySystemInformationFunction>("NtQuerySystemInformation");
  if (!function) return kStatusNotImplemented;
  return function(information_class, buffer, length, return_length);
}

// Takes the same five parameters as the process and thread queries, which is why it can share
// their function type.
NTSTATUS NtQueryObject(HANDLE handle, ULONG information_class, void* buffer, ULONG length,
                       ULONG* return_length) {
  static const auto function = Ntdll<QueryInformationFunction>("NtQueryObject");
  if (!function) return kStatusNotImplemented;
  return function(handle, information_class, buffer, length, return_length);
}

NTSTATUS NtOpenThread(HANDLE* thread, ACCESS_MASK access, NtObjectAttributes* attributes,
                      NtClientId* client_id) {
  static const auto function = Ntdll<OpenThreadFunction>("NtOpenThread");
  // On this path `*thread` is not written, so the caller must look at the status before using the
  // handle.
  if (!function) return kStatusNotImplemented;
  return function(thread, access, attributes, client_id);
}

// Suspensions are counted per thread, so each successful call needs its own NtResumeProcess before
// the threads run again.
NTSTATUS NtSuspendProcess(HANDLE process) {
  static const auto function = Ntdll<ProcessFunction>("NtSuspendProcess");
  if (!function) return kStatusNotImplemented;
  return function(process);
}

NTSTATUS NtResumeProcess(HANDLE process) {
  static const auto function = Ntdll<ProcessFunction>("NtResumeProcess");
  if (!function) return kStatusNotImplemented;
  return function(process);
}

// Unlike the Nt wrappers, this and the three getters after it have no status with which to report
// a missing function, so the caller must test the pointer before calling it.
IsWow64ProcessFunction GetIsWow64Process() {
  static const auto function = Kernel32<IsWow64ProcessFunction>("IsWow64Process");
  return function;
}

InitializeContext2Function GetInitializeContext2() {
  static const auto function = Kernel32<InitializeContext2Function>("InitializeContext2");
  return function;
}

LocateXStateFeatureFunction GetLocateXStateFeature() {
  static const auto function = Kernel32<LocateXStateFeatureFunction>("LocateXStateFeature");
  return function;
}

GetThreadDescriptionFunction GetGetThreadDescription() {
  static const auto function =
      Kernel32<GetThreadDescriptionFunction>("GetThreadDescription");
  return function;
}

namespace {
std::atomic<bool> g_xstate_override_active{false};
std::atomic<uint64_t> g_xstate_override{0};
}  // namespace

void SetEnabledXStateFeaturesForTesting(bool active, uint64_t features) {
  // The value is stored before the flag, so a reader that sees this activation does not pick up
  // the features of an earlier one.
  g_xstate_override.store(features);
  g_xstate_override_active.store(active);
}

uint64_t EnabledXStateFeatures() {
  // Tested ahead of the cached value, so an override works even after the system has been queried,
  // and switching it off brings the system's answer back.
  if (g_xstate_override_active.load()) return g_xstate_override.load();
  static const uint64_t features = [] {
    const auto function =
        Kernel32<GetEnabledXStateFeaturesFunction>("GetEnabledXStateFeatures");
    // Without the function the answer is 0, which callers cannot tell from a system that enables
    // no features.
    return function ? static_cast<uint64_t>(function()) : uint64_t{0};
  }();
  return features;
}

std::string NtStatusText(NTSTATUS status) {
  static const auto to_dos_error = Ntdll<StatusToDosErrorFunction>("RtlNtStatusToDosError");
  char number[32];
  // The cast keeps the 32 bits of a negative status, so kStatusNotImplemented prints as "NTSTATUS
  // 0xc0000002". That form takes 19 characters and the terminator, within the 32 bytes.
  snprintf(number, sizeof(number), "NTSTATUS 0x%08lx", static_cast<unsigned long>(status));
  std::string text(number);
  // If the translation function is missing, the result is the number alone.
  if (to_dos_error) {
    ULONG code = to_dos_error(status);
    // ERROR_MR_MID_NOT_FOUND: the status has no Win32 counterpart.
    if (code != ERROR_MR_MID_NOT_FOUND) text += ", " + logging::ErrorCodeText(code);
  }
  return text;
}

}  // namespace faultbay
