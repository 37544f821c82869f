// Test layouts of the allocator's and the detector's records.
#include "components/samp_guard/test/allocator_image.h"

#include <string.h>

#include "components/samp_guard/test/packed_stack_trace_encoder.h"

namespace samp_guard::test {

namespace {

// The raw bytes of `count` consecutive records. The explicit length keeps zero bytes, which a
// C-string copy would stop at.
template <typename T>
std::string Bytes(const T* data, size_t count) {
  return std::string(reinterpret_cast<const char*>(data), count * sizeof(T));
}

}  // namespace

AllocatorImage AllocatorImage::Make(uint64_t pool_begin, uint32_t slots, uint64_t record_table,
                                    uint64_t slot_map_address) {
  AllocatorImage image;
  image.state.pool_begin = pool_begin;
  image.state.pool_end = pool_begin + PoolBytes(slots);
  // One guard page comes first, then an allocation page and a guard page per slot. With pool_begin
  // 0x10000 and 4 slots, slot 1's page is 0x13000, its guard page 0x14000, and pool_end 0x19000.
  image.state.first_usable_page = pool_begin + 4096;
  image.state.record_count = slots;
  image.state.slots_requested = slots;
  image.state.slots_reserved = slots;
  image.state.page_bytes = 4096;
  image.state.record_table = record_table;
  image.state.slot_record_table = slot_map_address;
  image.records.resize(slots);
  image.slot_map.resize(slots);
  for (uint32_t i = 0; i < slots; ++i) {
    SlotMetadata& record = image.records[i];
    memset(&record, 0, sizeof(record));
    record.alloc_size = kAllocSize;
    // AllocAddress() reads state.first_usable_page, so the state must be filled in before this
    // loop.
    record.alloc_address = image.AllocAddress(i);
    record.allocation.thread_id = AllocThreadId(i);
    image.SetTraces(i, EncodePackedStackTrace(AllocFrames(i)), {});
    image.slot_map[i] = static_cast<uint16_t>(i);
  }
  return image;
}

// The addresses go down, far up and down again, so the encoded differences have both signs and
// very different lengths. Slot 0's first difference is -0x800.
std::vector<uint64_t> AllocatorImage::AllocFrames(uint32_t slot) {
  return {0x140001000ull + slot, 0x140000800ull, 0x7FF612340000ull, 0x140001000ull};
}

std::vector<uint64_t> AllocatorImage::FreeFrames(uint32_t slot) {
  return {0x140005000ull + slot * 16, 0x140005100ull};
}

void AllocatorImage::Free(uint32_t slot) {
  SlotMetadata& record = records[slot];
  record.deallocation_occurred = 1;
  record.deallocation.thread_id = FreeThreadId(slot);
  // A copy, because SetTraces() clears the pool before it writes; the allocation's trace would be
  // lost if it were read from there.
  const std::vector<uint8_t> alloc_trace(record.trace_pool,
                                         record.trace_pool + record.allocation.trace_length);
  SetTraces(slot, alloc_trace, EncodePackedStackTrace(FreeFrames(slot)));
}

// Replaces both traces and their lengths. What exceeds the 400-byte pool is cut, the
// deallocation's trace first: 390 and 20 bytes are stored as 390 and 10. A cut can fall inside a
// varint, which the decoder then refuses.
void AllocatorImage::SetTraces(uint32_t index, const std::vector<uint8_t>& alloc_trace,
                               const std::vector<uint8_t>& free_trace) {
  SlotMetadata& record = records[index];
  memset(record.trace_pool, 0, sizeof(record.trace_pool));
  const size_t alloc_bytes = std::min(alloc_trace.size(), sizeof(record.trace_pool));
  // An empty vector's data() may be null, which memcpy must not be given.
  if (alloc_bytes) memcpy(record.trace_pool, alloc_trace.data(), alloc_bytes);
  const size_t free_bytes = std::min(free_trace.size(), sizeof(record.trace_pool) - alloc_bytes);
  if (free_bytes) memcpy(record.trace_pool + alloc_bytes, free_trace.data(), free_bytes);
  record.allocation.trace_length = static_cast<uint16_t>(alloc_bytes);
  record.allocation.trace_collected = alloc_bytes != 0;
  record.deallocation.trace_length = static_cast<uint16_t>(free_bytes);
  record.deallocation.trace_collected = free_bytes != 0;
}

// Each call copies the present content, so bytes taken before a Free() or SetTraces() do not show
// it.
std::string AllocatorImage::StateBytes() const { return Bytes(&state, 1); }
std::string AllocatorImage::RecordBytes() const { return Bytes(records.data(), records.size()); }
std::string AllocatorImage::SlotMapBytes() const {
  return Bytes(slot_map.data(), slot_map.size());
}

// A zero `count` or `entry_table` gives a state that IsValid() rejects.
DetectorImage DetectorImage::Make(uint8_t mode, uint32_t count, uint64_t entry_table) {
  DetectorImage image;
  image.state.mode = mode;
  image.state.entry_count = count;
  image.state.entry_table = entry_table;
  image.entries.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    DetectorEntry& entry = image.entries[i];
    memset(&entry, 0, sizeof(entry));
    entry.alloc_size = 0x30 + i;
    entry.alloc_address = EntryAddress(i);
    // The identifier equals the index, so MakePoisonedPointer(2), 0xEFED000000020000, leads to
    // entries[2].
    entry.id = i;
    const std::vector<uint8_t> trace = EncodePackedStackTrace(FreeFrames(i));
    // This pool holds only the deallocation's trace, from offset 0. Two varints take at most 20
    // bytes, well within its 90.
    memcpy(entry.trace_pool, trace.data(), std::min(trace.size(), sizeof(entry.trace_pool)));
    entry.deallocation.thread_id = 0x300 + i;
    entry.deallocation.trace_length = static_cast<uint16_t>(trace.size());
    entry.deallocation.trace_collected = 1;
  }
  return image;
}

std::vector<uint64_t> DetectorImage::FreeFrames(uint32_t index) {
  return {0x140009000ull + index, 0x140008000ull};
}

std::string DetectorImage::StateBytes() const { return Bytes(&state, 1); }
std::string DetectorImage::EntryBytes() const { return Bytes(entries.data(), entries.size()); }

}  // namespace samp_guard::test
