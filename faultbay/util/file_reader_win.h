// FileReader: a FileReaderInterface over an owned Windows file handle.
//
//   FileReader reader;
//   if (!reader.Open(path)) return false;     // "CreateFile <path>: ..." logged
//   char buf[1024];
//   FileOperationResult n = reader.Read(buf, sizeof(buf));
#ifndef FAULTBAY_UTIL_FILE_READER_WIN_H_
#define FAULTBAY_UTIL_FILE_READER_WIN_H_

#include <string>

#include "base/win/scoped_handle_win.h"
#include "faultbay/util/file_io.h"
#include "faultbay/util/file_io_win.h"

namespace faultbay {

class FileReader final : public FileReaderInterface {
 public:
  FileReader() = default;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader() override = default;

  // Opens an existing file for reading; any file held before is closed first.
  [[nodiscard]] bool Open(const std::wstring& path,
                          FileSharing sharing = FileSharing::kReadWrite);
  // Adopts an already open handle with read access.
  void Adopt(base::win::ScopedHandle file) { file_ = std::move(file); }
  void Close() { file_.Close(); }
  bool is_open() const { return file_.is_valid(); }
  HANDLE handle() const { return file_.get(); }

  [[nodiscard]] FileOperationResult Read(void* data, size_t size) override;
  [[nodiscard]] FileOffset Seek(FileOffset offset, FileSeekOrigin origin) override;

 private:
  base::win::ScopedHandle file_;
};

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_FILE_READER_WIN_H_
