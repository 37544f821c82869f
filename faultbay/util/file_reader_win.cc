// FileReader over the logging file calls.
#include "faultbay/util/file_reader_win.h"

#include "base/logging.h"

namespace faultbay {

// Passes its one owned handle to the shared logging functions; a failed Open leaves the reader
// empty, and Read or Seek on an empty reader fails its CHECK.
bool FileReader::Open(const std::wstring& path, FileSharing sharing) {
  file_ = OpenFileForRead(path, sharing);
  return file_.is_valid();
}

FileOperationResult FileReader::Read(void* data, size_t size) {
  CHECK(file_.is_valid());
  return ReadFileHandle(file_.get(), data, size);
}

FileOffset FileReader::Seek(FileOffset offset, FileSeekOrigin origin) {
  CHECK(file_.is_valid());
  return SeekFileHandle(file_.get(), offset, origin);
}

}  // namespace faultbay
