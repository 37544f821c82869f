// MemoryMappedFile: one file mapped into this process as a single view, owning the
// file handle, the mapping handle and the view.
//
//   auto file = std::make_unique<MemoryMappedFile>();
//   if (!file->Initialize(std::move(handle), 1 << 20, MemoryMappedFile::kReadWrite))
//     return false;
//   Use(file->data(), file->length());
#ifndef BASE_METRICS_MEMORY_MAPPED_FILE_WIN_H_
#define BASE_METRICS_MEMORY_MAPPED_FILE_WIN_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/win/scoped_handle_win.h"
#include "base/win/scoped_mapped_view_win.h"

namespace base {

class MemoryMappedFile {
 public:
  enum Access { kReadOnly, kReadWrite };

  MemoryMappedFile();
  MemoryMappedFile(const MemoryMappedFile&) = delete;
  MemoryMappedFile& operator=(const MemoryMappedFile&) = delete;
  ~MemoryMappedFile();

  // Maps `file` (opened with at least the rights `access` needs). With `size` 0 the
  // file is mapped at its current length; otherwise, for kReadWrite, a shorter file
  // is extended (zero-filled) to `size` bytes and `size` bytes are mapped, and for
  // kReadOnly at most `size` bytes are mapped. False (logged) when the file is empty
  // or a call fails.
  [[nodiscard]] bool Initialize(base::win::ScopedHandle file, size_t size, Access access);
  // Opens `path` (sharing read, write and delete) and maps it as above. With
  // `create` the file is created when missing (*created tells which happened).
  [[nodiscard]] bool InitializeFromPath(const std::wstring& path, size_t size, Access access,
                                        bool create, bool* created);

  bool IsValid() const { return view_.is_valid(); }
  void* data() const { return view_.get(); }
  size_t length() const { return length_; }
  Access access() const { return access_; }

  // The system's virtual-memory allocation granularity (GetSystemInfo). New segment
  // blocks are touched once per such unit so that their memory is there before the
  // first atomic update needs it.
  static size_t AllocationGranularity();

  // FlushViewOfFile over the first `length` bytes; with `sync` the file's buffers
  // are written to the disk too.
  [[nodiscard]] bool Flush(size_t length, bool sync);

 private:
  base::win::ScopedHandle file_;
  base::win::ScopedHandle mapping_;
  base::win::ScopedMappedView view_;
  size_t length_ = 0;
  Access access_ = kReadOnly;
};

}  // namespace base

#endif  // BASE_METRICS_MEMORY_MAPPED_FILE_WIN_H_
