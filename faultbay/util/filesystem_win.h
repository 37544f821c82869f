// File-system queries and changes used by the report database: kinds of paths,
// sizes, times, creation and removal, each failure logged with the call and path.
//
//   if (!IsRegularFile(dump)) return DatabaseStatus::kNotFound;
//   uint64_t bytes = GetFileSize(dump) + GetDirectorySize(attachments);
#ifndef FAULTBAY_UTIL_FILESYSTEM_WIN_H_
#define FAULTBAY_UTIL_FILESYSTEM_WIN_H_

#include <stdint.h>

#include <optional>
#include <string>

namespace faultbay {

// Joins with one backslash between the parts.
std::wstring JoinPath(const std::wstring& dir, const std::wstring& name);
// The last component (after the last '\' or '/').
std::wstring BaseName(const std::wstring& path);
// `name` without its final extension ("a.b.dmp" -> "a.b"; "a" -> "a").
std::wstring RemoveFinalExtension(const std::wstring& name);

// A directory. `allow_reparse_point` false: a directory that is a reparse point (a
// junction or a directory symbolic link) does not count.
bool IsDirectory(const std::wstring& path, bool allow_reparse_point);
// A file that is neither a directory nor a reparse point.
bool IsRegularFile(const std::wstring& path);
// Whether anything exists at `path` (GetFileAttributesW succeeds).
bool PathExists(const std::wstring& path);

// Creates `path` if missing, else requires it to be a directory. Logs
// "CreateDirectory <path>", "GetFileAttributes <path>" or
// "GetFileAttributes <path>: not a directory".
[[nodiscard]] bool LoggingCreateDirectory(const std::wstring& path, bool may_create);

// DeleteFileW, logging "DeleteFile <path>".
[[nodiscard]] bool LoggingRemoveFile(const std::wstring& path);
// RemoveDirectoryW, logging "RemoveDirectory <path>".
[[nodiscard]] bool LoggingRemoveDirectory(const std::wstring& path);
// Deletes every entry of `path` (recursively for real subdirectories; reparse points
// are removed without following them), then `path` itself.
[[nodiscard]] bool RemoveDirectoryTree(const std::wstring& path);

// Size of a file in bytes, or nullopt when it can't be read.
[[nodiscard]] std::optional<uint64_t> GetFileSize(const std::wstring& path);
// The total size of every regular file beneath `path`; 0 when it is not a directory.
// Reparse points are not followed.
uint64_t GetDirectorySize(const std::wstring& path);
// Last-write time in seconds since 1970-01-01 UTC, or nullopt (logged). Opens the path
// itself, never the target of a reparse point.
[[nodiscard]] std::optional<int64_t> GetLastWriteTime(const std::wstring& path);

// Seconds since 1970-01-01 UTC of a Windows FILETIME value.
int64_t FileTimeToUnixSeconds(uint64_t filetime);
uint64_t UnixSecondsToFileTime(int64_t seconds);

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_FILESYSTEM_WIN_H_
