// The child patch description: the export-table and unload records of one target,
// grouped by module, in the flat form that the broker writes into the child and the
// child walks whenever it maps a module. Building it needs no Windows; the installer
// places the bytes (interception_installer_win.h).
//
// Layout (little-endian, every record 8-byte aligned):
//   header           module count (8)
//   module record    record bytes (8, including its function records), offset to the
//                    first function record (8, the module header's size), function
//                    count (8), unload flag (1), pad (1), UTF-16 name with NUL, zero
//                    padding to a multiple of 8
//   function record  record bytes (8, including the name and padding), kind (4),
//                    interceptor id (4), interceptor address (8), byte-string name with
//                    NUL, zero padding to a multiple of 8
//
//   std::vector<InterceptionRecord> records = ...;
//   const size_t size = ChildPatchDescriptionSize(records);
//   std::optional<std::vector<uint8_t>> bytes = BuildChildPatchDescription(&records, size);
//   // records now holds only what the description does not carry
#ifndef SANDBOX_WIN_SRC_INTERCEPTION_CHILD_PATCH_DESCRIPTION_H_
#define SANDBOX_WIN_SRC_INTERCEPTION_CHILD_PATCH_DESCRIPTION_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <vector>

#include "sandbox/win/src/interception/interception_record.h"

namespace sandbox {

#pragma pack(push, 1)
struct ChildPatchModuleHeader {
  uint64_t record_bytes;
  uint64_t function_offset;
  uint64_t function_count;
  uint8_t unload;
  uint8_t pad;
  // char16_t name[] follows.
};
struct ChildPatchFunctionHeader {
  uint64_t record_bytes;
  uint32_t kind;
  uint32_t id;
  uint64_t interceptor_address;
  // char name[] follows.
};
#pragma pack(pop)
static_assert(sizeof(ChildPatchModuleHeader) == 26);
static_assert(offsetof(ChildPatchModuleHeader, unload) == 24);
static_assert(sizeof(ChildPatchFunctionHeader) == 24);
static_assert(offsetof(ChildPatchFunctionHeader, interceptor_address) == 16);

// True for a record the description carries: kind 2 or 3, of any module but ntdll.dll.
bool BelongsInChildPatchDescription(const InterceptionRecord& record);

// The size of a module header for a name of `name_length` characters, and of a
// function record for a name of `name_length` bytes.
size_t ChildPatchModuleHeaderSize(size_t name_length);
size_t ChildPatchFunctionRecordSize(size_t name_length);

// The description's size for the records that belong in it; 0 when none does (then
// there is no description at all).
size_t ChildPatchDescriptionSize(const std::vector<InterceptionRecord>& records);

// Builds the description of the records that belong in it, grouped by module name
// (byte-exact, in order of first appearance, records in their order within a
// module), and removes them from `records`. `expected_size` is what
// ChildPatchDescriptionSize said; nullopt (and a log line) when the bytes built do not
// add up to it or when no record belongs in a description. `records` is changed
// either way.
[[nodiscard]] std::optional<std::vector<uint8_t>> BuildChildPatchDescription(
    std::vector<InterceptionRecord>* records, size_t expected_size);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_INTERCEPTION_CHILD_PATCH_DESCRIPTION_H_
