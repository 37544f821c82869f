// DirectoryReader: the entry names of one directory, without "." and "..".
//
//   DirectoryReader reader;
//   if (!reader.Open(dir)) return;           // "FindFirstFile: ..." logged
//   std::wstring name;
//   while (reader.NextFile(&name) == DirectoryReader::Result::kSuccess) { ... }
#ifndef FAULTBAY_UTIL_DIRECTORY_READER_WIN_H_
#define FAULTBAY_UTIL_DIRECTORY_READER_WIN_H_

#include <string>

#include "base/win/scoped_find_handle_win.h"
#include "base/win/windows_include.h"

namespace faultbay {

class DirectoryReader {
 public:
  enum class [[nodiscard]] Result { kError, kSuccess, kNoMoreFiles };

  DirectoryReader() = default;
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;

  // Starts the listing of `path` (FindFirstFileExW on path + "\*" with basic
  // information and large fetch). Logs "Empty directory path" or "FindFirstFile".
  [[nodiscard]] bool Open(const std::wstring& path);
  // The next entry's name. An error is logged ("FindNextFile") and ends the listing.
  [[nodiscard]] Result NextFile(std::wstring* name);

 private:
  base::win::ScopedFindHandle find_;
  WIN32_FIND_DATAW data_ = {};
  bool first_pending_ = false;
};

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_DIRECTORY_READER_WIN_H_
