// The guard-page allocator's control record as read out of a crashed process, with a
// slot map and metadata records from the same memory. A state that passes IsValid
// must bound everything after it: the slot of any address lies below slots_reserved,
// a found record's index lies below record_count, and the error type is one of the
// six kinds. Reads of the slot map and records stay inside the spans given (the spans
// are exact heap blocks).
#include <string.h>

#include <span>
#include <vector>

#include "components/samp_guard/common/allocator_state.h"
#include "components/samp_guard/common/slot_metadata.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrel_fuzz::Init();
  samp_guard::AllocatorState state;
  if (size < sizeof(state) + 8) return 0;
  memcpy(&state, data, sizeof(state));
  uint64_t address;
  memcpy(&address, data + sizeof(state), 8);
  const uint8_t* rest = data + sizeof(state) + 8;
  const size_t rest_size = size - sizeof(state) - 8;
  if (!state.IsValid()) return 0;
  FUZZ_ASSERT(state.slots_reserved >= 1 && state.slots_reserved <= samp_guard::AllocatorState::kMaxSlotsReserved);
  FUZZ_ASSERT(state.record_count <= samp_guard::AllocatorState::kMaxRecords);
  FUZZ_ASSERT(state.pool_begin < state.pool_end);
  const uint16_t slot = state.SlotForAddress(address);
  FUZZ_ASSERT(slot < state.slots_reserved);
  for (bool a : {false, true}) {
    for (bool d : {false, true}) {
      FUZZ_ASSERT(static_cast<uint8_t>(state.GetErrorType(address, a, d)) <= 5);
    }
  }
  // The tables as the analysis reads them: exactly as many entries as the state says,
  // filled from the input (zeros past its end). Large tables are left to the unit tests.
  if (state.slots_reserved > 512 || state.record_count > 32) return 0;
  std::vector<uint16_t> slot_map(state.slots_reserved);
  memcpy(slot_map.data(), rest, std::min(rest_size, slot_map.size() * 2));
  const size_t map_bytes = std::min(rest_size, slot_map.size() * 2);
  std::vector<samp_guard::SlotMetadata> records(state.record_count);
  if (!records.empty()) {
    memcpy(static_cast<void*>(records.data()), rest + map_bytes,
           std::min(rest_size - map_bytes, records.size() * sizeof(samp_guard::SlotMetadata)));
  }
  const samp_guard::MetadataLookup found =
      state.LookUpMetadata(address, std::span<const uint16_t>(slot_map),
                           std::span<const samp_guard::SlotMetadata>(records));
  if (found.result == samp_guard::MetadataLookup::kFound) {
    FUZZ_ASSERT(found.index < state.record_count);
    FUZZ_ASSERT(found.error.empty());
  } else if (found.result != samp_guard::MetadataLookup::kMissingMetadata) {
    FUZZ_ASSERT(!found.error.empty());
  }
  return 0;
}
