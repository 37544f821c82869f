// MemorySnapshot: one range of a snapshotted process's memory. The snapshot only
// records where the range is; its bytes are read from the process when a consumer
// (the minidump writer) asks for them, while the process is still held.
//
//   class Sink : public MemorySnapshot::Delegate {
//     bool MemorySnapshotDelegateRead(void* data, size_t size) override { ... }
//   };
//   Sink sink;
//   if (!memory->Read(&sink)) { /* unreadable now: write filler instead */ }
#ifndef FAULTBAY_SNAPSHOT_MEMORY_SNAPSHOT_H_
#define FAULTBAY_SNAPSHOT_MEMORY_SNAPSHOT_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>

namespace faultbay {

class MemorySnapshot {
 public:
  class Delegate {
   public:
    // Receives the whole range in one call. Its result becomes Read's result.
    [[nodiscard]] virtual bool MemorySnapshotDelegateRead(void* data, size_t size) = 0;

   protected:
    ~Delegate() = default;
  };

  virtual ~MemorySnapshot() = default;

  virtual uint64_t Address() const = 0;
  virtual size_t Size() const = 0;

  // Reads the range into a buffer of Size() bytes and hands it to `delegate`. A
  // range of size 0 calls the delegate with (nullptr, 0). False when the memory
  // cannot be read (logged) or when the delegate returns false.
  [[nodiscard]] virtual bool Read(Delegate* delegate) const = 0;

  // A new snapshot covering this range and `other` when they overlap or abut, from
  // the lower start to the higher end; null (logged) when they do not touch. Both
  // must read from the same process memory.
  [[nodiscard]] virtual std::unique_ptr<const MemorySnapshot> MergeWithOtherSnapshot(
      const MemorySnapshot* other) const = 0;
};

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_MEMORY_SNAPSHOT_H_
