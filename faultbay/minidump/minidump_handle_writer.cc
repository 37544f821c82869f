// The handle data stream.
#include "faultbay/minidump/minidump_handle_writer.h"

#include <limits>

#include "base/logging.h"
#include "faultbay/snapshot/handle_snapshot.h"
#include "faultbay/util/file_io.h"

namespace faultbay {

// Copies handle snapshots into descriptors and writes them behind a header, with the type names as
// child string objects. InitializeFromSnapshot fills the descriptors while the writer is mutable.
// Freeze then makes one string writer per distinct name and registers each descriptor's
// TypeNameRva with it, so the offsets can be filled in before WriteObject writes the array.
MinidumpHandleDataWriter::MinidumpHandleDataWriter() = default;
MinidumpHandleDataWriter::~MinidumpHandleDataWriter() = default;

void MinidumpHandleDataWriter::InitializeFromSnapshot(
    const std::vector<HandleSnapshot>& handle_snapshots) {
  CHECK_EQ(state(), State::kMutable);
  CHECK(handle_descriptors_.empty());
  handle_descriptors_.reserve(handle_snapshots.size());
  for (const HandleSnapshot& handle : handle_snapshots) {
    MinidumpHandleDescriptor descriptor = {};
    descriptor.Handle = handle.handle;
    descriptor.ObjectNameRva = 0;
    descriptor.Attributes = handle.attributes;
    descriptor.GrantedAccess = handle.granted_access;
    descriptor.HandleCount = handle.handle_count;
    descriptor.PointerCount = handle.pointer_count;
    handle_descriptors_.push_back(descriptor);
    // Kept parallel to handle_descriptors_: Freeze pairs the two by index.
    type_names_.push_back(handle.type_name);
  }
}

uint32_t MinidumpHandleDataWriter::StreamType() const { return kMinidumpStreamTypeHandleData; }

bool MinidumpHandleDataWriter::Freeze() {
  if (!MinidumpStreamWriter::Freeze()) {
    return false;
  }
  // WriteObject narrows the count to 32 bits, so a larger one has to fail here.
  if (handle_descriptors_.size() > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "handle_count " << handle_descriptors_.size() << " out of range";
    return false;
  }
  for (size_t i = 0; i < handle_descriptors_.size(); ++i) {
    // Looking up a new name inserts a null pointer, which marks its first use. Event, File, Event
    // makes two strings, and the third descriptor registers with the first string.
    auto& string = strings_[type_names_[i]];
    if (!string) {
      string = std::make_unique<MinidumpUTF16StringWriter>();
      string->SetUTF8(type_names_[i]);
      string_order_.push_back(string.get());
    }
    // The string is given the address of a vector element, so handle_descriptors_ must not grow
    // after this.
    string->RegisterRVA(&handle_descriptors_[i].TypeNameRva);
  }
  return true;
}

size_t MinidumpHandleDataWriter::ObjectSize() {
  return sizeof(MinidumpHandleDataStream) +
         handle_descriptors_.size() * sizeof(MinidumpHandleDescriptor);
}

std::vector<MinidumpWritable*> MinidumpHandleDataWriter::Children() {
  return std::vector<MinidumpWritable*>(string_order_.begin(), string_order_.end());
}

bool MinidumpHandleDataWriter::WriteObject(FileWriterInterface* file) {
  MinidumpHandleDataStream header;
  header.SizeOfHeader = sizeof(MinidumpHandleDataStream);
  header.SizeOfDescriptor = sizeof(MinidumpHandleDescriptor);
  header.NumberOfDescriptors = static_cast<uint32_t>(handle_descriptors_.size());
  header.Reserved = 0;
  // With no handles only the header goes out, which matches ObjectSize.
  return file->Write(&header, sizeof(header)) &&
         (handle_descriptors_.empty() ||
          file->Write(handle_descriptors_.data(),
                      handle_descriptors_.size() * sizeof(MinidumpHandleDescriptor)));
}

}  // namespace faultbay
