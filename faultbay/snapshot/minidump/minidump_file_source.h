// MinidumpFileSource: bounded reads from a dump file that is outside input.
//
// Every read names an absolute offset and a size, and is refused before any memory is
// allocated when it would reach past the end of the file. The source also keeps a
// budget of bytes that may be copied out of the file, equal to the file's size: a
// well-formed dump refers to each string and table once, but a hostile one can point
// thousands of entries at the same large string, which would otherwise make a
// small file expand into gigabytes of memory.
//
//   MinidumpFileSource source(reader);
//   if (!source.Initialize()) return false;
//   MinidumpHeader header;
//   if (!source.ReadAt(0, &header, sizeof(header))) return false;
#ifndef FAULTBAY_SNAPSHOT_MINIDUMP_MINIDUMP_FILE_SOURCE_H_
#define FAULTBAY_SNAPSHOT_MINIDUMP_MINIDUMP_FILE_SOURCE_H_

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "faultbay/util/file_io.h"

namespace faultbay {

class MinidumpFileSource {
 public:
  // The reader is not owned; its position is changed by every read.
  explicit MinidumpFileSource(FileReaderInterface* reader);
  MinidumpFileSource(const MinidumpFileSource&) = delete;
  MinidumpFileSource& operator=(const MinidumpFileSource&) = delete;

  // Learns the file's size (seeking to its end). False when the reader can't seek.
  [[nodiscard]] bool Initialize();

  uint64_t file_size() const { return file_size_; }

  // True when [offset, offset + size) lies inside the file.
  bool Contains(uint64_t offset, uint64_t size) const;

  // Reads exactly `size` bytes at `offset` into fixed storage. Fails without reading
  // when the range is not inside the file.
  [[nodiscard]] bool ReadAt(uint64_t offset, void* data, size_t size);
  // As ReadAt, into a buffer that is allocated for the purpose; the size is charged
  // to the copy budget first. A failure is logged.
  [[nodiscard]] bool ReadBytesAt(uint64_t offset, uint64_t size, std::string* data);

  // Charges `size` bytes against the copy budget; false (logged) when it is spent.
  [[nodiscard]] bool Charge(uint64_t size);

 private:
  FileReaderInterface* reader_;
  uint64_t file_size_ = 0;
  uint64_t budget_ = 0;
};

}  // namespace faultbay

#endif  // FAULTBAY_SNAPSHOT_MINIDUMP_MINIDUMP_FILE_SOURCE_H_
