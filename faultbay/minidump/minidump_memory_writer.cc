// Memory blocks and the memory list stream.
#include "faultbay/minidump/minidump_memory_writer.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>

#include "base/logging.h"
#include "faultbay/snapshot/client_memory_limits.h"
#include "faultbay/util/file_io.h"
#include "faultbay/util/process/process_memory.h"

namespace faultbay {

namespace {

// What an unreadable block is written as: recognisable in a hex view, and not a
// plausible pointer or instruction stream.
constexpr uint8_t kUnreadableFill = 0xFE;

uint64_t RangeEnd(uint64_t address, uint64_t size) {
  // Snapshots never hold wrapping ranges; saturate rather than trust that here.
  return size > std::numeric_limits<uint64_t>::max() - address
             ? std::numeric_limits<uint64_t>::max()
             : address + size;
}

// True when [a, a + a_size) and [b, b + b_size) overlap or abut.
bool RangesTouch(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size) {
  return a <= RangeEnd(b, b_size) && b <= RangeEnd(a, a_size);
}

// Passes the first `write_size` of the bytes a snapshot reads on to the file.
class FileWritingDelegate final : public MemorySnapshot::Delegate {
 public:
  FileWritingDelegate(FileWriterInterface* file, size_t expected_size, size_t write_size)
      : file_(file), expected_size_(expected_size), write_size_(write_size) {}

  bool MemorySnapshotDelegateRead(void* data, size_t size) override {
    called_ = true;
    if (size != expected_size_) {
      // A snapshot that hands over another amount would shift every later block.
      LOG(ERROR) << "memory snapshot delivered " << size << " bytes, expected "
                 << expected_size_;
      write_failed_ = true;
      return false;
    }
    if (write_size_ != 0 && !file_->Write(data, write_size_)) {
      write_failed_ = true;
      return false;
    }
    return true;
  }

  bool called() const { return called_; }
  bool write_failed() const { return write_failed_; }

