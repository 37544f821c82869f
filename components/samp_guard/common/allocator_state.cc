// The validity rules and the address arithmetic of the guard-page allocator's state.
#include "components/samp_guard/common/allocator_state.h"

#include <algorithm>

#include "absl/strings/str_format.h"
#include "base/logging.h"

namespace samp_guard {

namespace {

// Validates a guard-page allocator's state and maps an address to its slot, its metadata record
// and an error type. IsValid has to pass first, because the address arithmetic in SlotForAddress
// and GetErrorType relies on the alignment and pool size it establishes. LookUpMetadata goes from
// address to slot to record, then maps the record's own address back to a slot to see that they
// agree. Fail logs the broken rule and returns false, so IsValid stops at the first one.
bool Fail(const char* rule) {
  LOG(WARNING) << "allocator state invalid: " << rule;
  return false;
}

}  // namespace

bool AllocatorState::IsValid() const {
  if (pool_begin % kPageBytes != 0) return Fail("pool_begin not page-aligned");
  if (pool_end % kPageBytes != 0) return Fail("pool_end not page-aligned");
  // GetErrorType uses this field where SlotForAddress uses the constant, so the two must be equal
  // for their results to fit together.
  if (page_bytes != kPageBytes) return Fail("page size is not 4096");
  if (slots_requested < 1 || slots_requested > kMaxSlotsRequested) {
    return Fail("slots_requested out of range");
  }
  if (slots_reserved < 1 || slots_reserved > kMaxSlotsReserved) {
    return Fail("slots_reserved out of range");
  }
  if (slots_reserved < slots_requested) return Fail("fewer slots reserved than requested");
  // Both slot counts are bounded above, so the product cannot overflow.
  if (pool_end < pool_begin || pool_end - pool_begin != slots_reserved * kSlotBytes + kPageBytes) {
    return Fail("pool size does not match the slot count");
  }
  // The pool opens with one page that belongs to no slot, which is also the extra page in the size
  // check above.
  if (first_usable_page != pool_begin + kPageBytes) {
    return Fail("first usable page is not the second page of the pool");
  }
  if (record_count < 1 || record_count > std::min(slots_requested, kMaxRecords)) {
    return Fail("record count out of range");
  }
  // The table addresses are merely checked for being set; LookUpMetadata judges the contents.
  if (record_table == 0) return Fail("no metadata table");
  if (slot_record_table == 0) return Fail("no slot map");
  return true;
}

uint16_t AllocatorState::SlotForAddress(uint64_t address) const {
  // Addresses outside the slots are clamped to the first or last one, so in a valid state the
  // result stays below slots_reserved.
  if (address < first_usable_page) {
    address = first_usable_page;
  } else if (address > pool_end - kSlotBytes) {
    address = pool_end - kSlotBytes;
  } else if ((address - first_usable_page) & kPageBytes) {
    // A guard page: its upper half borders the next slot's allocation page, its lower
    // half the previous one's.
    if (address & (kPageBytes / 2)) {
      // Moves half a page into the neighbouring allocation page. With 4096-byte pages, offset
      // 0x1900 from the first usable page goes up to 0x2100, while 0x1400 goes down to 0xC00.
      address += kPageBytes / 2;
    } else {
      address -= kPageBytes / 2;
    }
  }
  return static_cast<uint16_t>((address - first_usable_page) / kSlotBytes);
}

MetadataLookup AllocatorState::LookUpMetadata(uint64_t address,
                                              std::span<const uint16_t> slot_map,
                                              std::span<const SlotMetadata> records) const {
  MetadataLookup lookup;
  const uint16_t slot = SlotForAddress(address);
  // The map's own size bounds the index as well as the state's count: a caller's
  // short table must not be read past.
  if (slot >= slots_reserved || slot >= slot_map.size()) {
    lookup.result = MetadataLookup::kBadSlot;
    lookup.error = absl::StrFormat("Bad slot index %u >= %zu", slot,
                                   static_cast<size_t>(slots_reserved));
    return lookup;
  }
  const uint16_t index = slot_map[slot];
  // Tested before the range check, so that a slot without a record is reported as missing, not as
  // a bad index.
  if (index == kNoMetadata) {
    lookup.result = MetadataLookup::kMissingMetadata;
    return lookup;
  }
  if (index >= record_count || index >= records.size()) {
    lookup.result = MetadataLookup::kBadMetadataIndex;
    lookup.error = absl::StrFormat("Bad metadata index %u >= %zu", index,
                                   static_cast<size_t>(record_count));
    return lookup;
  }
  const uint64_t alloc_address = records[index].alloc_address;
  // A record may since have been taken over by an allocation in another slot. Its address then
  // maps elsewhere, and using it would describe the wrong allocation.
  if (SlotForAddress(alloc_address) != slot) {
    lookup.result = MetadataLookup::kOutdatedMetadataIndex;
    lookup.error =
        absl::StrFormat("Outdated metadata index %u: slot for %zx does not match %zx", index,
                        static_cast<size_t>(alloc_address), static_cast<size_t>(address));
    return lookup;
  }
  lookup.result = MetadataLookup::kFound;
  lookup.index = index;
  return lookup;
}

ErrorType AllocatorState::GetErrorType(uint64_t address, bool allocation_trace_collected,
                                       bool deallocation_trace_collected) const {
  // The order decides. Recorded bad frees and double frees win over anything derived from the
  // address, and a bad free needs no allocation trace.
  if (bad_free_at) return ErrorType::kFreeInvalidAddress;
  if (!allocation_trace_collected) return ErrorType::kUnknown;
  if (double_free_at) return ErrorType::kDoubleFree;
  // A deallocation trace means the memory was already freed, so where the address lies no longer
  // matters.
  if (deallocation_trace_collected) return ErrorType::kUseAfterFree;
  if (address < first_usable_page) return ErrorType::kBufferUnderflow;
  if (address > pool_end - 2 * page_bytes) return ErrorType::kBufferOverflow;
  // Splits guard pages in the same halves as SlotForAddress, so the type fits the slot chosen
  // there: offset 0x1900 is an underflow of the next slot, 0x1400 an overflow of the previous one.
  if ((address - first_usable_page) & page_bytes) {
    return ((address - first_usable_page) & (page_bytes / 2)) ? ErrorType::kBufferUnderflow
                                                               : ErrorType::kBufferOverflow;
  }
  // Reached for an address inside an allocation page that has no deallocation trace.
  LOG(WARNING) << "Hit impossible error condition, likely caused by a racy use-after-free";
  return ErrorType::kUnknown;
}

// Takes the raw number, so a value outside 0 to 5 gets a fallback text instead of a null pointer.
const char* ErrorTypeName(uint32_t error_type) {
  switch (error_type) {
    case 0:
      return "heap-use-after-free";
    case 1:
      return "heap-buffer-underflow";
    case 2:
      return "heap-buffer-overflow";
    case 3:
      return "double-free";
    case 4:
      return "unknown";
    case 5:
      return "free-invalid-address";
    default:
      return "unexpected error type";
  }
}

}  // namespace samp_guard
