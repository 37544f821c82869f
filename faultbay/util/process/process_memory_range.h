// ProcessMemoryRange: a view of a ProcessMemory that refuses every read outside one
// address range, so that code following a structure of another process (a module
// image, a record) cannot be steered outside the part it was given.
//
//   ProcessMemoryRange range;
//   if (!range.Initialize(&memory, /*is_64_bit=*/true)) return false;
//   if (!range.NarrowRange(section_address, section_size)) return false;
//   if (!range.Read(record_address, sizeof(record), &record)) return false;
#ifndef FAULTBAY_UTIL_PROCESS_PROCESS_MEMORY_RANGE_H_
#define FAULTBAY_UTIL_PROCESS_PROCESS_MEMORY_RANGE_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

namespace faultbay {

class ProcessMemory;

class ProcessMemoryRange {
 public:
  ProcessMemoryRange() = default;
  ProcessMemoryRange(const ProcessMemoryRange&) = delete;
  ProcessMemoryRange& operator=(const ProcessMemoryRange&) = delete;

  // The whole address space of a process of the given bitness: [0, 2^64 - 1) or
  // [0, 2^32 - 1). `memory` must outlive this object.
  [[nodiscard]] bool Initialize(const ProcessMemory* memory, bool is_64_bit);
  // A copy of `other`'s memory, bitness and range.
  [[nodiscard]] bool Initialize(const ProcessMemoryRange& other);

  // Restricts the view to [base, base + size), which must lie within the current
  // range ("invalid range" otherwise).
  [[nodiscard]] bool NarrowRange(uint64_t base, uint64_t size);

  // Reads exactly `size` bytes; the request must lie within the range ("read out of
  // range" otherwise).
  [[nodiscard]] bool Read(uint64_t address, size_t size, void* buffer) const;
  // Reads a NUL-terminated string that starts at `address`, looking at no more than
  // `size` bytes and never beyond the range.
  [[nodiscard]] bool ReadNulTerminatedLimited(uint64_t address, size_t size,
                                              std::string* string) const;

  const ProcessMemory* memory() const { return memory_; }
  bool Is64Bit() const { return is_64_bit_; }
  uint64_t Base() const { return base_; }
  uint64_t Size() const { return size_; }

 private:
  // True when [address, address + size) is a valid range inside this one.
  bool Contains(uint64_t address, uint64_t size) const;

  const ProcessMemory* memory_ = nullptr;
  uint64_t base_ = 0;
  uint64_t size_ = 0;
  bool is_64_bit_ = false;
  bool initialized_ = false;
};

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_PROCESS_PROCESS_MEMORY_RANGE_H_