 private:
  FileWriterInterface* file_;
  size_t expected_size_;
  size_t write_size_;
  bool called_ = false;
  bool write_failed_ = false;
};

}  // namespace

bool WriteMemorySnapshotContents(const MemorySnapshot* memory, FileWriterInterface* file) {
  return WriteMemorySnapshotPrefix(memory, memory->Size(), file);
}

bool WriteMemorySnapshotPrefix(const MemorySnapshot* memory, size_t size,
                               FileWriterInterface* file) {
  CHECK_LE(size, memory->Size());
  FileWritingDelegate delegate(file, memory->Size(), size);
  const bool read = memory->Read(&delegate);
  if (delegate.write_failed()) {
    return false;
  }
  if (read || delegate.called()) {
    // Once the bytes went out, a late failure of the snapshot's own bookkeeping must
    // not add filler behind them.
    return true;
  }
  // The memory was readable when the snapshot was taken but is not any more (freed or
  // decommitted since). The layout is fixed already, so the block keeps its size.
  return WriteUnreadableMemoryFiller(file, size);
}

bool WriteProcessMemoryInPieces(const ProcessMemory* process_memory, uint64_t address,
                                size_t size, FileWriterInterface* file) {
  std::unique_ptr<uint8_t[]> buffer(
      new (std::nothrow) uint8_t[std::min(size, kMaxReadPieceSize)]);
  if (!buffer) {
    // Without a buffer the block still keeps its place in the layout.
    LOG(ERROR) << "no buffer for reading memory at 0x" << std::hex << address << std::dec;
    return WriteUnreadableMemoryFiller(file, size);
  }
  while (size > 0) {
    const size_t piece = std::min(size, kMaxReadPieceSize);
    // Each piece is read whole or stands as filler, so a hole in a large range costs
    // only the pieces it touches.
    if (process_memory->Read(address, piece, buffer.get())) {
      if (!file->Write(buffer.get(), piece)) {
        return false;
      }
    } else if (!WriteUnreadableMemoryFiller(file, piece)) {
      return false;
    }
    address += piece;
    size -= piece;
  }
  return true;
}

bool WriteMemoryBlock(const MemorySnapshot* memory, const ProcessMemory* process_memory,
                      size_t size, FileWriterInterface* file) {
  // Decided by the whole range, not by the part to write: a snapshot's own read
  // takes the whole range into one buffer.
  if (process_memory && memory->Size() > kMaxReadPieceSize) {
    return WriteProcessMemoryInPieces(process_memory, memory->Address(), size, file);
  }
  return WriteMemorySnapshotPrefix(memory, size, file);
}

bool WriteUnreadableMemoryFiller(FileWriterInterface* file, size_t size) {
  static constexpr size_t kFillerSize = 64 * 1024;
  static const uint8_t* const filler = [] {
    auto* bytes = new uint8_t[kFillerSize];
    memset(bytes, kUnreadableFill, kFillerSize);
    return bytes;
  }();
  while (size > 0) {
    const size_t piece = std::min(size, kFillerSize);
    if (!file->Write(filler, piece)) {
      return false;
    }
    size -= piece;
  }
  return true;
}

MinidumpMemoryWriter::MinidumpMemoryWriter() = default;
MinidumpMemoryWriter::~MinidumpMemoryWriter() = default;

void MinidumpMemoryWriter::RegisterMemoryDescriptor(MinidumpMemoryDescriptor* descriptor) {
  registered_memory_descriptors_.push_back(descriptor);
  RegisterLocationDescriptor(&descriptor->Memory);
}

size_t MinidumpMemoryWriter::ObjectSize() { return std::min(MemorySize(), size_limit_); }

bool MinidumpMemoryWriter::ShrinkToFit(size_t size) {
  const size_t full = MemorySize();
  if (size >= ObjectSize()) return true;
  char text[160];
  snprintf(text, sizeof(text),
           "memory at 0x%llx, size 0x%zx cut to 0x%zx bytes: the dump would pass its "
           "32-bit offsets",
           static_cast<unsigned long long>(MemoryAddress()), full, size);
  LOG(WARNING) << text;
  size_limit_ = size;
  return true;
}

size_t MinidumpMemoryWriter::Alignment() { return 16; }

MinidumpWritable::Phase MinidumpMemoryWriter::WritePhase() { return Phase::kLate; }

bool MinidumpMemoryWriter::PlaceAtOffset(uint64_t offset) {
  const uint64_t address = MemoryAddress();
  for (MinidumpMemoryDescriptor* descriptor : registered_memory_descriptors_) {
    descriptor->StartOfMemoryRange = address;
  }
  return MinidumpWritable::PlaceAtOffset(offset);
}

SnapshotMinidumpMemoryWriter::SnapshotMinidumpMemoryWriter(
    const MemorySnapshot* memory, const ProcessMemory* process_memory)
    : memory_(memory), process_memory_(process_memory) {
  CHECK(memory_);
}

SnapshotMinidumpMemoryWriter::~SnapshotMinidumpMemoryWriter() = default;

bool SnapshotMinidumpMemoryWriter::MergeWith(const SnapshotMinidumpMemoryWriter& other) {
  CHECK_EQ(state(), State::kMutable);
  std::unique_ptr<const MemorySnapshot> merged =
      memory_->MergeWithOtherSnapshot(other.memory_);
  if (!merged) {
    return false;
  }
  merged_ = std::move(merged);
  memory_ = merged_.get();
  return true;
}

uint64_t SnapshotMinidumpMemoryWriter::MemoryAddress() const { return memory_->Address(); }

size_t SnapshotMinidumpMemoryWriter::MemorySize() const { return memory_->Size(); }

bool SnapshotMinidumpMemoryWriter::WriteObject(FileWriterInterface* file) {
  return WriteMemoryBlock(memory_, process_memory_, ObjectSize(), file);
}

MinidumpMemoryListWriter::MinidumpMemoryListWriter() = default;
MinidumpMemoryListWriter::~MinidumpMemoryListWriter() = default;

void MinidumpMemoryListWriter::AddFromSnapshot(
    const std::vector<const MemorySnapshot*>& memory_snapshots,
    const ProcessMemory* process_memory) {
  for (const MemorySnapshot* memory : memory_snapshots) {
    AddMemory(std::make_unique<SnapshotMinidumpMemoryWriter>(memory, process_memory));
  }
}

void MinidumpMemoryListWriter::AddMemory(
    std::unique_ptr<SnapshotMinidumpMemoryWriter> memory_writer) {
  CHECK_EQ(state(), State::kMutable);
  owned_.push_back(std::move(memory_writer));
}

void MinidumpMemoryListWriter::AddNonOwnedMemory(MinidumpMemoryWriter* memory_writer) {
  CHECK_EQ(state(), State::kMutable);
  non_owned_.push_back(memory_writer);
}

uint32_t MinidumpMemoryListWriter::StreamType() const {
  return kMinidumpStreamTypeMemoryList;
}

bool MinidumpMemoryListWriter::CoalesceOwnedMemory() {
  // 1. A range that touches a stack adds nothing the stack does not already hold, or
  //    would make two descriptors cover the same bytes.
  std::vector<std::unique_ptr<SnapshotMinidumpMemoryWriter>> kept;
  kept.reserve(owned_.size());
  for (auto& owned : owned_) {
    bool touches_stack = false;
    for (MinidumpMemoryWriter* stack : non_owned_) {
      if (RangesTouch(owned->MemoryAddress(), owned->MemorySize(), stack->MemoryAddress(),
                      stack->MemorySize())) {
        touches_stack = true;
        break;
      }
    }
    if (!touches_stack) {
      kept.push_back(std::move(owned));
    }
  }

  // 2. Sort by address, then by size. 3. Drop empty ranges.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    if (a->MemoryAddress() != b->MemoryAddress()) {
      return a->MemoryAddress() < b->MemoryAddress();
    }
    return a->MemorySize() < b->MemorySize();
  });
  std::erase_if(kept, [](const auto& writer) { return writer->MemorySize() == 0; });

  // 4. Merge each range that touches the last kept one into it.
  std::vector<std::unique_ptr<SnapshotMinidumpMemoryWriter>> coalesced;
  for (auto& writer : kept) {
    if (!coalesced.empty()) {
      SnapshotMinidumpMemoryWriter* last = coalesced.back().get();
      if (RangesTouch(last->MemoryAddress(), last->MemorySize(), writer->MemoryAddress(),
                      writer->MemorySize())) {
        if (!last->MergeWith(*writer)) {
          return false;
        }
        continue;
      }
    }
    coalesced.push_back(std::move(writer));
  }
  owned_ = std::move(coalesced);
  return true;
}

