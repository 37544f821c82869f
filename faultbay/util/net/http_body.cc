// The plain body streams: a string, a file reader, and a sequence of streams.
#include "faultbay/util/net/http_body.h"

#include <string.h>

#include <algorithm>
#include <utility>

namespace faultbay {

// Supplies a request body piece by piece: each call continues where the last one stopped, and 0
// marks the end. The composite reads its parts through the same interface it implements, so
// streams can be nested.
StringBodyStream::StringBodyStream(std::string data) : data_(std::move(data)) {}

HttpBodyRead StringBodyStream::ReadChunk(uint8_t* buffer, size_t max_size) {
  const size_t count = std::min(max_size, data_.size() - offset_);
  if (count == 0) return 0;
  memcpy(buffer, data_.data() + offset_, count);
  offset_ += count;
  return static_cast<HttpBodyRead>(count);
}

FileReaderBodyStream::FileReaderBodyStream(FileReaderInterface* reader) : reader_(reader) {}

HttpBodyRead FileReaderBodyStream::ReadChunk(uint8_t* buffer, size_t max_size) {
  if (reached_end_) return 0;
  FileOperationResult read = reader_->Read(buffer, max_size);
  // Remembered so that the end stays final even if the file grows later.
  if (read == 0) reached_end_ = true;
  return read < 0 ? -1 : read;
}

CompositeBodyStream::CompositeBodyStream(std::vector<std::unique_ptr<HttpBodyStream>> parts)
    : parts_(std::move(parts)) {}

HttpBodyRead CompositeBodyStream::ReadChunk(uint8_t* buffer, size_t max_size) {
  size_t placed = 0;
  while (placed < max_size && current_ < parts_.size()) {
    HttpBodyRead read = parts_[current_]->ReadChunk(buffer + placed, max_size - placed);
    if (read < 0) return read;
    // With string parts of 3 and 5 bytes and a 4-byte buffer, the first call takes 3, gets 0,
    // moves on and takes 1; the next call returns 4.
    if (read == 0) {
      ++current_;
    } else {
      placed += static_cast<size_t>(read);
    }
  }
  return static_cast<HttpBodyRead>(placed);
}

}  // namespace faultbay
