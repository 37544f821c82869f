// Memory blocks of a minidump and the memory list stream that indexes them.
//
// MinidumpMemoryWriter is one block of the target's memory. It is a Late writable, so
// all blocks come after every structured record, and it reads the target only while
// it is written: nothing of the target's memory is held in the writer's memory before
// that. A block that has become unreadable is written as 0xFE bytes of the same size,
// so that the layout already assigned stays valid.
//
// MinidumpMemoryListWriter (stream 5) lists every block. Thread stacks are "non-owned"
// entries: their writers are children of the threads that name them, and are listed
// unchanged. All other memory is "owned": when the tree freezes, owned ranges that
// touch a stack are dropped, the rest are sorted and merged where they overlap or
// abut, and the resulting writers become the list's children.
#ifndef FAULTBAY_MINIDUMP_MINIDUMP_MEMORY_WRITER_H_
#define FAULTBAY_MINIDUMP_MINIDUMP_MEMORY_WRITER_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "faultbay/minidump_format/minidump_format.h"
#include "faultbay/minidump/minidump_stream_writer.h"
#include "faultbay/minidump/minidump_writable.h"
#include "faultbay/snapshot/client_memory_limits.h"
#include "faultbay/snapshot/memory_snapshot.h"

namespace faultbay {

class ProcessMemory;

// Writes the bytes of `memory` to `file`, read now; when they cannot be read any more,
// writes Size() bytes of 0xFE instead. False only when writing to `file` fails.
[[nodiscard]] bool WriteMemorySnapshotContents(const MemorySnapshot* memory,
                                               FileWriterInterface* file);
// The same for the first `size` (at most Size()) bytes of `memory`.
[[nodiscard]] bool WriteMemorySnapshotPrefix(const MemorySnapshot* memory, size_t size,
                                             FileWriterInterface* file);
// Writes [address, address + size) of a process, read in pieces of at most
// kMaxReadPieceSize bytes (client_memory_limits.h); a piece that cannot be read is
// written as 0xFE filler. False only when writing to `file` fails.
[[nodiscard]] bool WriteProcessMemoryInPieces(const ProcessMemory* process_memory,
                                              uint64_t address, size_t size,
                                              FileWriterInterface* file);
// The first `size` bytes of a block. A block whose whole range is larger than one
// piece goes through `process_memory` in pieces when that is given (the process that
// `memory` was taken from); otherwise the block is read through `memory`, in one
// buffer of its whole size.
[[nodiscard]] bool WriteMemoryBlock(const MemorySnapshot* memory,
                                    const ProcessMemory* process_memory, size_t size,
                                    FileWriterInterface* file);
// Writes `size` bytes of the 0xFE filler that stands for unreadable memory.
[[nodiscard]] bool WriteUnreadableMemoryFiller(FileWriterInterface* file, size_t size);

class MinidumpMemoryWriter : public MinidumpWritable {
 public:
  ~MinidumpMemoryWriter() override;

  // `descriptor` receives this block's address, size and position. May be called for
  // several descriptors (a stack is named by its thread and by the memory list).
  void RegisterMemoryDescriptor(MinidumpMemoryDescriptor* descriptor);

  virtual uint64_t MemoryAddress() const = 0;
  virtual size_t MemorySize() const = 0;

 protected:
  MinidumpMemoryWriter();

  // The block's size in the file: MemorySize(), or less once ShrinkToFit cut it.
  size_t ObjectSize() override;
  // Cuts the block to its first `size` bytes (logged), so that it ends within the
  // file's 32-bit offsets; its descriptors then name the bytes that are there.
  [[nodiscard]] bool ShrinkToFit(size_t size) override;
  size_t Alignment() override;
  Phase WritePhase() override;
  [[nodiscard]] bool PlaceAtOffset(uint64_t offset) override;

 private:
  std::vector<MinidumpMemoryDescriptor*> registered_memory_descriptors_;
  size_t size_limit_ = static_cast<size_t>(-1);
};

// A block backed by a MemorySnapshot of the target.
class SnapshotMinidumpMemoryWriter final : public MinidumpMemoryWriter {
 public:
  static constexpr size_t kChunkSize = kMaxReadPieceSize;

  // `memory` must outlive the writer. `process_memory`, when given, is the memory of
  // the process that `memory` was taken from; the block is then read through it in
  // pieces of kChunkSize bytes when it is larger than one piece.
  SnapshotMinidumpMemoryWriter(const MemorySnapshot* memory,
                               const ProcessMemory* process_memory);
  ~SnapshotMinidumpMemoryWriter() override;

  const MemorySnapshot* memory_snapshot() const { return memory_; }

  // Replaces the range with the union of this range and `other`'s, which must touch.
  // False (logged by the snapshot) when they do not.
  [[nodiscard]] bool MergeWith(const SnapshotMinidumpMemoryWriter& other);

  uint64_t MemoryAddress() const override;
  size_t MemorySize() const override;

 protected:
  [[nodiscard]] bool WriteObject(FileWriterInterface* file) override;

 private:
  const MemorySnapshot* memory_;
  std::unique_ptr<const MemorySnapshot> merged_;  // owns `memory_` after a merge
  const ProcessMemory* process_memory_;
};

class MinidumpMemoryListWriter final : public MinidumpStreamWriter {
 public:
  MinidumpMemoryListWriter();
  ~MinidumpMemoryListWriter() override;

  // Adds owned blocks for each snapshot. `process_memory` as for
  // SnapshotMinidumpMemoryWriter; may be null.
  void AddFromSnapshot(const std::vector<const MemorySnapshot*>& memory_snapshots,
                       const ProcessMemory* process_memory);
  void AddMemory(std::unique_ptr<SnapshotMinidumpMemoryWriter> memory_writer);
  // Lists a block owned elsewhere (a thread stack), unchanged and ahead of the owned
  // blocks. It must outlive this writer's layout and be laid out by its owner.
  void AddNonOwnedMemory(MinidumpMemoryWriter* memory_writer);

  uint32_t StreamType() const override;

 protected:
  [[nodiscard]] bool Freeze() override;
  size_t ObjectSize() override;
  std::vector<MinidumpWritable*> Children() override;
  [[nodiscard]] bool WriteObject(FileWriterInterface* file) override;

 private:
  // Drops, sorts and merges the owned blocks (see the file comment).
  [[nodiscard]] bool CoalesceOwnedMemory();

  std::vector<MinidumpMemoryWriter*> non_owned_;
  std::vector<std::unique_ptr<SnapshotMinidumpMemoryWriter>> owned_;
  std::vector<MinidumpMemoryDescriptor> descriptors_;
};

}  // namespace faultbay

#endif  // FAULTBAY_MINIDUMP_MINIDUMP_MEMORY_WRITER_H_
