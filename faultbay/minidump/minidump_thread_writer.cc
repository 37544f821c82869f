// The thread list stream.
#include "faultbay/minidump/minidump_thread_writer.h"

#include <limits>

#include "base/logging.h"
#include "faultbay/snapshot/memory_snapshot.h"
#include "faultbay/snapshot/thread_snapshot.h"
#include "faultbay/util/file_io.h"

namespace faultbay {

// Turns thread snapshots into thread list records, with each thread's context and stack as child
// objects that the layout places elsewhere in the file. A thread writer registers the descriptors
// inside its own record, and the list later copies the finished records out in one run. The list
// also enters stacks and extra memory in a memory list, if one was set. That list has to be set
// before the first thread is added, and a thread has to be complete when it is added.
MinidumpThreadWriter::MinidumpThreadWriter() = default;
MinidumpThreadWriter::~MinidumpThreadWriter() = default;

void MinidumpThreadWriter::InitializeFromSnapshot(const ThreadSnapshot* thread_snapshot,
                                                  const MinidumpThreadIDMap& thread_id_map,
                                                  const ProcessMemory* process_memory) {
  CHECK_EQ(state(), State::kMutable);
  // A thread writer is initialized once; a stack or context set earlier would otherwise be
  // replaced after its descriptor had been registered.
  CHECK(!stack_ && !context_);

  auto it = thread_id_map.find(thread_snapshot->ThreadID());
  CHECK(it != thread_id_map.end());
  thread_.ThreadId = it->second;
  // The casts of the suspend count and the priority keep the bit pattern, so a priority of -2 is
  // stored as 0xFFFFFFFE.
  thread_.SuspendCount = static_cast<uint32_t>(thread_snapshot->SuspendCount());
  thread_.PriorityClass = thread_snapshot->PriorityClass();
  thread_.Priority = static_cast<uint32_t>(thread_snapshot->Priority());
  thread_.Teb = thread_snapshot->ThreadSpecificDataAddress();

  const MemorySnapshot* stack = thread_snapshot->Stack();
  // With a missing or empty stack nothing is registered, and the stack descriptor keeps the zeros
  // that thread_ was initialized with.
  if (stack && stack->Size() != 0) {
    SetStack(std::make_unique<SnapshotMinidumpMemoryWriter>(stack, process_memory));
  }

  std::unique_ptr<MinidumpContextWriter> context =
      MinidumpContextWriter::CreateFromSnapshot(thread_snapshot->Context());
  // Without a context writer the thread is still listed, with a zero context location.
  if (context) {
    SetContext(std::move(context));
  }
}

void MinidumpThreadWriter::SetStack(std::unique_ptr<MinidumpMemoryWriter> stack) {
  CHECK_EQ(state(), State::kMutable);
  stack_ = std::move(stack);
  // Points into this object, which therefore must not move or go away before its record is
  // written. Holding the writers through unique_ptr keeps the address fixed when ownership passes
  // to the list.
  stack_->RegisterMemoryDescriptor(&thread_.Stack);
}

void MinidumpThreadWriter::SetContext(std::unique_ptr<MinidumpContextWriter> context) {
  CHECK_EQ(state(), State::kMutable);
  context_ = std::move(context);
  context_->RegisterLocationDescriptor(&thread_.ThreadContext);
}

bool MinidumpThreadWriter::Freeze() { return MinidumpWritable::Freeze(); }

size_t MinidumpThreadWriter::ObjectSize() {
  // The record is written by the list, as part of one contiguous array.
  return 0;
}

std::vector<MinidumpWritable*> MinidumpThreadWriter::Children() {
  std::vector<MinidumpWritable*> children;
  // Both children are optional, so null pointers are kept out of the result; the context comes
  // before the stack.
  if (context_) children.push_back(context_.get());
  if (stack_) children.push_back(stack_.get());
  return children;
}

// Writes nothing, in step with the size of 0 that ObjectSize reports.
bool MinidumpThreadWriter::WriteObject(FileWriterInterface* file) { return true; }

MinidumpThreadListWriter::MinidumpThreadListWriter() = default;
MinidumpThreadListWriter::~MinidumpThreadListWriter() = default;

void MinidumpThreadListWriter::SetMemoryListWriter(MinidumpMemoryListWriter* memory_list) {
  CHECK_EQ(state(), State::kMutable);
  // AddThread enters a stack at the moment the thread is added, so the stacks of earlier threads
  // would be missing from a list set later.
  CHECK(threads_.empty());
  memory_list_ = memory_list;
}

void MinidumpThreadListWriter::InitializeFromSnapshot(
    const std::vector<const ThreadSnapshot*>& thread_snapshots,
    const MinidumpThreadIDMap& thread_id_map, const ProcessMemory* process_memory) {
  CHECK_EQ(state(), State::kMutable);
  CHECK(threads_.empty());
  for (const ThreadSnapshot* thread_snapshot : thread_snapshots) {
    auto thread = std::make_unique<MinidumpThreadWriter>();
    // Must run before AddThread, which looks at the stack that this call creates.
    thread->InitializeFromSnapshot(thread_snapshot, thread_id_map, process_memory);
    AddThread(std::move(thread));
    if (memory_list_) {
      memory_list_->AddFromSnapshot(thread_snapshot->ExtraMemory(), process_memory);
    }
  }
}

void MinidumpThreadListWriter::AddThread(std::unique_ptr<MinidumpThreadWriter> thread) {
  CHECK_EQ(state(), State::kMutable);
  if (memory_list_ && thread->Stack()) {
    // The memory list gets a plain pointer while the thread keeps ownership, so the thread writer
    // has to live as long as the memory list uses it. The stack is thus stored once and referred
    // to twice.
    memory_list_->AddNonOwnedMemory(thread->Stack());
  }
  threads_.push_back(std::move(thread));
}

uint32_t MinidumpThreadListWriter::StreamType() const {
  return kMinidumpStreamTypeThreadList;
}

bool MinidumpThreadListWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze()) {
    return false;
  }
  if (threads_.size() > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "thread_count " << threads_.size() << " out of range";
    return false;
  }
  return true;
}

size_t MinidumpThreadListWriter::ObjectSize() {
  // Counts the records on behalf of the threads, which report no size themselves. Two threads take
  // 4 + 2 * 48 = 100 bytes.
  return sizeof(MinidumpThreadList) + threads_.size() * sizeof(MinidumpThread);
}

std::vector<MinidumpWritable*> MinidumpThreadListWriter::Children() {
  std::vector<MinidumpWritable*> children;
  children.reserve(threads_.size());
  // The threads add no bytes here, but contexts and stacks are reached only through them.
  for (const auto& thread : threads_) {
    children.push_back(thread.get());
  }
  return children;
}

bool MinidumpThreadListWriter::WriteObject(FileWriterInterface* file) {
  MinidumpThreadList header = {static_cast<uint32_t>(threads_.size())};
  if (!file->Write(&header, sizeof(header))) {
    return false;
  }
  for (const auto& thread : threads_) {
    // Copies the record as it stands, so the descriptors in it must have been filled in by now.
    if (!file->Write(thread->MinidumpThreadRecord(), sizeof(MinidumpThread))) {
      return false;
    }
  }
  return true;
}

}  // namespace faultbay
