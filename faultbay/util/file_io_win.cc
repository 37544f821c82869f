// Win32 file calls with uniform error logging.
#include "faultbay/util/file_io_win.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <utility>

#include "base/logging.h"
#include "base/strings/utf_convert.h"

namespace faultbay {

namespace {

// The result names what other opens of the same file may do while this handle is open. A value
// outside the enumerators falls through to 0, which shares nothing.
DWORD ShareModeFor(FileSharing sharing) {
  switch (sharing) {
    case FileSharing::kRead:
      return FILE_SHARE_READ;
    case FileSharing::kReadWrite:
      return FILE_SHARE_READ | FILE_SHARE_WRITE;
    case FileSharing::kReadWriteDelete:
      return FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  }
  return 0;
}

// OPEN_ALWAYS keeps an existing file's bytes, so writing 10 bytes at the start of a 100-byte file
// leaves the old 90 behind them; CREATE_ALWAYS empties the file first. The fallback after the
// switch neither creates nor truncates.
DWORD DispositionFor(FileWriteMode mode) {
  switch (mode) {
    case FileWriteMode::kReuseOrCreate:
      return OPEN_ALWAYS;
    case FileWriteMode::kReuseOrFail:
      return OPEN_EXISTING;
    case FileWriteMode::kCreateOrFail:
      return CREATE_NEW;
    case FileWriteMode::kTruncateOrCreate:
      return CREATE_ALWAYS;
  }
  return OPEN_EXISTING;
}

[[nodiscard]] base::win::ScopedHandle OpenWithAccess(const std::wstring& path, DWORD access,
                                                     DWORD disposition, FileSharing sharing,
                                                     bool quiet) {
  HANDLE h = CreateFileW(path.c_str(), access, ShareModeFor(sharing), nullptr, disposition,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW reports failure as INVALID_HANDLE_VALUE, not null. Callers get an empty
  // ScopedHandle instead and have to check it.
  if (h == INVALID_HANDLE_VALUE) {
    if (!quiet) PLOG(ERROR) << "CreateFile " << WideToUTF8(path);
    return base::win::ScopedHandle();
  }
  return base::win::ScopedHandle(h);
}

// The byte range that LockFileEx/UnlockFileEx cover: everything a file can hold, so
// that a file growing under the lock stays covered.
constexpr DWORD kWholeFileLow = 0xFFFFFFFF;
constexpr DWORD kWholeFileHigh = 0xFFFFFFFF;

// Counts writes, truncations and flushes together, from 0, and only while a hook or a failure
// range is set.
std::atomic<int> g_write_calls{0};
// A negative value means that no failure range is armed.
std::atomic<int> g_fail_first{-1};
std::atomic<int> g_fail_count{0};
std::atomic<FileWriteHook> g_write_hook{nullptr};

std::atomic<int> g_read_calls{0};
std::atomic<int> g_read_fail_first{-1};
std::atomic<int> g_read_fail_count{0};
std::atomic<ReadFault> g_read_fault{ReadFault::kError};

// With first 2 and count 3, calls 2, 3 and 4 match. A negative count leaves the range open-ended,
// so every call from `first` on matches.
bool InSeamRange(int call, int first, int count) {
  return call >= first && (count < 0 || call < first + count);
}

// True when the test seam wants this write call to fail; sets ERROR_DISK_FULL.
bool WriteShouldFail() {
  FileWriteHook hook = g_write_hook.load(std::memory_order_relaxed);
  if (!hook && g_fail_first.load(std::memory_order_relaxed) < 0) return false;
  int call = g_write_calls.fetch_add(1);
  // The hook runs before the range is tested, so it also sees the calls that are about to fail.
  if (hook) hook(call);
  int first = g_fail_first.load();
  if (first < 0 || !InSeamRange(call, first, g_fail_count.load())) return false;
  SetLastError(ERROR_DISK_FULL);
  return true;
}

// The test seam's fault for this read call, if any.
std::optional<ReadFault> ReadFaultNow() {
  // Calls made while no range is armed are not counted.
  if (g_read_fail_first.load(std::memory_order_relaxed) < 0) return std::nullopt;
  int call = g_read_calls.fetch_add(1);
  if (!InSeamRange(call, g_read_fail_first.load(), g_read_fail_count.load())) {
    return std::nullopt;
  }
  return g_read_fault.load();
}

}  // namespace

// Disarms first and arms last, so that the new range is not applied with an old counter or count.
// (0, 0) leaves failures off, while (0, 1) fails just the first call.
void FailFileWritesForTesting(int first, int count) {
  g_fail_first.store(-1);
  g_write_calls.store(0);
  g_fail_count.store(count);
  if (first > 0 || count != 0) g_fail_first.store(first);
}

void SetFileWriteHookForTesting(FileWriteHook hook) {
  // The failure range uses this counter too, so setting a hook after arming a range restarts its
  // numbering.
  g_write_calls.store(0);
  g_write_hook.store(hook);
}

void FailFileReadsForTesting(int first, int count, ReadFault fault) {
  g_read_fail_first.store(-1);
  g_read_calls.store(0);
  g_read_fail_count.store(count);
  g_read_fault.store(fault);
  if (first > 0 || count != 0) g_read_fail_first.store(first);
}

base::win::ScopedHandle OpenFileForRead(const std::wstring& path, FileSharing sharing,
                                        bool quiet) {
  return OpenWithAccess(path, GENERIC_READ, OPEN_EXISTING, sharing, quiet);
}

base::win::ScopedHandle OpenFileForWrite(const std::wstring& path, FileWriteMode mode,
                                         FileSharing sharing, bool quiet) {
  return OpenWithAccess(path, GENERIC_WRITE, DispositionFor(mode), sharing, quiet);
}

base::win::ScopedHandle OpenFileForReadAndWrite(const std::wstring& path,
                                                FileWriteMode mode, FileSharing sharing,
                                                bool quiet) {
  return OpenWithAccess(path, GENERIC_READ | GENERIC_WRITE, DispositionFor(mode), sharing,
                        quiet);
}

// Returns fewer bytes than asked when the file ends first. An error in a later chunk returns -1
// even though earlier chunks have already filled part of `data` and moved the file position.
FileOperationResult ReadFileHandle(HANDLE file, void* data, size_t size, bool log_errors) {
  // ReadFile takes a DWORD count; stay well below it so that one call never wraps.
  constexpr size_t kMaxChunk = 1u << 30;
  char* out = static_cast<char*>(data);
  if (std::optional<ReadFault> fault = ReadFaultNow()) {
    if (*fault == ReadFault::kError) {
      SetLastError(ERROR_LOCK_VIOLATION);
      if (log_errors) PLOG(ERROR) << "ReadFile";
      return -1;
    }
    // Any fault other than kError shortens the read: a request for 4096 bytes gets at most 2048,
    // and a request for 1 byte becomes 0, which looks like the end of the file.
    size = size / 2;
  }
  size_t done = 0;
  while (done < size) {
    // A request of 2.5 GiB goes out as chunks of 1, 1 and 0.5 GiB.
    DWORD want = static_cast<DWORD>(std::min(size - done, kMaxChunk));
    DWORD got = 0;
    if (!::ReadFile(file, out + done, want, &got, nullptr)) {
      if (log_errors) PLOG(ERROR) << "ReadFile";
      return -1;
    }
    if (got == 0) break;
    done += got;
    // A short read of a disk file means the end was reached.
    if (got < want) break;
  }
  return static_cast<FileOperationResult>(done);
}

bool WriteFileHandle(HANDLE file, const void* data, size_t size) {
  constexpr size_t kMaxChunk = 1u << 30;
  // Asked once per call, not per chunk, so a large write counts as one. An injected failure comes
  // before any byte is written.
  if (WriteShouldFail()) {
    PLOG(ERROR) << "WriteFile";
    return false;
  }
  const char* in = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size) {
    DWORD want = static_cast<DWORD>(std::min(size - done, kMaxChunk));
    DWORD wrote = 0;
    if (!::WriteFile(file, in + done, want, &wrote, nullptr)) {
      PLOG(ERROR) << "WriteFile";
      return false;
    }
    // Without this check, a successful call that wrote nothing would repeat the loop forever.
    if (wrote == 0) {
      LOG(ERROR) << "WriteFile: wrote nothing of " << want << " bytes";
      return false;
    }
    done += wrote;
  }
  return true;
}

// `offset` is signed and may be negative for kCurrent and kEnd. Moving past the end succeeds
// without growing the file; a later write or SetEndOfFile does that.
FileOffset SeekFileHandle(HANDLE file, FileOffset offset, FileSeekOrigin origin) {
  DWORD method = FILE_BEGIN;
  if (origin == FileSeekOrigin::kCurrent) method = FILE_CURRENT;
  if (origin == FileSeekOrigin::kEnd) method = FILE_END;
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER now;
  if (!SetFilePointerEx(file, distance, &now, method)) {
    PLOG(ERROR) << "SetFilePointerEx";
    return -1;
  }
  return now.QuadPart;
}

bool TruncateFileHandle(HANDLE file) {
  // SetEndOfFile cuts or extends the file at the current position, so the caller seeks to the
  // wanted size first. An injected failure short-circuits the call and leaves the file as it was.
  if (WriteShouldFail() || !SetEndOfFile(file)) {
    PLOG(ERROR) << "SetEndOfFile";
    return false;
  }
  return true;
}

bool FlushFileHandle(HANDLE file) {
  if (WriteShouldFail() || !FlushFileBuffers(file)) {
    PLOG(ERROR) << "FlushFileBuffers";
    return false;
  }
  return true;
}

bool LockFileHandle(HANDLE file, FileLocking mode, bool quiet) {
  // The zeroed offset fields start the lock at byte 0. Without LOCKFILE_FAIL_IMMEDIATELY in the
  // flags, the call waits for a conflicting lock to be released.
  OVERLAPPED overlapped = {};
  DWORD flags = mode == FileLocking::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
  if (!LockFileEx(file, flags, 0, kWholeFileLow, kWholeFileHigh, &overlapped)) {
    if (!quiet) PLOG(ERROR) << "LockFileEx";
    return false;
  }
  return true;
}

bool UnlockFileHandle(HANDLE file) {
  OVERLAPPED overlapped = {};
  // The range has to match the locked one exactly, since Windows does not unlock part of a locked
  // region.
  if (!UnlockFileEx(file, 0, kWholeFileLow, kWholeFileHigh, &overlapped)) {
    PLOG(ERROR) << "UnlockFileEx";
    return false;
  }
  return true;
}

// Unlocks while the handle is still open, because Windows may release a closed handle's locks only
// after a delay. A failed unlock is logged and the file is closed regardless.
void ScopedLockedFile::Reset() {
  if (!file_.is_valid()) return;
  (void)UnlockFileHandle(file_.get());
  file_.Close();
}

}  // namespace faultbay
