// MemorySnapshotGeneric: a MemorySnapshot of a range of a process that is read
// through that process's ProcessMemory when (and each time) it is asked for.
//
//   auto stack = std::make_unique<MemorySnapshotGeneric>();
//   stack->Initialize(reader->Memory(), thread.stack_region_address,
//                     thread.stack_region_size);
#ifndef FAULTBAY_SNAPSHOT_MEMORY_SNAPSHOT_GENERIC_H_
#define FAULTBAY_SNAPSHOT_MEMORY_SNAPSHOT_GENERIC_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

#include "faultbay/snapshot/memory_snapshot.h"

namespace faultbay {

class ProcessMemory;

class MemorySnapshotGeneric final : public MemorySnapshot {
 public:
  MemorySnapshotGeneric() = default;
  MemorySnapshotGeneric(const MemorySnapshotGeneric&) = delete;
  MemorySnapshotGeneric& operator=(const MemorySnapshotGeneric&) = delete;
  ~MemorySnapshotGeneric() override = default;

  // `process_memory` must outlive this object. A range that wraps around the address
  // space is logged ("invalid range at") and becomes empty.
  void Initialize(const ProcessMemory* process_memory, uint64_t address, size_t size);

  uint64_t Address() const override { return address_; }
  size_t Size() const override { return size_; }
  [[nodiscard]] bool Read(Delegate* delegate) const override;
  [[nodiscard]] std::unique_ptr<const MemorySnapshot> MergeWithOtherSnapshot(
      const MemorySnapshot* other) const override;

  const ProcessMemory* process_memory() const { return process_memory_; }

 private:
  const ProcessMemory* process_memory_ = nullptr;
  uint64_t address_ = 0;
  size_t size_ = 0;
};

// Whether [a_address, a_address + a_size) and [b_address, b_address + b_size) overlap
// or abut, and their union when they do. Logs the ranges that do not touch, and empty
// or wrapping ones.
[[nodiscard]] bool DetermineMergedRange(uint64_t a_address, size_t a_size, uint64_t b_address,
                                        size_t b_size, uint64_t* merged_address,
                                        size_t* merged_size);

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_MEMORY_SNAPSHOT_GENERIC_H_
