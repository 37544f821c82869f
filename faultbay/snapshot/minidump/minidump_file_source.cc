// Bounded reads from a dump file.
#include "faultbay/snapshot/minidump/minidump_file_source.h"

#include "base/logging.h"

namespace faultbay {

// Initialize must come first, since file size and budget start at 0 and nonempty reads are refused
// until it sets them. ReadAt checks bounds only, while ReadBytesAt also spends budget before it
// allocates.
MinidumpFileSource::MinidumpFileSource(FileReaderInterface* reader) : reader_(reader) {}

bool MinidumpFileSource::Initialize() {
  FileOffset end = reader_->Seek(0, FileSeekOrigin::kEnd);
  if (end < 0) return false;
  file_size_ = static_cast<uint64_t>(end);
  budget_ = file_size_;
  return true;
}

bool MinidumpFileSource::Contains(uint64_t offset, uint64_t size) const {
  // Subtracting avoids the overflow that offset + size could have. In a 100-byte file, offset 90
  // allows size 10 but not 11.
  return offset <= file_size_ && size <= file_size_ - offset;
}

bool MinidumpFileSource::ReadAt(uint64_t offset, void* data, size_t size) {
  if (!Contains(offset, size)) return false;
  if (!reader_->SeekSet(static_cast<FileOffset>(offset))) return false;
  return reader_->ReadExactly(data, size);
}

bool MinidumpFileSource::Charge(uint64_t size) {
  if (size > budget_) {
    LOG(ERROR) << "minidump refers to more data than the file holds";
    return false;
  }
  // Spent budget is not given back, even if the read that follows fails.
  budget_ -= size;
  return true;
}

bool MinidumpFileSource::ReadBytesAt(uint64_t offset, uint64_t size, std::string* data) {
  if (!Contains(offset, size)) {
    LOG(ERROR) << "minidump range at " << offset << " of " << size
               << " bytes lies outside the file";
    return false;
  }
  if (!Charge(size)) return false;
  data->resize(static_cast<size_t>(size));
  return size == 0 || ReadAt(offset, data->data(), static_cast<size_t>(size));
}

}  // namespace faultbay
