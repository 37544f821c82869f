// The root of the writer tree: header, directory, and the stream order of a dump.
#include "faultbay/minidump/minidump_file_writer.h"

#include <string.h>

#include <algorithm>
#include <limits>

#include "base/logging.h"
#include "faultbay/minidump/minidump_exception_writer.h"
#include "faultbay/minidump/minidump_faultbay_info_writer.h"
#include "faultbay/minidump/minidump_handle_writer.h"
#include "faultbay/minidump/minidump_memory_info_writer.h"
#include "faultbay/minidump/minidump_memory_writer.h"
#include "faultbay/minidump/minidump_misc_info_writer.h"
#include "faultbay/minidump/minidump_module_writer.h"
#include "faultbay/minidump/minidump_system_info_writer.h"
#include "faultbay/minidump/minidump_thread_id_map.h"
#include "faultbay/minidump/minidump_thread_name_list_writer.h"
#include "faultbay/minidump/minidump_thread_writer.h"
#include "faultbay/minidump/minidump_unloaded_module_writer.h"
#include "faultbay/minidump/minidump_user_stream_writer.h"
#include "faultbay/snapshot/exception_snapshot.h"
#include "faultbay/snapshot/module_snapshot.h"
#include "faultbay/snapshot/process_snapshot.h"
#include "faultbay/snapshot/user_minidump_stream.h"
#include "faultbay/util/file_io.h"

namespace faultbay {

namespace {

// Gathers the many small records of the early part of a dump into large writes. The
// memory blocks, which are large, pass straight through once the buffer is flushed.
class BufferedFileWriter final : public FileWriterInterface {
 public:
  // Turns a process snapshot into a complete minidump. BuildFromSnapshot fills streams_ in file
  // order, AddStream admits one stream per type, and AddUserExtensionStream may afterwards replace
  // a stream that came from a module. WriteEverything then sends the whole tree through a buffer
  // and, when that has worked, goes back to put the real signature in the header. Building must
  // come first, on an empty writer, and everything must be added before writing starts.
  explicit BufferedFileWriter(FileWriterInterface* file) : file_(file) {
    buffer_.reserve(kBufferSize);
  }

  // With 200 KiB waiting, a write of 100 KiB first flushes and is then buffered, while one of 300
  // KiB flushes and goes straight to the file. Flushing first keeps the bytes in order. True may
  // mean only that the data was buffered, so a disk error can surface in a later call.
  bool Write(const void* data, size_t size) override {
    if (buffer_.size() + size > kBufferSize) {
      if (!Flush()) {
        return false;
      }
      if (size >= kBufferSize) {
        return file_->Write(data, size);
      }
    }
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    buffer_.insert(buffer_.end(), bytes, bytes + size);
    return true;
  }

  FileOffset Seek(FileOffset offset, FileSeekOrigin origin) override {
    // Waiting bytes belong at the old position, so they have to go out before the file moves.
    if (!Flush()) {
      return -1;
    }
    return file_->Seek(offset, origin);
  }

  [[nodiscard]] bool Flush() {
    if (buffer_.empty()) {
      return true;
    }
    const bool ok = file_->Write(buffer_.data(), buffer_.size());
    // Cleared even when the write failed: the bytes are not tried again, so a caller has to give
    // up on false.
    buffer_.clear();
    return ok;
  }

