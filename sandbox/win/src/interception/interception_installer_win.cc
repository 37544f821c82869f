// Recording and installing the interceptions of one target; see the header.
#include "sandbox/win/src/interception/interception_installer_win.h"

#include <stddef.h>

#include <array>
#include <atomic>
#include <optional>

#include "base/logging.h"
#include "base/win/scoped_remote_allocation_win.h"
#include "sandbox/win/src/interception/child_patch_description.h"
#include "sandbox/win/src/interception/interceptor_ids.h"
#include "sandbox/win/src/interception/service_stub_forms.h"
#include "sandbox/win/src/interception/service_thunk_block.h"
#include "sandbox/win/src/platform/platform_calls_win.h"
#include "sandbox/win/src/target/interceptors_win.h"
#include "sandbox/win/src/target/target_variables_win.h"

#include <winternl.h>

namespace sandbox {
namespace {

std::atomic<const void* (*)(uint32_t)> g_interceptor_lookup_for_testing{nullptr};

const void* LookUpInterceptor(uint32_t id) {
  const auto lookup = g_interceptor_lookup_for_testing.load();
  return lookup ? lookup(id) : InterceptorAddress(id);
}


constexpr wchar_t kNtdll[] = L"ntdll.dll";
constexpr wchar_t kKernel32[] = L"kernel32.dll";

constexpr NTSTATUS kStatusUnsuccessful = static_cast<NTSTATUS>(0xC0000001);
constexpr NTSTATUS kStatusObjectNameCollision = static_cast<NTSTATUS>(0xC0000035);
constexpr NTSTATUS kStatusProcedureNotFound = static_cast<NTSTATUS>(0xC000007A);

struct BasicInterception {
  const wchar_t* module;
  const char* function;
  InterceptionKind kind;
  uint32_t id;
};
// The order is the order of installation.
constexpr BasicInterception kBasicInterceptions[] = {
    {kNtdll, "NtOpenThread", InterceptionKind::kServiceCall, kNtOpenThreadId},
    {kNtdll, "NtOpenProcess", InterceptionKind::kServiceCall, kNtOpenProcessId},
    {kNtdll, "NtOpenProcessToken", InterceptionKind::kServiceCall, kNtOpenProcessTokenId},
    {kNtdll, "NtSetInformationThread", InterceptionKind::kServiceCall,
     kNtSetInformationThreadId},
    {kNtdll, "NtOpenThreadToken", InterceptionKind::kServiceCall, kNtOpenThreadTokenId},
    {kNtdll, "NtOpenProcessTokenEx", InterceptionKind::kServiceCall, kNtOpenProcessTokenExId},
    {kNtdll, "NtOpenThreadTokenEx", InterceptionKind::kServiceCall, kNtOpenThreadTokenExId},
};

bool IsInvalidProcessHandle(HANDLE process) {
  // The installer never targets its own process, so the pseudo handle (the value of
  // INVALID_HANDLE_VALUE) counts as invalid as well.
  return process == nullptr || process == INVALID_HANDLE_VALUE;
}

// Writes `size` bytes at the child's address of `variable`.
SandboxResult CopyToChild(HANDLE process, const volatile void* variable, const void* data,
                          size_t size, const char* what) {
  if (IsInvalidProcessHandle(process)) {
    LOG(ERROR) << "copying " << what << " into the child: invalid process handle";
    return kSandboxUnexpectedCall;
  }
  SIZE_T written = 0;
  if (!WriteProcessMemory(process, const_cast<void*>(variable), data, size, &written)) {
    PLOG(ERROR) << "WriteProcessMemory(" << what << ")";
    return kSandboxCopyVariableFailed;
  }
  if (written != size) {
    LOG(ERROR) << "WriteProcessMemory(" << what << "): " << written << " of " << size
               << " bytes written";
    return kSandboxCopyVariableShortWrite;
  }
  return kSandboxOk;
}

// Copies `stub` into `slot` and puts the jump to `interceptor` over the first 16 bytes
// of `function` in the child.
NTSTATUS PatchService(HANDLE process, void* slot, void* function,
                      const std::array<uint8_t, kServiceStubSize>& stub, uint64_t interceptor) {
  SIZE_T written = 0;
  if (!WriteProcessMemory(process, slot, stub.data(), stub.size(), &written) ||
      written != stub.size()) {
    PLOG(ERROR) << "WriteProcessMemory(service thunk slot)";
    return kStatusUnsuccessful;
  }
  const std::array<uint8_t, kServicePatchSize> patch = ServicePatchBytes(interceptor);
  DWORD old_protection = 0;
  if (!VirtualProtectEx(process, function, patch.size(), PAGE_WRITECOPY, &old_protection)) {
    PLOG(ERROR) << "VirtualProtectEx(PAGE_WRITECOPY) of a service stub";
    return kStatusUnsuccessful;
  }
  written = 0;
  const bool wrote = WriteProcessMemory(process, function, patch.data(), patch.size(),
                                        &written) &&
                     written == patch.size();
  if (!wrote) PLOG(ERROR) << "WriteProcessMemory(service stub patch)";
  DWORD ignored = 0;
  const bool restored =
      VirtualProtectEx(process, function, patch.size(), old_protection, &ignored) != FALSE;
  if (!restored) PLOG(ERROR) << "VirtualProtectEx(restore) of a service stub";
  if (!wrote || !restored) return kStatusUnsuccessful;
  // The child has not run yet, but its processor must not see stale bytes on any
  // Windows either.
  FlushInstructionCache(process, function, patch.size());
  return 0;
}

// RtlNtStatusToDosError, looked up at run time: linking ntdll's import library would
// bind other names (RtlCaptureStackBackTrace, VerSetConditionMask, CRT functions) to
// ntdll in every program that links the sandbox.
ULONG WindowsErrorOf(NTSTATUS status) {
  using RtlNtStatusToDosErrorFunction = ULONG(NTAPI*)(NTSTATUS);
  const auto convert = reinterpret_cast<RtlNtStatusToDosErrorFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(kNtdll), "RtlNtStatusToDosError")));
  return convert ? convert(status) : ERROR_MR_MID_NOT_FOUND;
}

