// In-memory file.
#include "faultbay/util/string_file.h"

#include <string.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "base/logging.h"

namespace faultbay {

namespace {
// Upper limit, 2^31 - 1, for both the end of a write and the position a seek may reach.
constexpr FileOffset kMaxStringFileSize = std::numeric_limits<int32_t>::max();
}  // namespace

void StringFile::SetString(std::string contents) {
  contents_ = std::move(contents);
  position_ = 0;
}

FileOperationResult StringFile::Read(void* data, size_t size) {
  // A seek may leave the position past the end, so this test must precede the subtraction below,
  // which would wrap around.
  if (position_ >= contents_.size()) return 0;
  size_t n = std::min(size, contents_.size() - position_);
  memcpy(data, contents_.data() + position_, n);
  position_ += n;
  return static_cast<FileOperationResult>(n);
}

bool StringFile::Write(const void* data, size_t size) {
  if (static_cast<FileOffset>(position_) + static_cast<FileOffset>(size) >
      kMaxStringFileSize) {
    LOG(ERROR) << "StringFile: write of " << size << " bytes at " << position_
               << " exceeds the maximum size";
    return false;
  }
  // Grows but never shrinks. With 3 bytes held and position 8, writing 1 byte resizes to 9 and
  // zero-fills bytes 3 to 7.
  if (contents_.size() < position_ + size) contents_.resize(position_ + size);
  if (size) memcpy(&contents_[position_], data, size);
  position_ += size;
  return true;
}

FileOffset StringFile::Seek(FileOffset offset, FileSeekOrigin origin) {
  FileOffset base = 0;
  if (origin == FileSeekOrigin::kCurrent) base = static_cast<FileOffset>(position_);
  if (origin == FileSeekOrigin::kEnd) base = static_cast<FileOffset>(contents_.size());
  // Comparing by subtraction first refuses a huge positive offset before base + offset could
  // overflow; a refused seek leaves position_ unchanged.
  if ((offset > 0 && base > kMaxStringFileSize - offset) || base + offset < 0 ||
      base + offset > kMaxStringFileSize) {
    LOG(ERROR) << "StringFile: seek to " << base << " + " << offset << " out of range";
    return -1;
  }
  // May lie beyond the contents, which grow only at the next Write.
  position_ = static_cast<size_t>(base + offset);
  return static_cast<FileOffset>(position_);
}

}  // namespace faultbay