 private:
  static constexpr size_t kBufferSize = 256 * 1024;
  // Not owned; it has to outlive this object. There is no flush on destruction, so the user must
  // call Flush at the end.
  FileWriterInterface* file_;
  std::vector<uint8_t> buffer_;
};

}  // namespace

MinidumpFileWriter::MinidumpFileWriter() {
  // Also zeroes Flags, to which BuildFromSnapshot later adds bits.
  memset(&header_, 0, sizeof(header_));
  header_.Signature = 0;  // becomes 'MDMP' once the whole file is written
  header_.Version = kMinidumpVersion;
}

MinidumpFileWriter::~MinidumpFileWriter() = default;

void MinidumpFileWriter::BuildFromSnapshot(const ProcessSnapshot* process_snapshot) {
  CHECK_EQ(state(), State::kMutable);
  // Streams added earlier could occupy the types of the standard ones and trip the checks below.
  CHECK(streams_.empty());

  SetTimestamp(process_snapshot->SnapshotTimeValue().seconds);

  const ProcessMemory* process_memory = process_snapshot->Memory();
  bool added;

  auto system_info = std::make_unique<MinidumpSystemInfoWriter>();
  system_info->InitializeFromSnapshot(process_snapshot->System());
  added = AddStream(std::move(system_info));
  CHECK(added);

  auto misc_info = std::make_unique<MinidumpMiscInfoWriter>();
  misc_info->InitializeFromSnapshot(process_snapshot);
  // Asked before the writer is moved into AddStream, after which misc_info is null.
  if (misc_info->HasXStateData()) {
    header_.Flags |= kMiniDumpWithAvxXStateContext;
  }
  added = AddStream(std::move(misc_info));
  CHECK(added);

  // The memory list goes last, but the threads and everything after them contribute
  // to it as they are built.
  auto memory_list = std::make_unique<MinidumpMemoryListWriter>();

  const std::vector<const ThreadSnapshot*> threads = process_snapshot->Threads();
  MinidumpThreadIDMap thread_id_map;
  // One map serves the thread list, the thread names and the exception, so all three name a thread
  // by the same id.
  BuildMinidumpThreadIDMap(threads, &thread_id_map);

  auto thread_list = std::make_unique<MinidumpThreadListWriter>();
  // The thread list keeps a plain pointer. Moving memory_list into streams_ at the end passes on
  // ownership without moving the object, so the pointer stays good. It is set before
  // InitializeFromSnapshot, which needs it to contribute memory.
  thread_list->SetMemoryListWriter(memory_list.get());
  thread_list->InitializeFromSnapshot(threads, thread_id_map, process_memory);
  added = AddStream(std::move(thread_list));
  CHECK(added);

  auto thread_names = std::make_unique<MinidumpThreadNameListWriter>();
  thread_names->InitializeFromSnapshot(threads, thread_id_map);
  if (thread_names->IsUseful()) {
    added = AddStream(std::move(thread_names));
    CHECK(added);
  }

  const ExceptionSnapshot* exception = process_snapshot->Exception();
  if (exception) {
    auto exception_writer = std::make_unique<MinidumpExceptionWriter>();
    exception_writer->InitializeFromSnapshot(exception, thread_id_map);
    added = AddStream(std::move(exception_writer));
    CHECK(added);
  }

  const std::vector<const ModuleSnapshot*> modules = process_snapshot->Modules();
  auto module_list = std::make_unique<MinidumpModuleListWriter>();
  // The info stream below refers to modules by their position in Modules(), so this list has to
  // keep that order.
  module_list->InitializeFromSnapshot(modules);
  added = AddStream(std::move(module_list));
  CHECK(added);

  auto unloaded_modules = std::make_unique<MinidumpUnloadedModuleListWriter>();
  unloaded_modules->InitializeFromSnapshot(process_snapshot->UnloadedModules());
  if (unloaded_modules->IsUseful()) {
    added = AddStream(std::move(unloaded_modules));
    CHECK(added);
  }

  auto info = std::make_unique<MinidumpFaultbayInfoWriter>();
  info->InitializeFromSnapshot(process_snapshot);
  if (info->IsUseful()) {
    added = AddStream(std::move(info));
    CHECK(added);
  }

  auto memory_info = std::make_unique<MinidumpMemoryInfoListWriter>();
  memory_info->InitializeFromSnapshot(process_snapshot->MemoryMap());
  if (memory_info->IsUseful()) {
    added = AddStream(std::move(memory_info));
    CHECK(added);
  }

  auto handles = std::make_unique<MinidumpHandleDataWriter>();
  handles->InitializeFromSnapshot(process_snapshot->Handles());
  if (handles->IsUseful()) {
    added = AddStream(std::move(handles));
    CHECK(added);
  }

  memory_list->AddFromSnapshot(process_snapshot->ExtraMemory(), process_memory);
  // Without an exception there is no exception stream and no extra memory from it to add.
  if (exception) {
    memory_list->AddFromSnapshot(exception->ExtraMemory(), process_memory);
  }

  // A module may ask for any stream type. The standard types and those of the
  // handler's own streams are refused here, whether or not the real stream is present
  // (an empty thread-name or handle list, say, must not be forged, and the memory list
  // is only added below); other duplicates are refused by AddStream, and a handler
  // extension stream replaces a module's stream of its type (AddUserExtensionStream).
  for (const ModuleSnapshot* module : modules) {
    for (const UserMinidumpStream* stream : module->CustomMinidumpStreams()) {
      if (IsReservedMinidumpStreamType(stream->stream_type())) {
        LOG(WARNING) << "discarding duplicate stream of type " << stream->stream_type()
                     << " from module " << module->Name()
                     << ": the type is reserved for the handler's own streams";
        continue;
      }
      auto user_stream = std::make_unique<MinidumpUserStreamWriter>();
      user_stream->InitializeFromSnapshot(stream, process_memory);
      const uint32_t type = stream->stream_type();
      // Noted only when the stream was accepted. If two modules supply the same type, the first
      // one stays and the second is discarded. The set tells AddUserExtensionStream which streams
      // it may replace.
      if (AddStream(std::move(user_stream))) module_stream_types_.insert(type);
    }
  }

  added = AddStream(std::move(memory_list));
  CHECK(added);
}

// A time outside 32 bits is logged but not refused; its low 32 bits are stored.
void MinidumpFileWriter::SetTimestamp(int64_t timestamp) {
  CHECK_EQ(state(), State::kMutable);
  if (timestamp < 0 || timestamp > std::numeric_limits<uint32_t>::max()) {
    LOG(WARNING) << "timestamp " << timestamp << " out of range";
  }
  header_.TimeDateStamp = static_cast<uint32_t>(timestamp);
}

bool MinidumpFileWriter::AddStream(std::unique_ptr<MinidumpStreamWriter> stream) {
  CHECK_EQ(state(), State::kMutable);
  const uint32_t stream_type = stream->StreamType();
  // The insertion both tests for the type and claims it. On a duplicate the new stream is
  // destroyed on return and the earlier one stays.
  if (!stream_types_.insert(stream_type).second) {
    LOG(WARNING) << "discarding duplicate stream of type " << stream_type;
    return false;
  }
  streams_.push_back(std::move(stream));
  return true;
}

// Only types found in module_stream_types_ are replaced; any other type already present makes
// AddStream refuse the new stream. Replacing removes the type from that set, so a second extension
// stream of the same type is refused as a duplicate.
bool MinidumpFileWriter::AddUserExtensionStream(
    std::unique_ptr<MinidumpUserExtensionStreamDataSource> data_source) {
  CHECK_EQ(state(), State::kMutable);
  // Read now because data_source is moved away below.
  const uint32_t type = data_source->stream_type();
  if (module_stream_types_.erase(type)) {
    // The handler's own stream wins over whatever a client module put there.
    LOG(WARNING) << "module stream of type " << type
                 << " replaced by the handler's stream of that type";
    std::erase_if(streams_, [type](const auto& stream) { return stream->StreamType() == type; });
    // The type has to be released too, or AddStream would reject the replacement as a duplicate.
    stream_types_.erase(type);
  }
  auto user_stream = std::make_unique<MinidumpUserStreamWriter>();
  user_stream->InitializeFromUserExtensionStream(std::move(data_source));
  return AddStream(std::move(user_stream));
}

// The first pass writes the header with a zero signature, so a dump cut short by an error does not
// carry the minidump signature. The starting position is remembered because the file need not be
// at offset 0.
bool MinidumpFileWriter::WriteEverything(FileWriterInterface* file) {
  const FileOffset start = file->Seek(0, FileSeekOrigin::kCurrent);
  if (start < 0) {
    return false;
  }

  BufferedFileWriter buffered(file);
  // The final Flush brings out what is still in the buffer; without it the end of the dump would
  // be missing and the position read below would be too low.
  if (!MinidumpWritable::WriteEverything(&buffered) || !buffered.Flush()) {
    return false;
  }

  // Everything is on disk: now the header may claim that this is a minidump.
  const FileOffset end = file->Seek(0, FileSeekOrigin::kCurrent);
  if (end < 0 || !file->SeekSet(start)) {
    return false;
  }
  header_.Signature = kMinidumpSignature;
  // Goes directly to the file and covers exactly the header written before, leaving the directory
  // behind it untouched. The file is then put back at the end of the dump.
  if (!file->Write(&header_, sizeof(header_))) {
    return false;
  }
  return file->SeekSet(end);
}

bool MinidumpFileWriter::Freeze() {
  if (!MinidumpWritable::Freeze()) {
    return false;
  }
  if (streams_.size() > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "stream_count " << streams_.size() << " out of range";
    return false;
  }
  // The count is fixed here, before WriteObject copies the header out.
  header_.NumberOfStreams = static_cast<uint32_t>(streams_.size());
  return true;
}

// Header and directory form one object, so the directory needs no location of its own: one entry
// per stream follows the header directly.
size_t MinidumpFileWriter::ObjectSize() {
  return sizeof(header_) + streams_.size() * sizeof(MinidumpDirectory);
}

std::vector<MinidumpWritable*> MinidumpFileWriter::Children() {
  std::vector<MinidumpWritable*> children;
  children.reserve(streams_.size());
  for (const auto& stream : streams_) {
    children.push_back(stream.get());
  }
  return children;
}

// Records where the directory will lie, just behind the header: for offset 0 that is
// sizeof(header_). A dump without streams gets 0 instead. This has to precede WriteObject, which
// writes the field.
bool MinidumpFileWriter::PlaceAtOffset(uint64_t offset) {
  if (streams_.empty()) {
    header_.StreamDirectoryRva = 0;
  } else {
    const uint64_t directory = offset + sizeof(header_);
    if (directory > std::numeric_limits<RVA>::max()) {
      LOG(ERROR) << "offset " << directory << " out of range";
      return false;
    }
    header_.StreamDirectoryRva = static_cast<RVA>(directory);
  }
  return MinidumpWritable::PlaceAtOffset(offset);
}

bool MinidumpFileWriter::WriteObject(FileWriterInterface* file) {
  if (!file->Write(&header_, sizeof(header_))) {
    return false;
  }
  // Entries follow the order of streams_, and their number matches both NumberOfStreams and
  // ObjectSize.
  for (const auto& stream : streams_) {
    if (!file->Write(stream->DirectoryListEntry(), sizeof(MinidumpDirectory))) {
      return false;
    }
  }
  return true;
}

}  // namespace faultbay
