// FileSegmentAllocator: a SegmentAllocator over a memory-mapped file, so that the
// blocks outlive this process and can be read by another one.
//
//   auto allocator = FileSegmentAllocator::OpenPath(path, 1 << 20, 0, "Test",
//                                                   SegmentAllocator::kReadWrite);
//   if (!allocator) return false;   // logged
#ifndef BASE_METRICS_FILE_SEGMENT_ALLOCATOR_WIN_H_
#define BASE_METRICS_FILE_SEGMENT_ALLOCATOR_WIN_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/metrics/memory_mapped_file_win.h"
#include "base/metrics/persistent_memory_allocator.h"

namespace base {

class FileSegmentAllocator : public SegmentAllocator {
 public:
  // True when the mapping can carry a segment: non-null, 8-aligned and 64 bytes to
  // 1 GiB long.
  static bool IsFileAcceptable(const MemoryMappedFile& file);

  // The allocator over the whole mapping, or over its first `max_size` bytes when
  // that is smaller (0 = the mapping's length). A writable allocator uses the length
  // rounded down to a multiple of 8 (a file on disk may have any length). Null
  // (logged) when the mapping is not acceptable or a writable mode is asked of a
  // read-only mapping.
  [[nodiscard]] static std::unique_ptr<FileSegmentAllocator> Create(
      std::unique_ptr<MemoryMappedFile> file, size_t max_size, uint64_t id, std::string_view name,
      AccessMode mode);

  // Opens `path` and creates the allocator over it. In kReadWrite mode a missing file
  // is created with `size` bytes (zero-filled); an existing one is mapped at its own
  // length. A file created here and then refused is deleted again.
  [[nodiscard]] static std::unique_ptr<FileSegmentAllocator> OpenPath(const std::wstring& path,
                                                                      size_t size, uint64_t id,
                                                                      std::string_view name,
                                                                      AccessMode mode);

  ~FileSegmentAllocator() override;

  // Writes the first `length` bytes of the view back to the file (FlushViewOfFile);
  // `sync` also flushes the file's buffers.
  void FlushPartial(size_t length, bool sync);

 private:
  FileSegmentAllocator(std::unique_ptr<MemoryMappedFile> file, size_t size, uint64_t id,
                       std::string_view name, AccessMode mode);

  std::unique_ptr<MemoryMappedFile> file_;
};

}  // namespace base

#endif  // BASE_METRICS_FILE_SEGMENT_ALLOCATOR_WIN_H_
