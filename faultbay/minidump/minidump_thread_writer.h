// The thread list stream (3) and its threads.
//
// MinidumpThreadListWriter writes the count and every 48-byte MinidumpThread as one
// record; each MinidumpThreadWriter contributes no bytes of its own but owns what its
// record points at: the thread's context and its stack block. The stack is also listed
// in the memory list, as a non-owned entry, and the thread's other memory (TEB,
// memory around registers) goes to the memory list as owned entries.
#ifndef FAULTBAY_MINIDUMP_MINIDUMP_THREAD_WRITER_H_
#define FAULTBAY_MINIDUMP_MINIDUMP_THREAD_WRITER_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "faultbay/minidump/minidump_context_writer.h"
#include "faultbay/minidump_format/minidump_format.h"
#include "faultbay/minidump/minidump_memory_writer.h"
#include "faultbay/minidump/minidump_stream_writer.h"
#include "faultbay/minidump/minidump_thread_id_map.h"

namespace faultbay {

class ProcessMemory;
class ThreadSnapshot;

class MinidumpThreadWriter final : public MinidumpWritable {
 public:
  MinidumpThreadWriter();
  ~MinidumpThreadWriter() override;

  // `thread_id_map` must hold the thread's id. `process_memory` as for
  // SnapshotMinidumpMemoryWriter.
  void InitializeFromSnapshot(const ThreadSnapshot* thread_snapshot,
                              const MinidumpThreadIDMap& thread_id_map,
                              const ProcessMemory* process_memory);

  void SetStack(std::unique_ptr<MinidumpMemoryWriter> stack);
  void SetContext(std::unique_ptr<MinidumpContextWriter> context);
  MinidumpThread* MinidumpThreadRecord() { return &thread_; }
  MinidumpMemoryWriter* Stack() const { return stack_.get(); }

 protected:
  [[nodiscard]] bool Freeze() override;
  size_t ObjectSize() override;
  std::vector<MinidumpWritable*> Children() override;
  [[nodiscard]] bool WriteObject(FileWriterInterface* file) override;

 private:
  MinidumpThread thread_ = {};
  std::unique_ptr<MinidumpMemoryWriter> stack_;
  std::unique_ptr<MinidumpContextWriter> context_;
};

class MinidumpThreadListWriter final : public MinidumpStreamWriter {
 public:
  MinidumpThreadListWriter();
  ~MinidumpThreadListWriter() override;

  // Stacks and other thread memory are also entered in `memory_list` (which may be
  // null in tests that check the thread list alone). Call before adding threads.
  void SetMemoryListWriter(MinidumpMemoryListWriter* memory_list);

  void InitializeFromSnapshot(const std::vector<const ThreadSnapshot*>& thread_snapshots,
                              const MinidumpThreadIDMap& thread_id_map,
                              const ProcessMemory* process_memory);
  void AddThread(std::unique_ptr<MinidumpThreadWriter> thread);

  uint32_t StreamType() const override;

 protected:
  [[nodiscard]] bool Freeze() override;
  size_t ObjectSize() override;
  std::vector<MinidumpWritable*> Children() override;
  [[nodiscard]] bool WriteObject(FileWriterInterface* file) override;

 private:
  std::vector<std::unique_ptr<MinidumpThreadWriter>> threads_;
  MinidumpMemoryListWriter* memory_list_ = nullptr;
};

}  // namespace faultbay

#endif  // FAULTBAY_MINIDUMP_MINIDUMP_THREAD_WRITER_H_