std::optional<uint64_t> DrawRandom() {
  uint64_t value = 0;
  if (!Platform().random_bytes(&value, sizeof(value))) return std::nullopt;
  return value;
}

}  // namespace

InterceptionInstaller::InterceptionInstaller(HANDLE child_process) : process_(child_process) {}

void InterceptionInstaller::AddInterception(const wchar_t* module, const char* function,
                                            InterceptionKind kind, const void* interceptor,
                                            uint32_t id) {
  CHECK(module) << "interception without a module name";
  CHECK(function) << "interception without a function name";
  CHECK_LT(id, kMaxInterceptorIds);
  records_.push_back(InterceptionRecord{kind, module, function,
                                        reinterpret_cast<uint64_t>(interceptor), id});
}

void InterceptionInstaller::AddUnloadModule(const wchar_t* module) {
  CHECK(module) << "unload record without a module name";
  records_.push_back(
      InterceptionRecord{InterceptionKind::kUnloadModule, module, kUnloadFunctionName, 0, 0});
}

void InterceptionInstaller::SetInterceptorLookupForTesting(const void* (*lookup)(uint32_t id)) {
  g_interceptor_lookup_for_testing.store(lookup);
}

bool InterceptionInstaller::InstallBasicInterceptions(bool csrss_connected) {
  for (const BasicInterception& basic : kBasicInterceptions) {
    const void* interceptor = LookUpInterceptor(basic.id);
    if (!interceptor) {
      LOG(ERROR) << "no interceptor for " << basic.function;
      return false;
    }
    AddInterception(basic.module, basic.function, basic.kind, interceptor, basic.id);
  }
  if (!csrss_connected) {
    // Without CSRSS the system's CreateThread cannot register the thread; the target
    // asks the broker to create it.
    const void* interceptor = LookUpInterceptor(kCreateThreadId);
    if (!interceptor) {
      LOG(ERROR) << "no interceptor for CreateThread";
      return false;
    }
    AddInterception(kKernel32, "CreateThread", InterceptionKind::kExportTable, interceptor,
                    kCreateThreadId);
  }
  return true;
}

SandboxResult InterceptionInstaller::PlacePatchDescription(uint64_t* address) {
  const size_t size = ChildPatchDescriptionSize(records_);
  std::optional<std::vector<uint8_t>> bytes = BuildChildPatchDescription(&records_, size);
  if (!bytes) return kSandboxPatchDescriptionSizeMismatch;
  base::win::ScopedRemoteAllocation block(
      {process_, VirtualAllocEx(process_, nullptr, size, MEM_COMMIT | MEM_RESERVE,
                                PAGE_READWRITE)});
  if (!block.is_valid()) {
    PLOG(ERROR) << "VirtualAllocEx(child patch description, " << size << " bytes)";
    return kSandboxPatchDescriptionPlacementFailed;
  }
  SIZE_T written = 0;
  if (!WriteProcessMemory(process_, block.get().address, bytes->data(), size, &written) ||
      written != size) {
    PLOG(ERROR) << "WriteProcessMemory(child patch description, " << size << " bytes)";
    return kSandboxPatchDescriptionPlacementFailed;
  }
  *address = reinterpret_cast<uint64_t>(block.release().address);
  return kSandboxOk;
}

