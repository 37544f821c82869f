// ThreadSnapshot: one thread of a snapshotted process: its registers, its stack and
// thread environment block, and extra memory found through its registers and stack.
#ifndef FAULTBAY_SNAPSHOT_THREAD_SNAPSHOT_H_
#define FAULTBAY_SNAPSHOT_THREAD_SNAPSHOT_H_

#include <stdint.h>

#include <string>
#include <vector>

namespace faultbay {

struct CPUContext;
class MemorySnapshot;

class ThreadSnapshot {
 public:
  virtual ~ThreadSnapshot() = default;

  // Owned by the snapshot; never null.
  virtual const CPUContext* Context() const = 0;
  // The thread's stack, or null when it could not be located or read.
  virtual const MemorySnapshot* Stack() const = 0;
  virtual uint64_t ThreadID() const = 0;
  // The thread description (UTF-8); empty when the thread has none.
  virtual std::string ThreadName() const = 0;
  // Suspensions other than the handler's own.
  virtual int SuspendCount() const = 0;
  virtual uint32_t PriorityClass() const = 0;
  virtual int Priority() const = 0;
  // The address of the thread environment block.
  virtual uint64_t ThreadSpecificDataAddress() const = 0;
  // The TEB range and everything else captured for this thread besides its stack
  // (shadow-stack page, memory around registers and reached through stack
  // pointers). Owned by the snapshot.
  virtual std::vector<const MemorySnapshot*> ExtraMemory() const = 0;
};

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_THREAD_SNAPSHOT_H_
