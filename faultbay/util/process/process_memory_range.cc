// The bounds checks of ProcessMemoryRange.
#include "faultbay/util/process/process_memory_range.h"

#include <algorithm>

#include "base/logging.h"
#include "faultbay/util/process/process_memory.h"

namespace faultbay {

// Starts with a view of the whole address width. Only the pointer is kept, so the memory object
// must outlive this range and its copies.
bool ProcessMemoryRange::Initialize(const ProcessMemory* memory, bool is_64_bit) {
  memory_ = memory;
  is_64_bit_ = is_64_bit;
  base_ = 0;
  size_ = is_64_bit ? UINT64_MAX : UINT32_MAX;
  initialized_ = memory != nullptr;
  return initialized_;
}

// Copies the other range's current bounds, so a narrowed view stays narrowed.
bool ProcessMemoryRange::Initialize(const ProcessMemoryRange& other) {
  memory_ = other.memory_;
  is_64_bit_ = other.is_64_bit_;
  base_ = other.base_;
  size_ = other.size_;
  initialized_ = other.initialized_;
  return initialized_;
}

bool ProcessMemoryRange::Contains(uint64_t address, uint64_t size) const {
  // Subtracting from the limit avoids overflow in the check itself: for a 32-bit target,
  // 0xFFFFFFF0 leaves room for 15 bytes, so 32 are refused.
  const uint64_t limit = is_64_bit_ ? UINT64_MAX : UINT32_MAX;
  // The range must not wrap in the target's address width...
  if (address > limit || size > limit - address) return false;
  // ...and must lie within this view.
  return address >= base_ && address - base_ <= size_ && size <= size_ - (address - base_);
}

// Checked against the current view, so a range can only shrink; a refused call leaves it as it
// was.
bool ProcessMemoryRange::NarrowRange(uint64_t base, uint64_t size) {
  if (!initialized_ || !Contains(base, size)) {
    LOG(ERROR) << "invalid range";
    return false;
  }
  base_ = base;
  size_ = size;
  return true;
}

bool ProcessMemoryRange::Read(uint64_t address, size_t size, void* buffer) const {
  if (!initialized_ || !Contains(address, size)) {
    LOG(ERROR) << "read out of range";
    return false;
  }
  return memory_->Read(address, size, buffer);
}

bool ProcessMemoryRange::ReadNulTerminatedLimited(uint64_t address, size_t size,
                                                  std::string* string) const {
  // Contains accepts a zero size at the very end, where no byte is left to read, so that address
  // is excluded separately.
  if (!initialized_ || !Contains(address, 0) || address == base_ + size_) {
    LOG(ERROR) << "read out of range";
    return false;
  }
  // With 16 bytes left in the view, a size of 256 becomes 16.
  const uint64_t available = size_ - (address - base_);
  return memory_->ReadNulTerminatedLimited(
      address, static_cast<size_t>(std::min<uint64_t>(size, available)), string);
}

}  // namespace faultbay
