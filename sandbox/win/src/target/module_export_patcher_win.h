// The target's export-table patching of one mapped module: what the mapping
// interceptor does for a module that the child patch description lists with
// export-table records, and undoes when the module is unmapped.
//
// For the module one thunk block is committed in the first free region at or above
// the module's base rounded up to 64 KiB and below base + 2 GiB (so that every slot
// has a 32-bit address relative to the module): a 32-byte header {block size, bytes
// used, module base, 0}, then a 64-byte slot per function. Slot i at 32 + 64 * i gets
//   offset 0:  48 B8 <the exported function's address> FF E0   (the unpatched entry)
//   offset 12: 48 B8 <the interceptor's address> FF E0
// the function's export-address-table entry is rewritten to the relative address of
// slot offset 12 (made writable for the 4 bytes, then restored), and slot offset 0 goes
// into g_original_entry_points at the record's id. The block ends PAGE_EXECUTE_READ.
//
// Each patched module is remembered (base, block, outcome) in records taken from the
// private heap, so a module is patched once per mapping and its block is released
// when it goes. Runs inside the mapping interceptors: resolved system functions only.
//
//   NtStatus s = PatchModuleExports(base, view_size, module);   // module: from the view
//   ...
//   ReleaseModuleExports(base);                                  // after the unmapping
#ifndef SANDBOX_WIN_SRC_TARGET_MODULE_EXPORT_PATCHER_WIN_H_
#define SANDBOX_WIN_SRC_TARGET_MODULE_EXPORT_PATCHER_WIN_H_

#include <stdint.h>

#include "sandbox/win/src/platform/system_function_types_win.h"
#include "sandbox/win/src/target/child_patch_description_view.h"

namespace sandbox {

inline constexpr uint64_t kModuleThunkHeaderSize = 32;
inline constexpr uint64_t kModuleThunkSlotSize = 64;
inline constexpr uint64_t kModuleThunkJumpSize = 12;

#pragma pack(push, 1)
struct ModuleThunkBlockHeader {
  uint64_t block_size;
  uint64_t bytes_used;
  uint64_t module_base;
  uint64_t reserved;
};
#pragma pack(pop)
static_assert(sizeof(ModuleThunkBlockHeader) == kModuleThunkHeaderSize);

// Patches the export-table records of `module` (kind 2) in the image mapped at `base`
// (`view_size` bytes). kStatusSuccess when every function was patched or the module
// was patched already at this base; otherwise the first failure:
// STATUS_INVALID_IMAGE_FORMAT (not PE32+), STATUS_PROCEDURE_NOT_FOUND (the module does
// not export a function), STATUS_NO_MEMORY (no block or no record) or the failing
// system call's status. The functions that could be patched stay patched.
[[nodiscard]] NtStatus PatchModuleExports(uint8_t* base, uint64_t view_size,
                                          const ChildPatchModule& module);

// Releases the thunk block of the module that was mapped at `base` and forgets it;
// nothing for a module never patched.
void ReleaseModuleExports(const void* base);

// The outcome PatchModuleExports recorded for the module mapped at `base`, or
// STATUS_NOT_FOUND when none is remembered there. `block` (optional) receives the
// thunk block's address.
NtStatus ModuleExportPatchStatus(const void* base, const void** block);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_TARGET_MODULE_EXPORT_PATCHER_WIN_H_
