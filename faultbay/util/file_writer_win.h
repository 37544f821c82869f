// FileWriter: a seekable FileWriterInterface over an owned Windows file handle.
//
//   FileWriter writer;
//   if (!writer.Open(path, FileWriteMode::kCreateOrFail)) return false;
//   if (!writer.Write(bytes.data(), bytes.size())) return false;
#ifndef FAULTBAY_UTIL_FILE_WRITER_WIN_H_
#define FAULTBAY_UTIL_FILE_WRITER_WIN_H_

#include <string>

#include "base/win/scoped_handle_win.h"
#include "faultbay/util/file_io.h"
#include "faultbay/util/file_io_win.h"

namespace faultbay {

class FileWriter final : public FileWriterInterface {
 public:
  FileWriter() = default;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter() override = default;

  // Opens `path` for writing in `mode`; any file held before is closed first.
  [[nodiscard]] bool Open(const std::wstring& path, FileWriteMode mode,
                          FileSharing sharing = FileSharing::kReadWrite);
  void Close() { file_.Close(); }
  bool is_open() const { return file_.is_valid(); }
  HANDLE handle() const { return file_.get(); }

  [[nodiscard]] bool Write(const void* data, size_t size) override;
  [[nodiscard]] FileOffset Seek(FileOffset offset, FileSeekOrigin origin) override;

 private:
  base::win::ScopedHandle file_;
};

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_FILE_WRITER_WIN_H_
