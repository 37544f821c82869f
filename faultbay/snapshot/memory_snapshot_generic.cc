// MemorySnapshotGeneric: deferred reads of a range of a process.
#include "faultbay/snapshot/memory_snapshot_generic.h"

#include <stdio.h>

#include <algorithm>
#include <vector>

#include "base/logging.h"
#include "faultbay/util/process/process_memory.h"

namespace faultbay {
namespace {

// Initialize only records a range; Read fetches its bytes from the process anew on each call and
// hands them to the delegate. Merging works on addresses alone: MergeWithOtherSnapshot leaves the
// arithmetic to DetermineMergedRange and wraps the union in a new object over the same process
// memory. This helper returns true for an unusable range, so callers stop on true.
bool LogIfInvalid(uint64_t address, size_t size) {
  char text[96];
  if (size == 0) {
    snprintf(text, sizeof(text), "invalid empty range at 0x%llx",
             static_cast<unsigned long long>(address));
    LOG(ERROR) << text;
    return true;
  }
  // Compares through the last byte, not the end, so a range may finish exactly at the top of the
  // address space: 0xFFFFFFFFFFFFFFF0 with size 0x10 passes, with size 0x11 it is invalid.
  if (size - 1 > UINT64_MAX - address) {
    snprintf(text, sizeof(text), "invalid range at 0x%llx, size %zu",
             static_cast<unsigned long long>(address), size);
    LOG(ERROR) << text;
    return true;
  }
  return false;
}

}  // namespace

void MemorySnapshotGeneric::Initialize(const ProcessMemory* process_memory, uint64_t address,
                                       size_t size) {
  process_memory_ = process_memory;
  address_ = address;
  size_ = size;
  // An empty range is accepted here without a log; testing for it first also keeps size - 1 from
  // wrapping.
  if (size != 0 && size - 1 > UINT64_MAX - address) {
    char text[96];
    snprintf(text, sizeof(text), "invalid range at 0x%llx, size %zu",
             static_cast<unsigned long long>(address), size);
    LOG(ERROR) << text;
    size_ = 0;
  }
}

bool MemorySnapshotGeneric::Read(Delegate* delegate) const {
  if (size_ == 0) return delegate->MemorySnapshotDelegateRead(nullptr, 0);
  // The buffer is the size of the range, which the capture bounded (a stack, a TEB,
  // a 512-byte window, a module's extra range). Running out of memory costs this
  // range only.
  std::vector<uint8_t> buffer;
  buffer.resize(size_);
  // A failed read returns before the delegate is called, so the delegate gets the full range or no
  // call at all.
  if (!process_memory_->Read(address_, size_, buffer.data())) return false;
  return delegate->MemorySnapshotDelegateRead(buffer.data(), size_);
}

std::unique_ptr<const MemorySnapshot> MemorySnapshotGeneric::MergeWithOtherSnapshot(
    const MemorySnapshot* other) const {
  // The cast is not checked at run time, so `other` must really be a MemorySnapshotGeneric.
  const auto* other_generic = static_cast<const MemorySnapshotGeneric*>(other);
  CHECK(other_generic->process_memory_ == process_memory_)
      << "different process_memory_ for snapshots";
  uint64_t address;
  size_t size;
  if (!DetermineMergedRange(address_, size_, other->Address(), other->Size(), &address,
                            &size)) {
    return nullptr;
  }
  auto merged = std::make_unique<MemorySnapshotGeneric>();
  merged->Initialize(process_memory_, address, size);
  return merged;
}

bool DetermineMergedRange(uint64_t a_address, size_t a_size, uint64_t b_address,
                          size_t b_size, uint64_t* merged_address, size_t* merged_size) {
  if (LogIfInvalid(a_address, a_size) || LogIfInvalid(b_address, b_size)) return false;
  // Inclusive last bytes cannot overflow once both ranges have passed the checks above. For 0x1000
  // with size 0x1000 the last byte is 0x1FFF, so a range at 0x2000 is 1 past it and touches, while
  // one at 0x2001 is 2 past it and does not.
  const uint64_t a_last = a_address + (a_size - 1);
  const uint64_t b_last = b_address + (b_size - 1);
  // Touching means neither starts more than one byte past the other's last byte.
  const bool touch = (a_address <= b_last || a_address - b_last <= 1) &&
                     (b_address <= a_last || b_address - a_last <= 1);
  if (!touch) {
    char text[160];
    snprintf(text, sizeof(text),
             "ranges not overlapping or abutting: (0x%llx, size %zu) and (0x%llx, size %zu)",
             static_cast<unsigned long long>(a_address), a_size,
             static_cast<unsigned long long>(b_address), b_size);
    LOG(ERROR) << text;
    return false;
  }
  const uint64_t start = std::min(a_address, b_address);
  const uint64_t last = std::max(a_last, b_last);
  *merged_address = start;
  *merged_size = static_cast<size_t>(last - start + 1);
  return true;
}

}  // namespace faultbay
