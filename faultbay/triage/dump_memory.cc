// Captured memory of a dump, read by address.
#include "faultbay/triage/dump_memory.h"

#include <string.h>

#include <algorithm>

namespace faultbay {

DumpMemory::DumpMemory(MinidumpFileSource* source, uint64_t read_budget)
    : source_(source), budget_(read_budget) {}

bool DumpMemory::AddRange(const MinidumpMemoryDescriptor& range) {
  const uint64_t size = range.Memory.DataSize;
  if (size == 0 || range.StartOfMemoryRange + size < range.StartOfMemoryRange ||
      !source_->Contains(range.Memory.Rva, size)) {
    return false;
  }
  Range entry;
  entry.start = range.StartOfMemoryRange;
  entry.size = size;
  entry.file_offset = range.Memory.Rva;
  ranges_.push_back(std::move(entry));
  sorted_ = false;
  return true;
}

void DumpMemory::AddRanges(const std::vector<MinidumpMemoryDescriptor>& ranges) {
  for (const MinidumpMemoryDescriptor& range : ranges) (void)AddRange(range);
}

void DumpMemory::Sort() {
  if (sorted_) return;
  std::stable_sort(ranges_.begin(), ranges_.end(),
                   [](const Range& a, const Range& b) { return a.start < b.start; });
  sorted_ = true;
}

const DumpMemory::Range* DumpMemory::Find(uint64_t address) const {
  // Ranges may overlap (a thread's stack is often in the memory list too); the last
  // range starting at or below the address that still holds it wins, so search back
  // a few entries from the upper bound.
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), address,
                             [](uint64_t a, const Range& r) { return a < r.start; });
  for (int step = 0; step < 8 && it != ranges_.begin(); ++step) {
    --it;
    if (address - it->start < it->size) return &*it;
  }
  return nullptr;
}

DumpMemory::Range* DumpMemory::Find(uint64_t address) {
  return const_cast<Range*>(static_cast<const DumpMemory*>(this)->Find(address));
}

bool DumpMemory::Contains(uint64_t address, uint64_t size) const {
  if (!sorted_) const_cast<DumpMemory*>(this)->Sort();
  while (size > 0) {
    const Range* range = Find(address);
    if (!range) return false;
    const uint64_t available = range->size - (address - range->start);
    if (available >= size) return true;
    address += available;
    size -= available;
    if (address == 0) return false;  // wrapped
  }
  return true;
}

bool DumpMemory::Read(uint64_t address, void* data, size_t size) {
  Sort();
  uint8_t* out = static_cast<uint8_t*>(data);
  while (size > 0) {
    if (budget_ == 0) return false;
    --budget_;
    Range* range = Find(address);
    if (!range) return false;
    const uint64_t offset = address - range->start;
    const uint64_t available = range->size - offset;
    const size_t part = static_cast<size_t>(std::min<uint64_t>(available, size));
    if (!range->cached && !range->cache_failed && range->size <= kCachedRangeLimit &&
        cached_total_ + range->size <= kCacheTotalLimit) {
      range->bytes.resize(static_cast<size_t>(range->size));
      if (source_->ReadAt(range->file_offset, range->bytes.data(), range->bytes.size())) {
        range->cached = true;
        cached_total_ += range->size;
      } else {
        range->bytes.clear();
        range->cache_failed = true;
      }
    }
    if (range->cached) {
      memcpy(out, range->bytes.data() + offset, part);
    } else if (!source_->ReadAt(range->file_offset + offset, out, part)) {
      return false;
    }
    out += part;
    size -= part;
    address += part;
    if (size > 0 && address == 0) return false;
  }
  return true;
}

}  // namespace faultbay
