// Support of the forwarding interceptors. No import may be added here (see the
// header).
#include "sandbox/win/src/target/interceptor_support_win.h"

#include "sandbox/win/src/target/target_variables_win.h"

namespace sandbox {
namespace {

// x64 TEB offsets: ClientId {UniqueProcess, UniqueThread} and LastErrorValue.
constexpr unsigned long kTebProcessIdOffset = 0x40;
constexpr unsigned long kTebThreadIdOffset = 0x48;
constexpr unsigned long kTebLastErrorOffset = 0x68;

// MEMORY_BASIC_INFORMATION, class 0 of NtQueryVirtualMemory.
using NtQueryVirtualMemoryFunction = NTSTATUS(NTAPI*)(HANDLE process, PVOID address,
                                                      int information_class, PVOID information,
                                                      SIZE_T length, PSIZE_T returned);
constexpr int kMemoryBasicInformation = 0;

constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY |
                            PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
constexpr DWORD kWritable =
    PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;

bool IsAccessible(const void* address, size_t size, DWORD wanted) {
  auto query =
      reinterpret_cast<NtQueryVirtualMemoryFunction>(g_system_functions.NtQueryVirtualMemory);
  if (!address || !query) return false;
  const uintptr_t start = reinterpret_cast<uintptr_t>(address);
  const uintptr_t end = start + (size ? size : 1);
  if (end < start) return false;
  // Region by region until the whole range is covered.
  uintptr_t at = start;
  while (at < end) {
    MEMORY_BASIC_INFORMATION info;
    SIZE_T returned = 0;
    if (query(CurrentProcessPseudoHandle(), reinterpret_cast<PVOID>(at),
              kMemoryBasicInformation, &info, sizeof(info), &returned) < 0 ||
        returned < sizeof(info)) {
      return false;
    }
    if (info.State != MEM_COMMIT || (info.Protect & (PAGE_GUARD | PAGE_NOACCESS)) ||
        !(info.Protect & wanted)) {
      return false;
    }
    const uintptr_t region_end = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
    if (region_end <= at) return false;
    at = region_end;
  }
  return true;
}

}  // namespace

bool IsUserMemoryReadable(const void* address, size_t size) {
  return IsAccessible(address, size, kReadable);
}

bool IsUserMemoryWritable(const void* address, size_t size) {
  return IsAccessible(address, size, kWritable);
}

uint32_t CurrentThreadIdFromTeb() {
  return static_cast<uint32_t>(__readgsqword(kTebThreadIdOffset));
}

uint32_t CurrentProcessIdFromTeb() {
  return static_cast<uint32_t>(__readgsqword(kTebProcessIdOffset));
}

void SetLastErrorInTeb(uint32_t error) { __writegsdword(kTebLastErrorOffset, error); }

}  // namespace sandbox
