// DetectorState and DetectorEntry: the lightweight use-after-free detector's records
// in a (crashed) process. The detector poisons a freed pointer by replacing it with a
// tagged value, 0xEFED in the top 16 bits and the 32-bit identifier of its entry in
// bits 16..47; such a value is not a canonical x86-64 address, so a use faults.
//
// External formats read out of crashed processes: packed, little-endian, never
// reshaped.
#ifndef COMPONENTS_SAMP_GUARD_COMMON_DETECTOR_STATE_H_
#define COMPONENTS_SAMP_GUARD_COMMON_DETECTOR_STATE_H_

#include <stddef.h>
#include <stdint.h>

#include "components/samp_guard/common/slot_metadata.h"

namespace samp_guard {

#pragma pack(push, 1)
struct DetectorState {
  // The most entries a valid state has.
  static constexpr uint64_t kMaxEntries = 32768;

  uint8_t mode;  // 1 or 2: the detector's two modes
  uint8_t padding[7];
  uint64_t entry_count;
  uint64_t entry_table;

  // Whether the table can be read: a non-zero address and 1..kMaxEntries entries.
  [[nodiscard]] bool IsValid() const {
    return entry_table != 0 && entry_count != 0 && entry_count <= kMaxEntries;
  }
};

struct DetectorEntry {
  static constexpr size_t kTracePoolBytes = 90;

  uint64_t alloc_size;
  uint64_t alloc_address;
  uint8_t trace_pool[kTracePoolBytes];
  uint8_t padding[2];
  AllocationRecord deallocation;
  uint32_t id;
};
#pragma pack(pop)

static_assert(sizeof(DetectorState) == 24);
static_assert(offsetof(DetectorState, mode) == 0);
static_assert(offsetof(DetectorState, entry_count) == 8);
static_assert(offsetof(DetectorState, entry_table) == 16);

static_assert(sizeof(DetectorEntry) == 120);
static_assert(offsetof(DetectorEntry, alloc_size) == 0);
static_assert(offsetof(DetectorEntry, alloc_address) == 8);
static_assert(offsetof(DetectorEntry, trace_pool) == 16);
static_assert(offsetof(DetectorEntry, deallocation) == 108);
static_assert(offsetof(DetectorEntry, id) == 116);

// The tag of a poisoned pointer, in its top 16 bits.
inline constexpr uint64_t kPoisonTag = 0xEFED;

inline bool IsPoisonedPointer(uint64_t value) { return (value >> 48) == kPoisonTag; }
inline uint32_t PoisonedPointerId(uint64_t value) {
  return static_cast<uint32_t>(value >> 16);
}
inline uint64_t MakePoisonedPointer(uint32_t id) {
  return (kPoisonTag << 48) | (static_cast<uint64_t>(id) << 16);
}

}  // namespace samp_guard

#endif  // COMPONENTS_SAMP_GUARD_COMMON_DETECTOR_STATE_H_
