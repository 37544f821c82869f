// Directory-entry handling shared by every stream writer.
#include "faultbay/minidump/minidump_stream_writer.h"

#include "base/logging.h"

namespace faultbay {

// Fills in each stream's directory entry: the type on Freeze(), the position and size at layout.
MinidumpStreamWriter::MinidumpStreamWriter() = default;

MinidumpStreamWriter::~MinidumpStreamWriter() = default;

const MinidumpDirectory* MinidumpStreamWriter::DirectoryListEntry() const {
  CHECK(state() == State::kWritable || state() == State::kWritten);
  return &directory_list_entry_;
}

bool MinidumpStreamWriter::Freeze() {
  if (!MinidumpWritable::Freeze()) {
    return false;
  }
  // StreamType() is virtual and pure here, so it is asked for now rather than in the constructor.
  directory_list_entry_.StreamType = StreamType();
  RegisterLocationDescriptor(&directory_list_entry_.Location);
  return true;
}

}  // namespace faultbay
