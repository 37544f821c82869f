// File-system helpers over the Win32 file calls.
#include "faultbay/util/filesystem_win.h"

#include "base/logging.h"
#include "base/strings/utf_convert.h"
#include "base/win/scoped_find_handle_win.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "faultbay/util/directory_reader_win.h"

namespace faultbay {

namespace {

// 100-ns intervals between 1601-01-01 and 1970-01-01.
constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ull;
// Answers questions about paths and creates, measures and removes files and directories through
// Win32 calls. The name functions work on text alone and never touch the disk. The kind and size
// queries report failure only through their result, while the Logging functions and
// GetLastWriteTime also write a log line. Measuring and removing a tree call themselves for each
// real subdirectory, and neither descends into a child that is a reparse point.
constexpr uint64_t kFileTimePerSecond = 10000000ull;

bool IsReparse(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

}  // namespace

// An empty `dir` gives `name` alone, not a path starting with a backslash. A `dir` that already
// ends in either slash gets no second one.
std::wstring JoinPath(const std::wstring& dir, const std::wstring& name) {
  if (dir.empty()) return name;
  if (dir.back() == L'\\' || dir.back() == L'/') return dir + name;
  return dir + L'\\' + name;
}

// A path without a slash comes back whole; one that ends in a slash gives an empty string.
std::wstring BaseName(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// The dot is searched for in the whole string, so pass a bare name: `C:\a.b\c` would be cut to
// `C:\a`. A name such as `.dmp` becomes empty.
std::wstring RemoveFinalExtension(const std::wstring& name) {
  size_t dot = name.rfind(L'.');
  return dot == std::wstring::npos ? name : name.substr(0, dot);
}

bool IsDirectory(const std::wstring& path, bool allow_reparse_point) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  // GetFileAttributesW describes a link itself, not its target, which is why the reparse bit is
  // visible here.
  if (!allow_reparse_point && IsReparse(attributes)) return false;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsRegularFile(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

bool PathExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool LoggingCreateDirectory(const std::wstring& path, bool may_create) {
  if (may_create) {
    if (CreateDirectoryW(path.c_str(), nullptr)) return true;
    // Saved at once, because later calls, such as those building the log text, may overwrite the
    // last error.
    DWORD error = GetLastError();
    // ERROR_ALREADY_EXISTS says only that the name is taken, perhaps by a file, so the attribute
    // check below decides.
    if (error != ERROR_ALREADY_EXISTS) {
      LOG_CODE(ERROR, error) << "CreateDirectory " << WideToUTF8(path);
      return false;
    }
  }
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    PLOG(ERROR) << "GetFileAttributes " << WideToUTF8(path);
    return false;
  }
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    LOG(ERROR) << "GetFileAttributes " << WideToUTF8(path) << ": not a directory";
    return false;
  }
  return true;
}

bool LoggingRemoveFile(const std::wstring& path) {
  if (!DeleteFileW(path.c_str())) {
    PLOG(ERROR) << "DeleteFile " << WideToUTF8(path);
    return false;
  }
  return true;
}

bool LoggingRemoveDirectory(const std::wstring& path) {
  if (!RemoveDirectoryW(path.c_str())) {
    PLOG(ERROR) << "RemoveDirectory " << WideToUTF8(path);
    return false;
  }
  return true;
}

bool RemoveDirectoryTree(const std::wstring& path) {
  DirectoryReader reader;
  if (!reader.Open(path)) return false;
  bool ok = true;
  std::wstring name;
  DirectoryReader::Result result;
  while ((result = reader.NextFile(&name)) == DirectoryReader::Result::kSuccess) {
    std::wstring child = JoinPath(path, name);
    DWORD attributes = GetFileAttributesW(child.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      // A junction or directory link is removed itself; its target is left alone.
      if (IsReparse(attributes)) {
        // The removal stands to the left of && so that it still runs once `ok` is false; one
        // stubborn entry does not keep the rest from being deleted.
        ok = LoggingRemoveDirectory(child) && ok;
      } else {
        ok = RemoveDirectoryTree(child) && ok;
      }
    } else {
      // Also reached when the attributes could not be read; the delete attempt then decides, and
      // logs if it fails.
      ok = LoggingRemoveFile(child) && ok;
    }
  }
  if (result == DirectoryReader::Result::kError) ok = false;
  // Tried even after a failure. If entries remain, Windows refuses to remove the directory and
  // that is logged too.
  return LoggingRemoveDirectory(path) && ok;
}

std::optional<uint64_t> GetFileSize(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  if (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) {
    return std::nullopt;
  }
  // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  // High 1 and low 5 give 4294967301.
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

uint64_t GetDirectorySize(const std::wstring& path) {
  if (!IsDirectory(path, /*allow_reparse_point=*/false)) return 0;
  // Listed without DirectoryReader: a missing or unreadable subdirectory is simply
  // counted as empty, which is not worth an error line per record on every load.
  WIN32_FIND_DATAW data;
  std::wstring pattern = JoinPath(path, L"*");
  base::win::ScopedFindHandle find(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data,
                                                    FindExSearchNameMatch, nullptr,
                                                    FIND_FIRST_EX_LARGE_FETCH));
  if (!find.is_valid()) return 0;
  uint64_t total = 0;
  do {
    std::wstring name(data.cFileName);
    // `continue` jumps to the loop condition, so FindNextFileW still advances. Without this skip,
    // "." would make the function call itself on the same directory again and again.
    if (name == L"." || name == L"..") continue;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (!IsReparse(data.dwFileAttributes)) total += GetDirectorySize(JoinPath(path, name));
    } else if (!IsReparse(data.dwFileAttributes)) {
      total += (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    }
  } while (FindNextFileW(find.get(), &data));
  return total;
}

std::optional<int64_t> GetLastWriteTime(const std::wstring& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT;
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    // CreateFileW opens a directory only with this flag. If the attributes could not be read, the
    // open is still tried and logs the failure.
    flags |= FILE_FLAG_BACKUP_SEMANTICS;
  }
  base::win::ScopedHandle file(CreateFileW(
      path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, flags, nullptr));
  if (!file.is_valid()) {
    PLOG(ERROR) << "CreateFile " << WideToUTF8(path);
    return std::nullopt;
  }
  FILETIME write_time;
  if (!GetFileTime(file.get(), nullptr, nullptr, &write_time)) {
    PLOG(ERROR) << "GetFileTime " << WideToUTF8(path);
    return std::nullopt;
  }
  uint64_t ft = (static_cast<uint64_t>(write_time.dwHighDateTime) << 32) |
                write_time.dwLowDateTime;
  return FileTimeToUnixSeconds(ft);
}

// Both values are made signed before subtracting, so times before 1970 come out negative. The
// division drops fractions toward zero: 15000000 intervals after the epoch give 1, and 15000000
// before it give -1.
int64_t FileTimeToUnixSeconds(uint64_t filetime) {
  return (static_cast<int64_t>(filetime) - static_cast<int64_t>(kFileTimeUnixEpoch)) /
         static_cast<int64_t>(kFileTimePerSecond);
}

// Negative seconds work through unsigned wrap-around: -1 gives kFileTimeUnixEpoch - 10000000.
uint64_t UnixSecondsToFileTime(int64_t seconds) {
  return static_cast<uint64_t>(seconds) * kFileTimePerSecond + kFileTimeUnixEpoch;
}

}  // namespace faultbay
