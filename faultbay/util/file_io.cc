// Shared helpers of the reader and writer interfaces.
#include "faultbay/util/file_io.h"

#include "base/logging.h"

namespace faultbay {

// Builds strict yes-or-no helpers on the virtual Read and Seek of whichever implementation is in
// use, and logs only what the implementation could not see as an error: an early end, or a
// position other than the one asked for.
bool FileReaderInterface::ReadExactly(void* data, size_t size) {
  char* out = static_cast<char*>(data);
  size_t done = 0;
  while (done < size) {
    FileOperationResult got = Read(out + done, size - done);
    if (got < 0) return false;
    if (got == 0) {
      LOG(ERROR) << "ReadExactly: expected " << size << ", observed " << done;
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

// A negative result gets no second line here, because the implementation has already logged it.
bool FileReaderInterface::SeekSet(FileOffset offset) {
  FileOffset at = Seek(offset, FileSeekOrigin::kBegin);
  if (at < 0) return false;
  if (at != offset) {
    LOG(ERROR) << "Seek: expected " << offset << ", observed " << at;
    return false;
  }
  return true;
}

bool FileWriterInterface::SeekSet(FileOffset offset) {
  FileOffset at = Seek(offset, FileSeekOrigin::kBegin);
  if (at < 0) return false;
  if (at != offset) {
    LOG(ERROR) << "Seek: expected " << offset << ", observed " << at;
    return false;
  }
  return true;
}

}  // namespace faultbay