bool MinidumpMemoryListWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze()) {
    return false;
  }
  if (!CoalesceOwnedMemory()) {
    return false;
  }
  const size_t count = non_owned_.size() + owned_.size();
  if (count > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "memory_region_count " << count << " out of range";
    return false;
  }
  descriptors_.resize(count);
  size_t index = 0;
  for (MinidumpMemoryWriter* writer : non_owned_) {
    writer->RegisterMemoryDescriptor(&descriptors_[index++]);
  }
  for (auto& writer : owned_) {
    writer->RegisterMemoryDescriptor(&descriptors_[index++]);
  }
  return true;
}

size_t MinidumpMemoryListWriter::ObjectSize() {
  return sizeof(MinidumpMemoryList) + descriptors_.size() * sizeof(MinidumpMemoryDescriptor);
}

std::vector<MinidumpWritable*> MinidumpMemoryListWriter::Children() {
  std::vector<MinidumpWritable*> children;
  children.reserve(owned_.size());
  for (const auto& writer : owned_) {
    children.push_back(writer.get());
  }
  return children;
}

bool MinidumpMemoryListWriter::WriteObject(FileWriterInterface* file) {
  MinidumpMemoryList header = {static_cast<uint32_t>(descriptors_.size())};
  return file->Write(&header, sizeof(header)) &&
         (descriptors_.empty() ||
          file->Write(descriptors_.data(),
                      descriptors_.size() * sizeof(MinidumpMemoryDescriptor)));
}

}  // namespace faultbay
