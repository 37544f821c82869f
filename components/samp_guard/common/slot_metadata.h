// SlotMetadata and AllocationRecord: what the guard-page allocator keeps about the
// allocation in one slot: its address and size, and for the allocation and the
// deallocation the thread and the packed stack trace (see packed_stack_trace.h). Both
// traces share one pool: the allocation's trace occupies [0, its length), the
// deallocation's trace follows it.
//
// External formats read out of crashed processes: packed, little-endian, never
// reshaped.
#ifndef COMPONENTS_SAMP_GUARD_COMMON_SLOT_METADATA_H_
#define COMPONENTS_SAMP_GUARD_COMMON_SLOT_METADATA_H_

#include <stddef.h>
#include <stdint.h>

namespace samp_guard {

#pragma pack(push, 1)
struct AllocationRecord {
  uint32_t thread_id;      // 0: none
  uint16_t trace_length;   // bytes of the packed trace in the pool
  uint8_t trace_collected;  // non-zero once the trace was stored
  uint8_t padding;

  bool HasThreadOrTrace() const { return thread_id != 0 || trace_length != 0; }
};

struct SlotMetadata {
  static constexpr size_t kTracePoolBytes = 400;

  uint64_t alloc_size;
  uint64_t alloc_address;
  uint8_t deallocation_occurred;
  uint8_t trace_pool[kTracePoolBytes];
  uint8_t padding1[3];
  AllocationRecord allocation;
  AllocationRecord deallocation;
  uint8_t padding2[4];
};
#pragma pack(pop)

static_assert(sizeof(AllocationRecord) == 8);
static_assert(offsetof(AllocationRecord, thread_id) == 0);
static_assert(offsetof(AllocationRecord, trace_length) == 4);
static_assert(offsetof(AllocationRecord, trace_collected) == 6);

static_assert(sizeof(SlotMetadata) == 440);
static_assert(offsetof(SlotMetadata, alloc_size) == 0);
static_assert(offsetof(SlotMetadata, alloc_address) == 8);
static_assert(offsetof(SlotMetadata, deallocation_occurred) == 16);
static_assert(offsetof(SlotMetadata, trace_pool) == 17);
static_assert(offsetof(SlotMetadata, allocation) == 420);
static_assert(offsetof(SlotMetadata, deallocation) == 428);

}  // namespace samp_guard

#endif  // COMPONENTS_SAMP_GUARD_COMMON_SLOT_METADATA_H_
