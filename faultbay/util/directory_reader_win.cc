// Directory listing over FindFirstFileExW/FindNextFileW.
#include "faultbay/util/directory_reader_win.h"

#include "base/logging.h"

namespace faultbay {

// Lists a directory through one find handle and one data_ buffer. Opening the search already
// fetches an entry, so first_pending_ makes NextFile deliver that one before asking for another.
// The end of the listing or a failure closes the handle, and later NextFile calls return kError
// until Open succeeds again.
bool DirectoryReader::Open(const std::wstring& path) {
  if (path.empty()) {
    LOG(ERROR) << "Empty directory path";
    return false;
  }
  std::wstring pattern = path;
  // Both "logs" and "logs\" become "logs\*".
  if (pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  find_.reset(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data_,
                               FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH));
  if (!find_.is_valid()) {
    PLOG(ERROR) << "FindFirstFile";
    return false;
  }
  first_pending_ = true;
  return true;
}

DirectoryReader::Result DirectoryReader::NextFile(std::wstring* name) {
  if (!find_.is_valid()) return Result::kError;
  for (;;) {
    if (first_pending_) {
      first_pending_ = false;
    } else if (!FindNextFileW(find_.get(), &data_)) {
      // Read the error before reset(), since closing the handle may overwrite it.
      DWORD error = GetLastError();
      find_.reset();
      if (error == ERROR_NO_MORE_FILES) return Result::kNoMoreFiles;
      LOG_CODE(ERROR, error) << "FindNextFile";
      return Result::kError;
    }
    std::wstring entry(data_.cFileName);
    if (entry == L"." || entry == L"..") continue;
    *name = std::move(entry);
    return Result::kSuccess;
  }
}

}  // namespace faultbay
