// FileWriter over the logging file calls.
#include "faultbay/util/file_writer_win.h"

#include "base/logging.h"

namespace faultbay {

// Sends writes and seeks on its one owned handle to the shared logging functions; without a file
// from a successful Open, Write and Seek fail their CHECK.
bool FileWriter::Open(const std::wstring& path, FileWriteMode mode, FileSharing sharing) {
  file_ = OpenFileForWrite(path, mode, sharing);
  return file_.is_valid();
}

bool FileWriter::Write(const void* data, size_t size) {
  CHECK(file_.is_valid());
  return WriteFileHandle(file_.get(), data, size);
}

FileOffset FileWriter::Seek(FileOffset offset, FileSeekOrigin origin) {
  CHECK(file_.is_valid());
  return SeekFileHandle(file_.get(), offset, origin);
}

}  // namespace faultbay
