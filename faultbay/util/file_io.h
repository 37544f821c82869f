// Reader and writer interfaces for files and file-like byte stores.
//
// The minidump writer, the report database, the fallback handler and the upload body
// streams move bytes through these two small interfaces, so that a dump can be
// written into a real file (FileWriter) or into memory (StringFile) by the same code:
//
//   FileWriterInterface* out = draft->DumpWriter();
//   if (!out->Write(header.data(), header.size())) return false;
//   FileOffset end = out->Seek(0, FileSeekOrigin::kEnd);
//
// No platform headers here: the Windows implementations live in file_reader_win.h,
// file_writer_win.h and file_io_win.h.
#ifndef FAULTBAY_UTIL_FILE_IO_H_
#define FAULTBAY_UTIL_FILE_IO_H_

#include <stddef.h>
#include <stdint.h>

namespace faultbay {

// A position or size within a file, in bytes.
using FileOffset = int64_t;
// The result of a read: the number of bytes read, 0 at the end of the file, -1 on an
// error (logged by the implementation).
using FileOperationResult = int64_t;

enum class FileSeekOrigin { kBegin, kCurrent, kEnd };

class FileReaderInterface {
 public:
  virtual ~FileReaderInterface() = default;

  // Reads up to `size` bytes. A short read is not an error; 0 means the end.
  [[nodiscard]] virtual FileOperationResult Read(void* data, size_t size) = 0;
  // Moves the position; returns the new position, or -1 on failure (logged).
  [[nodiscard]] virtual FileOffset Seek(FileOffset offset, FileSeekOrigin origin) = 0;

  // Reads exactly `size` bytes, looping over short reads. False (with a log line
  // naming the shortfall) on an error or an early end.
  [[nodiscard]] bool ReadExactly(void* data, size_t size);
  // True when the position is now `offset`.
  [[nodiscard]] bool SeekSet(FileOffset offset);
};

class FileWriterInterface {
 public:
  virtual ~FileWriterInterface() = default;

  // Writes all `size` bytes or fails (logged).
  [[nodiscard]] virtual bool Write(const void* data, size_t size) = 0;
  // As FileReaderInterface::Seek. Seeking past the end and writing leaves a hole of
  // zero bytes, as on a real file.
  [[nodiscard]] virtual FileOffset Seek(FileOffset offset, FileSeekOrigin origin) = 0;

  // True when the position is now `offset`.
  [[nodiscard]] bool SeekSet(FileOffset offset);
};

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_FILE_IO_H_
