// AllocatorState: the control record of one sampling guard-page allocator as it lies in
// a (crashed) process, with the rules that a copy read out of that process must pass
// before anything in it is used, and the address arithmetic of the allocator's region.
//
// The region is one guard page followed by `slots_reserved` slots of two pages each
// (an allocation page, then a guard page); slot i's allocation page starts at
// first_usable_page + i * 8192. Each slot maps through the slot map (16-bit indices at
// `slot_record_table`) to one of `record_count` SlotMetadata records at `record_table`.
//
//   AllocatorState state;
//   if (!memory->Read(address, sizeof(state), &state) || !state.IsValid()) return;
//   MetadataLookup found = state.LookUpMetadata(crash_address, slot_map, records);
//   if (found.result == MetadataLookup::kFound)
//     Use(records[found.index], state.GetErrorType(crash_address, true, false));
//
// Plain data and arithmetic: no Windows dependency. The layout is an external format,
// read from other processes: 64-bit fields, little-endian, never reshaped.
#ifndef COMPONENTS_SAMP_GUARD_COMMON_ALLOCATOR_STATE_H_
#define COMPONENTS_SAMP_GUARD_COMMON_ALLOCATOR_STATE_H_

#include <stddef.h>
#include <stdint.h>

#include <bit>
#include <span>
#include <string>

#include "components/samp_guard/common/slot_metadata.h"

namespace samp_guard {

static_assert(std::endian::native == std::endian::little,
              "the records are read from the crashed process as they lie in memory");

// The kind of memory error, in the numbering of the result message.
enum class ErrorType : uint8_t {
  kUseAfterFree = 0,
  kBufferUnderflow = 1,
  kBufferOverflow = 2,
  kDoubleFree = 3,
  kUnknown = 4,
  kFreeInvalidAddress = 5,
};

// The outcome of finding the metadata record of an address.
struct MetadataLookup {
  enum Result {
    kFound,
    // The slot map says the slot has no metadata (entry kNoMetadata).
    kMissingMetadata,
    kBadSlot,
    kBadMetadataIndex,
    kOutdatedMetadataIndex,
  };
  Result result = kMissingMetadata;
  // For kFound: the record's index in the metadata table.
  uint32_t index = 0;
  // For the three errors: what went wrong, for the report.
  std::string error;
};

#pragma pack(push, 1)
struct AllocatorState {
  static constexpr uint64_t kPageBytes = 4096;
  static constexpr uint64_t kSlotBytes = 2 * kPageBytes;
  static constexpr uint64_t kMaxSlotsRequested = 32767;
  static constexpr uint64_t kMaxSlotsReserved = 65534;
  static constexpr uint64_t kMaxRecords = 16384;
  // A slot-map entry that means "no metadata for this slot".
  static constexpr uint16_t kNoMetadata = 0x4000;

  uint64_t pool_begin;
  uint64_t pool_end;
  uint64_t first_usable_page;
  uint64_t record_count;
  uint64_t slots_requested;
  uint64_t slots_reserved;
  uint64_t page_bytes;
  uint64_t record_table;
  uint64_t slot_record_table;
  uint64_t double_free_at;
  uint64_t bad_free_at;

  // Whether the state passes every validity rule; the first broken rule is logged at
  // warning level. Only a valid state bounds the reads and indices below.
  [[nodiscard]] bool IsValid() const;

  // Whether `address` lies in [pool_begin, pool_end).
  bool PointerInPool(uint64_t address) const {
    return address >= pool_begin && address < pool_end;
  }

  // The slot that an address belongs to: clamped to the first and last slot, and an
  // address in a guard page goes to the allocation page nearer to it. REQUIRES: a
  // valid state.
  uint16_t SlotForAddress(uint64_t address) const;

  // The metadata record of `address`. `slot_map` holds `slots_reserved` entries and
  // `records` holds `record_count` records, as read from the process.
  [[nodiscard]] MetadataLookup LookUpMetadata(uint64_t address,
                                              std::span<const uint16_t> slot_map,
                                              std::span<const SlotMetadata> records) const;

  // The kind of error at `address`, from whether the allocation's and the
  // deallocation's stack traces were collected. REQUIRES: a valid state.
  ErrorType GetErrorType(uint64_t address, bool allocation_trace_collected,
                         bool deallocation_trace_collected) const;
};
#pragma pack(pop)

static_assert(sizeof(AllocatorState) == 88);
static_assert(offsetof(AllocatorState, pool_begin) == 0);
static_assert(offsetof(AllocatorState, pool_end) == 8);
static_assert(offsetof(AllocatorState, first_usable_page) == 16);
static_assert(offsetof(AllocatorState, record_count) == 24);
static_assert(offsetof(AllocatorState, slots_requested) == 32);
static_assert(offsetof(AllocatorState, slots_reserved) == 40);
static_assert(offsetof(AllocatorState, page_bytes) == 48);
static_assert(offsetof(AllocatorState, record_table) == 56);
static_assert(offsetof(AllocatorState, slot_record_table) == 64);
static_assert(offsetof(AllocatorState, double_free_at) == 72);
static_assert(offsetof(AllocatorState, bad_free_at) == 80);

// The error type's text as the report's log line names it ("heap-use-after-free",
// ...); "unexpected error type" for values above 5.
const char* ErrorTypeName(uint32_t error_type);

}  // namespace samp_guard

#endif  // COMPONENTS_SAMP_GUARD_COMMON_ALLOCATOR_STATE_H_
