// ThreadSnapshotWin: a ThreadSnapshot of one thread of a client process, built from
// the ProcessReader's thread record.
//
//   ThreadSnapshotWin thread;
//   if (thread.Initialize(&reader, reader.Threads()[0], budget)) ...
//
// The stack and TEB are included only when fully readable. With a budget for
// indirectly referenced memory, windows around the registers and around the
// pointers on the stack are added (see CaptureMemory).
#ifndef FAULTBAY_SNAPSHOT_WIN_THREAD_SNAPSHOT_WIN_H_
#define FAULTBAY_SNAPSHOT_WIN_THREAD_SNAPSHOT_WIN_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "faultbay/snapshot/cpu_context.h"
#include "faultbay/snapshot/memory_snapshot_generic.h"
#include "faultbay/snapshot/thread_snapshot.h"
#include "faultbay/snapshot/win/process_reader_win.h"

namespace faultbay {

class ThreadSnapshotWin final : public ThreadSnapshot {
 public:
  ThreadSnapshotWin() = default;
  ThreadSnapshotWin(const ThreadSnapshotWin&) = delete;
  ThreadSnapshotWin& operator=(const ThreadSnapshotWin&) = delete;
  ~ThreadSnapshotWin() override = default;

  // `process_reader` must outlive this object. `budget_remaining` is the snapshot's
  // shared budget for indirectly referenced memory, or null for none.
  [[nodiscard]] bool Initialize(ProcessReader* process_reader,
                                const ProcessReader::Thread& process_reader_thread,
                                uint32_t* budget_remaining);

  const CPUContext* Context() const override { return &context_; }
  const MemorySnapshot* Stack() const override { return has_stack_ ? &stack_ : nullptr; }
  uint64_t ThreadID() const override { return thread_.id; }
  std::string ThreadName() const override { return thread_.name; }
  int SuspendCount() const override { return static_cast<int>(thread_.suspend_count); }
  uint32_t PriorityClass() const override { return thread_.priority_class; }
  int Priority() const override { return thread_.priority; }
  uint64_t ThreadSpecificDataAddress() const override { return thread_.teb_address; }
  std::vector<const MemorySnapshot*> ExtraMemory() const override;

 private:
  ProcessReader::Thread thread_;
  union {
    CPUContextX86 x86;
    CPUContextX86_64 x86_64;
  } context_union_ = {};
  CPUContext context_;
  MemorySnapshotGeneric stack_;
  MemorySnapshotGeneric teb_;
  bool has_stack_ = false;
  bool has_teb_ = false;
  std::vector<std::unique_ptr<MemorySnapshotGeneric>> pointed_to_memory_;
};

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_WIN_THREAD_SNAPSHOT_WIN_H_
