// AllocatorImage and DetectorImage: the records of a guard-page allocator and of the
// lightweight detector as a test lays them out in a process (a child's real memory or
// a fake reader), with known, recomputable content.
//
//   AllocatorImage image = AllocatorImage::Make(pool, 4, records_at, map_at);
//   image.Free(1);                                 // slot 1: freed, with a free trace
//   memory.Add(state_at, image.StateBytes());
//   memory.Add(records_at, image.RecordBytes());
//   memory.Add(map_at, image.SlotMapBytes());
//
// Slot i's record describes an allocation of kAllocSize bytes at kAllocOffset in slot
// i's allocation page, allocated by thread AllocThreadId(i) with the trace
// AllocFrames(i); Free(i) adds thread FreeThreadId(i) and FreeFrames(i).
#ifndef COMPONENTS_SAMP_GUARD_TEST_ALLOCATOR_IMAGE_H_
#define COMPONENTS_SAMP_GUARD_TEST_ALLOCATOR_IMAGE_H_

#include <stdint.h>

#include <string>
#include <vector>

#include "components/samp_guard/common/allocator_state.h"
#include "components/samp_guard/common/detector_state.h"
#include "components/samp_guard/common/slot_metadata.h"

namespace samp_guard::test {

struct AllocatorImage {
  static constexpr uint64_t kAllocOffset = 0x100;
  static constexpr uint64_t kAllocSize = 0x40;

  // A valid allocator of `slots` slots (all requested, one record each) whose region
  // starts at `pool_begin`, with its tables at the given addresses.
  static AllocatorImage Make(uint64_t pool_begin, uint32_t slots, uint64_t record_table,
                             uint64_t slot_map_address);

  static uint32_t AllocThreadId(uint32_t slot) { return 0x100 + slot; }
  static uint32_t FreeThreadId(uint32_t slot) { return 0x200 + slot; }
  static std::vector<uint64_t> AllocFrames(uint32_t slot);
  static std::vector<uint64_t> FreeFrames(uint32_t slot);
  // The size of a pool of `slots` slots.
  static uint64_t PoolBytes(uint32_t slots) { return slots * 8192ull + 4096; }

  // Marks slot `slot`'s allocation freed, with its deallocation thread and trace.
  void Free(uint32_t slot);
  // Sets record `index`'s trace bytes (allocation then deallocation) as given.
  void SetTraces(uint32_t index, const std::vector<uint8_t>& alloc_trace,
                 const std::vector<uint8_t>& free_trace);

  uint64_t SlotPage(uint32_t slot) const { return state.first_usable_page + slot * 8192ull; }
  uint64_t GuardPageAfter(uint32_t slot) const { return SlotPage(slot) + 4096; }
  uint64_t AllocAddress(uint32_t slot) const { return SlotPage(slot) + kAllocOffset; }

  std::string StateBytes() const;
  std::string RecordBytes() const;
  std::string SlotMapBytes() const;

  AllocatorState state = {};
  std::vector<SlotMetadata> records;
  std::vector<uint16_t> slot_map;
};

struct DetectorImage {
  // A detector in mode `mode` with `count` entries at `entry_table`; entry i has the
  // identifier i, an allocation of 0x30 + i bytes at EntryAddress(i), and a free trace
  // FreeFrames(i) by thread 0x300 + i.
  static DetectorImage Make(uint8_t mode, uint32_t count, uint64_t entry_table);

  static uint64_t EntryAddress(uint32_t index) { return 0x5A0000000 + index * 0x100ull; }
  static std::vector<uint64_t> FreeFrames(uint32_t index);

  std::string StateBytes() const;
  std::string EntryBytes() const;

  DetectorState state = {};
  std::vector<DetectorEntry> entries;
};

}  // namespace samp_guard::test

#endif  // COMPONENTS_SAMP_GUARD_TEST_ALLOCATOR_IMAGE_H_
