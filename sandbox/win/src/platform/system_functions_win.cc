// Resolving g_system_functions from ntdll's export directory.
#include "sandbox/win/src/platform/system_functions_win.h"

#include <stdint.h>
#include <string.h>

#include "base/logging.h"
#include "sandbox/win/src/target/target_variables_win.h"

namespace sandbox {

const char* const kSystemFunctionNames[kSystemFunctionCount] = {
    "NtAllocateVirtualMemory",
    "NtCreateFile",
    "NtCreateSection",
    "NtClose",
    "NtDuplicateObject",
    "NtFreeVirtualMemory",
    "NtMapViewOfSection",
    "NtOpenThread",
    "NtOpenProcessTokenEx",
    "NtProtectVirtualMemory",
    "NtQueryAttributesFile",
    "NtQueryFullAttributesFile",
    "NtQueryObject",
    "NtQuerySection",
    "NtQueryVirtualMemory",
    "NtSetInformationFile",
    "NtSignalAndWaitForSingleObject",
    "NtUnmapViewOfSection",
    "NtWaitForSingleObject",
    "RtlAllocateHeap",
    "RtlAnsiStringToUnicodeString",
    "RtlCompareUnicodeString",
    "RtlCreateHeap",
    "RtlDestroyHeap",
    "RtlFreeHeap",
    "RtlNtStatusToDosError",
    "_strnicmp",
    "strlen",
    "wcslen",
    "memcpy",
};
static_assert(sizeof(SystemFunctionTable) == 8 + 8 * kSystemFunctionCount);

namespace {

// The image of a loaded module is trusted to be mapped whole, but its export directory
// is still checked against the image size, so that a damaged header gives null rather
// than a wild read.
struct ImageView {
  const uint8_t* base;
  uint32_t size;

  template <typename T>
  const T* At(uint32_t rva, uint32_t count = 1) const {
    if (rva > size || (size - rva) / sizeof(T) < count) return nullptr;
    return reinterpret_cast<const T*>(base + rva);
  }
};

}  // namespace

void* FindExportByName(HMODULE module, const char* name) {
  if (!module || !name) return nullptr;
  const auto* base = reinterpret_cast<const uint8_t*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0) return nullptr;
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  if (nt->Signature != IMAGE_NT_SIGNATURE ||
      nt->OptionalHeader.Magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC ||
      nt->OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT) {
    return nullptr;
  }
  const ImageView image{base, nt->OptionalHeader.SizeOfImage};
  const IMAGE_DATA_DIRECTORY& dir =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  const auto* exports = image.At<IMAGE_EXPORT_DIRECTORY>(dir.VirtualAddress);
  if (!exports || dir.Size == 0) return nullptr;
  const auto* names = image.At<uint32_t>(exports->AddressOfNames, exports->NumberOfNames);
  const auto* ordinals =
      image.At<uint16_t>(exports->AddressOfNameOrdinals, exports->NumberOfNames);
  const auto* functions =
      image.At<uint32_t>(exports->AddressOfFunctions, exports->NumberOfFunctions);
  if (!names || !ordinals || !functions) return nullptr;
  // The names are sorted (the loader searches them the same way).
  size_t low = 0;
  size_t high = exports->NumberOfNames;
  const size_t name_length = strlen(name);
  while (low < high) {
    const size_t mid = low + (high - low) / 2;
    const char* candidate = image.At<char>(names[mid], static_cast<uint32_t>(name_length + 1));
    if (!candidate) return nullptr;
    const int order = strncmp(name, candidate, name_length + 1);
    if (order == 0) {
      const uint16_t index = ordinals[mid];
      if (index >= exports->NumberOfFunctions) return nullptr;
      const uint32_t rva = functions[index];
      // An address inside the export directory is a forwarder string.
      if (rva == 0 || (rva >= dir.VirtualAddress && rva - dir.VirtualAddress < dir.Size) ||
          rva >= image.size) {
        return nullptr;
      }
      return const_cast<uint8_t*>(base + rva);
    }
    if (order < 0) {
      high = mid;
    } else {
      low = mid + 1;
    }
  }
  return nullptr;
}

bool ResolveSystemFunctions() {
  if (__atomic_load_n(&g_system_functions.initialized, __ATOMIC_ACQUIRE)) return true;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) {
    PLOG(ERROR) << "GetModuleHandleW ntdll.dll";
    return false;
  }
  void* resolved[kSystemFunctionCount];
  for (size_t i = 0; i < kSystemFunctionCount; ++i) {
    resolved[i] = FindExportByName(ntdll, kSystemFunctionNames[i]);
    if (!resolved[i]) {
      LOG(ERROR) << "ntdll.dll does not export " << kSystemFunctionNames[i];
      return false;
    }
  }
  void** entries = &g_system_functions.NtAllocateVirtualMemory;
  for (size_t i = 0; i < kSystemFunctionCount; ++i) {
    __atomic_store_n(&entries[i], resolved[i], __ATOMIC_RELAXED);
  }
  __atomic_store_n(&g_system_functions.initialized, uint64_t{1}, __ATOMIC_RELEASE);
  return true;
}

void* RequiredNtdllFunction(const char* name) {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  CHECK(ntdll) << "ntdll.dll is not loaded";
  void* address = reinterpret_cast<void*>(GetProcAddress(ntdll, name));
  CHECK(address) << "ntdll.dll has no " << name;
  return address;
}

}  // namespace sandbox
