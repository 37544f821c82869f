// MemoryMapRegionSnapshot: one region of the snapshotted process's address space, in
// the 48-byte MEMORY_BASIC_INFORMATION64 layout (which is also the minidump's
// MINIDUMP_MEMORY_INFO), so that it can be written out unchanged.
#ifndef FAULTBAY_SNAPSHOT_MEMORY_MAP_REGION_SNAPSHOT_H_
#define FAULTBAY_SNAPSHOT_MEMORY_MAP_REGION_SNAPSHOT_H_

#include <stddef.h>
#include <stdint.h>

namespace faultbay {

#pragma pack(push, 1)
struct MemoryMapRegionSnapshot {
  uint64_t base_address;
  uint64_t allocation_base;
  uint32_t allocation_protect;
  uint32_t alignment_1;
  uint64_t region_size;
  uint32_t state;
  uint32_t protect;
  uint32_t type;
  uint32_t alignment_2;
};
#pragma pack(pop)
static_assert(sizeof(MemoryMapRegionSnapshot) == 48, "MEMORY_BASIC_INFORMATION64 layout");
static_assert(offsetof(MemoryMapRegionSnapshot, region_size) == 24, "layout");
static_assert(offsetof(MemoryMapRegionSnapshot, state) == 32, "layout");

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_MEMORY_MAP_REGION_SNAPSHOT_H_
