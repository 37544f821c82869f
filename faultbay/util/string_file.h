// StringFile: a reader and writer over a byte string in memory, with the seek and
// hole semantics of a real file. Used to build dumps and metadata images in memory
// and to feed parsers from bytes in tests.
//
//   StringFile file;
//   (void)file.Write("abc", 3);
//   file.string();   // "abc"
#ifndef FAULTBAY_UTIL_STRING_FILE_H_
#define FAULTBAY_UTIL_STRING_FILE_H_

#include <string>
#include <utility>

#include "faultbay/util/file_io.h"

namespace faultbay {

class StringFile final : public FileReaderInterface, public FileWriterInterface {
 public:
  StringFile() = default;
  explicit StringFile(std::string contents) : contents_(std::move(contents)) {}

  const std::string& string() const { return contents_; }
  // Replaces the contents and rewinds.
  void SetString(std::string contents);
  void Reset() { SetString(std::string()); }

  [[nodiscard]] FileOperationResult Read(void* data, size_t size) override;
  [[nodiscard]] bool Write(const void* data, size_t size) override;
  // Negative results and positions beyond 2^31 are refused, as an in-memory file
  // cannot hold more.
  [[nodiscard]] FileOffset Seek(FileOffset offset, FileSeekOrigin origin) override;
  // Both interfaces offer SeekSet; they do the same here.
  [[nodiscard]] bool SeekSet(FileOffset offset) { return FileReaderInterface::SeekSet(offset); }

 private:
  std::string contents_;
  size_t position_ = 0;
};

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_STRING_FILE_H_
