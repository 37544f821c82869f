// The thread name list stream.
#include "faultbay/minidump/minidump_thread_name_list_writer.h"

#include <limits>

#include "base/logging.h"
#include "faultbay/snapshot/thread_snapshot.h"
#include "faultbay/util/file_io.h"

namespace faultbay {

// Collects thread ids and names, then writes them as a count followed by an array of fixed-size
// records, with the strings as separate child objects. Ids and names sit in parallel vectors while
// the writer is mutable. Freezing turns them into records, so the object size and the written
// bytes are right only after that step.
MinidumpThreadNameListWriter::MinidumpThreadNameListWriter() = default;
MinidumpThreadNameListWriter::~MinidumpThreadNameListWriter() = default;

void MinidumpThreadNameListWriter::InitializeFromSnapshot(
    const std::vector<const ThreadSnapshot*>& thread_snapshots,
    const MinidumpThreadIDMap& thread_id_map) {
  CHECK_EQ(state(), State::kMutable);
  CHECK(names_.empty());
  for (const ThreadSnapshot* thread : thread_snapshots) {
    auto it = thread_id_map.find(thread->ThreadID());
    // The map must cover these same threads; a missing id is a caller error and stops the program.
    CHECK(it != thread_id_map.end());
    AddThreadName(it->second, thread->ThreadName());
  }
}

void MinidumpThreadNameListWriter::AddThreadName(uint32_t thread_id,
                                                 const std::string& name_utf8) {
  CHECK_EQ(state(), State::kMutable);
  auto name = std::make_unique<MinidumpUTF16StringWriter>();
  name->SetUTF8(name_utf8);
  // Both vectors grow together, so that index i means the same thread in each.
  thread_ids_.push_back(thread_id);
  names_.push_back(std::move(name));
}

// One non-empty name is enough, and the unnamed threads are then written too, with empty strings.
bool MinidumpThreadNameListWriter::IsUseful() const {
  for (const auto& name : names_) {
    if (!name->utf16().empty()) return true;
  }
  return false;
}

uint32_t MinidumpThreadNameListWriter::StreamType() const {
  return kMinidumpStreamTypeThreadNameList;
}

bool MinidumpThreadNameListWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze()) {
    return false;
  }
  if (names_.size() > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "thread_name_count " << names_.size() << " out of range";
    return false;
  }
  // Sized once before the loop, because the addresses registered below point into this vector and
  // a later reallocation would leave them dangling.
  records_.resize(names_.size());
  for (size_t i = 0; i < names_.size(); ++i) {
    records_[i].ThreadId = thread_ids_[i];
    // The record receives the string's file position through this pointer, so it must be filled in
    // before WriteObject copies the records out.
    names_[i]->RegisterRVA64(&records_[i].RvaOfThreadName);
  }
  return true;
}

size_t MinidumpThreadNameListWriter::ObjectSize() {
  return sizeof(MinidumpThreadNameList) + records_.size() * sizeof(MinidumpThreadName);
}

std::vector<MinidumpWritable*> MinidumpThreadNameListWriter::Children() {
  std::vector<MinidumpWritable*> children;
  for (const auto& name : names_) {
    children.push_back(name.get());
  }
  return children;
}

bool MinidumpThreadNameListWriter::WriteObject(FileWriterInterface* file) {
  // The cast cannot lose bits, since Freeze refused larger counts.
  MinidumpThreadNameList header = {static_cast<uint32_t>(records_.size())};
  return file->Write(&header, sizeof(header)) &&
         (records_.empty() ||
          file->Write(records_.data(), records_.size() * sizeof(MinidumpThreadName)));
}

}  // namespace faultbay