SandboxResult InterceptionInstaller::PatchServices(void* entry_points[]) {
  const size_t count = records_.size();
  CHECK_LE(ThunkBlockSize(count), kThunkReservationSize) << count << " service interceptions";
  const HMODULE ntdll = GetModuleHandleW(kNtdll);
  if (!ntdll) {
    PLOG(ERROR) << "GetModuleHandleW(ntdll.dll)";
    return kSandboxNtdllNotLoaded;
  }
  // The reservation belongs to the child from here on: a failed spawn discards it.
  uint8_t* const reservation = static_cast<uint8_t*>(
      VirtualAllocEx(process_, nullptr, kThunkReservationSize, MEM_RESERVE, PAGE_NOACCESS));
  if (!reservation) {
    PLOG(ERROR) << "VirtualAllocEx(MEM_RESERVE) of the service thunk block";
    return kSandboxServicePatchFailed;
  }
  const std::optional<size_t> offset = ChooseThunkBlockOffset(count, DrawRandom);
  CHECK(offset) << "no random offset for the service thunk block";
  uint8_t* const block = reservation + *offset;
  // The pages holding the block: from the page of its start.
  uint8_t* const pages = reservation + (*offset & ~size_t{4095});
  CHECK(VirtualAllocEx(process_, pages, ThunkCommitLength(count), MEM_COMMIT,
                       PAGE_EXECUTE_READWRITE))
      << "VirtualAllocEx(MEM_COMMIT) of the service thunk block failed with "
      << GetLastError();
  thunk_block_address_ = reinterpret_cast<uint64_t>(block);

  for (size_t i = 0; i < count; ++i) {
    const InterceptionRecord& record = records_[i];
    uint8_t* const slot = block + ThunkSlotOffset(i);
    NTSTATUS status = 0;
    // This process's ntdll is mapped where the child's is.
    void* const function =
        reinterpret_cast<void*>(GetProcAddress(ntdll, record.function.c_str()));
    std::array<uint8_t, kServiceStubSize> stub = {};
    SIZE_T read = 0;
    if (!function) {
      LOG(ERROR) << "ntdll.dll does not export " << record.function;
      status = kStatusProcedureNotFound;
    } else if (!ReadProcessMemory(process_, function, stub.data(), stub.size(), &read) ||
               read != stub.size()) {
      PLOG(ERROR) << "ReadProcessMemory(" << record.function << " stub)";
      status = kStatusUnsuccessful;
    } else if (ClassifyServiceStub(stub) == ServiceStubForm::kNone) {
      LOG(ERROR) << "the stub of " << record.function << " has none of the accepted forms";
      status = kStatusObjectNameCollision;
    } else {
      status = PatchService(process_, slot, function, stub, record.interceptor_address);
    }
    if (status != 0) {
      const ULONG error = WindowsErrorOf(status);
      LOG_CODE(ERROR, error) << "patching " << record.function << " failed with status 0x"
                             << std::hex << static_cast<uint32_t>(status);
      SetLastError(error);
      return kSandboxServicePatchFailed;
    }
    entry_points[record.id] = slot;
  }

  const std::array<uint8_t, kThunkHeaderSize> header = ThunkBlockHeaderBytes(count);
  SIZE_T written = 0;
  if (!WriteProcessMemory(process_, block, header.data(), header.size(), &written) ||
      written != header.size()) {
    PLOG(ERROR) << "WriteProcessMemory(service thunk block header)";
    return kSandboxThunkHeaderFailed;
  }
  DWORD old_protection = 0;
  if (!VirtualProtectEx(process_, block, ThunkBlockSize(count), PAGE_EXECUTE_READ,
                        &old_protection)) {
    PLOG(ERROR) << "VirtualProtectEx(PAGE_EXECUTE_READ) of the service thunk block";
    return kSandboxThunkHeaderFailed;
  }
  return kSandboxOk;
}

SandboxResult InterceptionInstaller::Install() {
  if (records_.empty()) return kSandboxOk;
  if (IsInvalidProcessHandle(process_)) {
    LOG(ERROR) << "installing interceptions: invalid process handle";
    return kSandboxUnexpectedCall;
  }

  uint64_t description = 0;
  if (ChildPatchDescriptionSize(records_) != 0) {
    const SandboxResult placed = PlacePatchDescription(&description);
    if (placed != kSandboxOk) return placed;
    patch_description_address_ = description;
    // The child applies the description as modules map and unmap.
    AddInterception(kNtdll, "NtMapViewOfSection", InterceptionKind::kServiceCall,
                    InterceptorAddress(kNtMapViewOfSectionId), kNtMapViewOfSectionId);
    AddInterception(kNtdll, "NtUnmapViewOfSection", InterceptionKind::kServiceCall,
                    InterceptorAddress(kNtUnmapViewOfSectionId), kNtUnmapViewOfSectionId);
  }

  for (const InterceptionRecord& record : records_) {
    if (record.kind != InterceptionKind::kServiceCall || record.module != kNtdll) {
      LOG(ERROR) << "interception of " << record.function
                 << " is neither an ntdll service nor in the child patch description";
      return kSandboxBadParameters;
    }
  }

  if (!records_.empty()) {
    void* entry_points[kMaxInterceptorIds] = {};
    const SandboxResult patched = PatchServices(entry_points);
    if (patched != kSandboxOk) return patched;
    static_assert(sizeof(entry_points) == sizeof(g_original_entry_points));
    const SandboxResult copied = CopyToChild(process_, g_original_entry_points, entry_points,
                                             sizeof(entry_points), "unpatched entry points");
    if (copied != kSandboxOk) return copied;
  }
  return CopyToChild(process_, &g_child_patch_description, &description, sizeof(description),
                     "child patch description pointer");
}

}  // namespace sandbox
