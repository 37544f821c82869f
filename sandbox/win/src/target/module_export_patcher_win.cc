// Export-table patching in the target. Runs inside the mapping interceptors, possibly
// while the loader initialises the process: resolved system functions only.
#include "sandbox/win/src/target/module_export_patcher_win.h"

#include "base/win/windows_include.h"
#include "sandbox/win/src/platform/nt_memory_functions_win.h"
#include "sandbox/win/src/target/mapped_image_exports.h"
#include "sandbox/win/src/target/target_heap_win.h"
#include "sandbox/win/src/target/target_variables_win.h"

namespace sandbox {
namespace {

constexpr uint64_t kAllocationGranularity = 64 * 1024;
constexpr uint64_t kMaxThunkDistance = uint64_t{2} << 30;
constexpr uint64_t kPageSize = 4096;

// One patched module. Records are never freed: a released one (base 0) is taken
// again by a later module, so that readers walking the list never meet freed memory.
struct PatchedModule {
  uint64_t base;  // 0: free
  void* block;
  uint64_t block_size;
  NtStatus status;
  PatchedModule* next;
};

PatchedModule* volatile g_patched_modules = nullptr;

PatchedModule* FindRecord(uint64_t base) {
  for (PatchedModule* r = __atomic_load_n(&g_patched_modules, __ATOMIC_ACQUIRE); r;
       r = r->next) {
    if (__atomic_load_n(&r->base, __ATOMIC_ACQUIRE) == base) return r;
  }
  return nullptr;
}

// A record claimed for `base`: a free one, or a new one pushed onto the list.
PatchedModule* ClaimRecord(uint64_t base) {
  for (PatchedModule* r = __atomic_load_n(&g_patched_modules, __ATOMIC_ACQUIRE); r;
       r = r->next) {
    uint64_t expected = 0;
    if (__atomic_compare_exchange_n(&r->base, &expected, base, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      r->block = nullptr;
      r->block_size = 0;
      r->status = kStatusSuccess;
      return r;
    }
  }
  auto* record = static_cast<PatchedModule*>(TargetHeapAllocate(sizeof(PatchedModule)));
  if (!record) return nullptr;
  record->base = base;
  PatchedModule* head = __atomic_load_n(&g_patched_modules, __ATOMIC_ACQUIRE);
  do {
    record->next = head;
  } while (!__atomic_compare_exchange_n(&g_patched_modules, &head, record, true,
                                        __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
  return record;
}

// Commits `size` bytes read-write in the first free region at or above `base` rounded
// up to 64 KiB and below base + 2 GiB.
void* AllocateNear(uint64_t base, uint64_t size, NtStatus* status) {
  auto query =
      reinterpret_cast<NtQueryVirtualMemoryFunction>(g_system_functions.NtQueryVirtualMemory);
  auto allocate = reinterpret_cast<NtAllocateVirtualMemoryFunction>(
      g_system_functions.NtAllocateVirtualMemory);
  *status = kStatusNoMemory;
  if (!query || !allocate) return nullptr;
  const uint64_t limit = base + kMaxThunkDistance;
  uint64_t address = (base + kAllocationGranularity - 1) & ~(kAllocationGranularity - 1);
  while (address + size <= limit) {
    MEMORY_BASIC_INFORMATION info;
    SIZE_T returned = 0;
    const NtStatus queried = query(CurrentProcessPseudoHandle(), reinterpret_cast<void*>(address),
                                   kMemoryBasicInformation, &info, sizeof(info), &returned);
    if (queried < 0) {
      *status = queried;
      return nullptr;
    }
    const uint64_t region = reinterpret_cast<uint64_t>(info.BaseAddress);
    const uint64_t region_end = region + info.RegionSize;
    if (region_end <= address) return nullptr;  // the system's answer makes no progress
    if (info.State == MEM_FREE) {
      const uint64_t start =
          (address + kAllocationGranularity - 1) & ~(kAllocationGranularity - 1);
      if (start + size <= region_end && start + size <= limit) {
        void* block = reinterpret_cast<void*>(start);
        SIZE_T block_size = size;
        const NtStatus allocated = allocate(CurrentProcessPseudoHandle(), &block, 0, &block_size,
                                            MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        if (allocated >= 0) {
          *status = kStatusSuccess;
          return block;
        }
        *status = allocated;
      }
    }
    address = region_end;
  }
  return nullptr;
}

void PutJump(uint8_t* at, uint64_t destination) {
  at[0] = 0x48;  // mov rax, imm64
  at[1] = 0xB8;
  for (int i = 0; i < 8; ++i) at[2 + i] = static_cast<uint8_t>(destination >> (8 * i));
  at[10] = 0xFF;  // jmp rax
  at[11] = 0xE0;
}

// Rewrites the 4-byte export-address-table entry at `entry` to `value`.
NtStatus WriteExportEntry(uint8_t* entry, uint32_t value) {
  auto protect = reinterpret_cast<NtProtectVirtualMemoryFunction>(
      g_system_functions.NtProtectVirtualMemory);
  if (!protect) return kStatusUnsuccessful;
  void* address = entry;
  SIZE_T size = 4;
  ULONG old = 0;
  NtStatus status = protect(CurrentProcessPseudoHandle(), &address, &size, PAGE_READWRITE, &old);
  if (status < 0) return status;
  volatile uint8_t* bytes = entry;
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  address = entry;
  size = 4;
  ULONG ignored = 0;
  return protect(CurrentProcessPseudoHandle(), &address, &size, old, &ignored);
}

NtStatus StatusOf(ImageExportStatus status) {
  switch (status) {
    case ImageExportStatus::kOk:
      return kStatusSuccess;
    case ImageExportStatus::kInvalidImageFormat:
      return kStatusInvalidImageFormat;
    case ImageExportStatus::kNotFound:
      break;
  }
  return kStatusProcedureNotFound;
}

}  // namespace

NtStatus PatchModuleExports(uint8_t* base, uint64_t view_size, const ChildPatchModule& module) {
  const uint64_t module_base = reinterpret_cast<uint64_t>(base);
  if (FindRecord(module_base)) return kStatusSuccess;
  uint64_t functions = 0;
  {
    ChildPatchFunction function;
    for (uint64_t cursor = 0; module.NextFunction(&cursor, &function);) {
      if (function.kind == 2) ++functions;
    }
  }
  if (functions == 0) return kStatusSuccess;
  PatchedModule* record = ClaimRecord(module_base);
  if (!record) return kStatusNoMemory;

  const uint64_t used = kModuleThunkHeaderSize + kModuleThunkSlotSize * functions;
  const uint64_t block_size = (used + kPageSize - 1) & ~(kPageSize - 1);
  NtStatus status = kStatusSuccess;
  auto* block = static_cast<uint8_t*>(AllocateNear(module_base, block_size, &status));
  if (!block) {
    record->status = status;
    return status;
  }
  record->block = block;
  record->block_size = block_size;
  auto* header = reinterpret_cast<ModuleThunkBlockHeader*>(block);
  header->block_size = block_size;
  header->bytes_used = used;
  header->module_base = module_base;
  header->reserved = 0;

  NtStatus first_failure = kStatusSuccess;
  uint64_t slot_index = 0;
  ChildPatchFunction function;
  for (uint64_t cursor = 0; module.NextFunction(&cursor, &function);) {
    if (function.kind != 2) continue;
    uint8_t* slot = block + kModuleThunkHeaderSize + kModuleThunkSlotSize * slot_index++;
    ImageExport found;
    NtStatus result =
        StatusOf(FindImageExport(base, view_size, function.name, function.name_length, &found));
    if (result == kStatusSuccess) {
      PutJump(slot, module_base + found.function_rva);
      PutJump(slot + kModuleThunkJumpSize, function.interceptor_address);
      result = WriteExportEntry(base + found.entry_offset,
                                static_cast<uint32_t>(reinterpret_cast<uint64_t>(slot) +
                                                      kModuleThunkJumpSize - module_base));
      if (result == kStatusSuccess) g_original_entry_points[function.id] = slot;
    }
    if (result != kStatusSuccess && first_failure == kStatusSuccess) first_failure = result;
  }

  auto protect = reinterpret_cast<NtProtectVirtualMemoryFunction>(
      g_system_functions.NtProtectVirtualMemory);
  void* address = block;
  SIZE_T size = block_size;
  ULONG old = 0;
  const NtStatus sealed =
      protect ? protect(CurrentProcessPseudoHandle(), &address, &size, PAGE_EXECUTE_READ, &old)
              : kStatusUnsuccessful;
  if (sealed < 0 && first_failure == kStatusSuccess) first_failure = sealed;
  record->status = first_failure;
  return first_failure;
}

void ReleaseModuleExports(const void* base) {
  PatchedModule* record = FindRecord(reinterpret_cast<uint64_t>(base));
  if (!record) return;
  if (record->block) {
    auto free_memory =
        reinterpret_cast<NtFreeVirtualMemoryFunction>(g_system_functions.NtFreeVirtualMemory);
    void* address = record->block;
    SIZE_T size = 0;
    if (free_memory) free_memory(CurrentProcessPseudoHandle(), &address, &size, MEM_RELEASE);
    record->block = nullptr;
  }
  __atomic_store_n(&record->base, uint64_t{0}, __ATOMIC_RELEASE);
}

NtStatus ModuleExportPatchStatus(const void* base, const void** block) {
  PatchedModule* record = FindRecord(reinterpret_cast<uint64_t>(base));
  if (block) *block = record ? record->block : nullptr;
  return record ? record->status : kStatusNotFound;
}

}  // namespace sandbox
