// Thin, logging wrappers around the Win32 file calls used by the report database,
// the settings file and the file reader/writer classes.
//
// Every function logs a failure once, at error level, with the call's name (and the
// path where one is known) and the system error text, and preserves nothing else:
// callers only look at the result.
//
//   base::win::ScopedHandle file =
//       OpenFileForWrite(path, FileWriteMode::kCreateOrFail, FileSharing::kReadWrite);
//   if (!file.is_valid()) return false;   // "CreateFile <path>: ..." was logged
#ifndef FAULTBAY_UTIL_FILE_IO_WIN_H_
#define FAULTBAY_UTIL_FILE_IO_WIN_H_

#include <stddef.h>

#include <string>
#include <utility>

#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "faultbay/util/file_io.h"

namespace faultbay {

enum class FileWriteMode {
  kReuseOrCreate,     // OPEN_ALWAYS
  kReuseOrFail,       // OPEN_EXISTING
  kCreateOrFail,      // CREATE_NEW
  kTruncateOrCreate,  // CREATE_ALWAYS
};

// Which other opens of the same file are allowed while this handle is open.
enum class FileSharing {
  kRead,
  kReadWrite,
  kReadWriteDelete,
};

// Opens for reading (OPEN_EXISTING). An empty handle on failure (logged, unless
// `quiet`).
[[nodiscard]] base::win::ScopedHandle OpenFileForRead(const std::wstring& path,
                                                      FileSharing sharing = FileSharing::kReadWrite,
                                                      bool quiet = false);
// Opens for writing only.
[[nodiscard]] base::win::ScopedHandle OpenFileForWrite(
    const std::wstring& path, FileWriteMode mode, FileSharing sharing = FileSharing::kReadWrite,
    bool quiet = false);
// Opens for reading and writing.
[[nodiscard]] base::win::ScopedHandle OpenFileForReadAndWrite(
    const std::wstring& path, FileWriteMode mode, FileSharing sharing = FileSharing::kReadWrite,
    bool quiet = false);

// ReadFile in pieces of at most 1 GiB: the number of bytes read (0 at the end) or -1.
// `log_errors` false reads quietly (the settings file's first read of a new file).
[[nodiscard]] FileOperationResult ReadFileHandle(HANDLE file, void* data, size_t size,
                                                 bool log_errors = true);
// Writes everything or fails (logged "WriteFile").
[[nodiscard]] bool WriteFileHandle(HANDLE file, const void* data, size_t size);
// SetFilePointerEx: the new position or -1 (logged "SetFilePointerEx").
[[nodiscard]] FileOffset SeekFileHandle(HANDLE file, FileOffset offset, FileSeekOrigin origin);
// Cuts the file at the current position (logged "SetEndOfFile").
[[nodiscard]] bool TruncateFileHandle(HANDLE file);
// FlushFileBuffers: what was written is on the disk before anything written later
// (logged "FlushFileBuffers").
[[nodiscard]] bool FlushFileHandle(HANDLE file);

enum class FileLocking { kShared, kExclusive };
// LockFileEx over the whole file (offset 0, length 0xFFFFFFFF:0xFFFFFFFF), blocking.
// Logs "LockFileEx" on failure unless `quiet`.
[[nodiscard]] bool LockFileHandle(HANDLE file, FileLocking mode, bool quiet = false);
// UnlockFileEx over the same range. Logs "UnlockFileEx" on failure.
[[nodiscard]] bool UnlockFileHandle(HANDLE file);

// Test seam for the failure of file writes: from now on, the write calls numbered
// `first` .. `first + count - 1` (0 is the next one; WriteFileHandle,
// TruncateFileHandle and FlushFileHandle all count) fail as if the disk were full.
// `count` -1 fails every call from `first` on; (0, 0) turns the seam off. Never used
// by the program itself.
void FailFileWritesForTesting(int first, int count);
// Test seam: `hook` (null turns it off) runs before every write call with the call's
// number, counted as above from 0 when the hook is set; a test child ends itself
// there to stand for a process killed between two steps of a write.
using FileWriteHook = void (*)(int call);
void SetFileWriteHookForTesting(FileWriteHook hook);

// Test seam for reads: the ReadFileHandle calls numbered `first` .. `first + count -
// 1` (0 is the next one; `count` -1: every call from `first` on) fail with
// ERROR_LOCK_VIOLATION (kError) or return at most half of the bytes asked for
// (kShort). (0, 0) turns it off.
enum class ReadFault { kError, kShort };
void FailFileReadsForTesting(int first, int count, ReadFault fault);

// A handle together with the whole-file lock taken on it: unlocks, then closes.
class ScopedLockedFile {
 public:
  ScopedLockedFile() = default;
  // Takes `file`, which the caller has already locked.
  explicit ScopedLockedFile(base::win::ScopedHandle file) : file_(std::move(file)) {}
  ScopedLockedFile(ScopedLockedFile&& other) noexcept = default;
  ScopedLockedFile& operator=(ScopedLockedFile&& other) noexcept {
    if (this != &other) {
      Reset();
      file_ = std::move(other.file_);
    }
    return *this;
  }
  ~ScopedLockedFile() { Reset(); }

  HANDLE get() const { return file_.get(); }
  bool is_valid() const { return file_.is_valid(); }
  void Reset();

 private:
  base::win::ScopedHandle file_;
};

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_FILE_IO_WIN_H_
