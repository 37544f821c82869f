// Segments over memory-mapped files.
#include "base/metrics/file_segment_allocator_win.h"

#include <utility>

#include "base/logging.h"
#include "base/strings/utf_convert.h"
#include "base/win/windows_include.h"

namespace base {

// Wraps a mapped file as a segment. OpenPath maps the file and passes it to Create, which applies
// IsFileAcceptable, settles the segment size and builds the object that owns the mapping. When
// Create refuses, it returns null and the mapping goes with it, since ownership was passed in by
// value. FlushPartial later writes bytes of the view back through the same mapping.
bool FileSegmentAllocator::IsFileAcceptable(const MemoryMappedFile& file) {
  return file.IsValid() && reinterpret_cast<uintptr_t>(file.data()) % 8 == 0 &&
         file.length() >= kMinSegmentSize && file.length() <= kMaxSegmentSize;
}

std::unique_ptr<FileSegmentAllocator> FileSegmentAllocator::Create(
    std::unique_ptr<MemoryMappedFile> file, size_t max_size, uint64_t id,
    std::string_view name, AccessMode mode) {
  if (!file || !IsFileAcceptable(*file)) {
    LOG(ERROR) << "metrics file mapping is not usable as a segment ("
               << (file ? file->length() : 0) << " bytes)";
    return nullptr;
  }
  if (mode != kReadOnly && file->access() != MemoryMappedFile::kReadWrite) {
    LOG(ERROR) << "writable segment over a read-only mapping";
    return nullptr;
  }
  size_t size = file->length();
  // Zero means no limit. A limit above the file's length is ignored, so the segment never reaches
  // past the mapping.
  if (max_size != 0 && max_size < size) size = max_size;
  // The file's length is whatever is on disk; a writable segment needs whole
  // 8-byte units (the header then says how much of it is the segment).
  if (mode != kReadOnly) size &= ~size_t{7};
  // IsFileAcceptable saw the untrimmed length, so the minimum is tested again: in a writable mode
  // over a 4096-byte file, a max_size of 70 becomes 64 and passes, while 60 becomes 56 and is
  // refused.
  if (size < kMinSegmentSize) {
    LOG(ERROR) << "metrics file too small for a segment";
    return nullptr;
  }
  return std::unique_ptr<FileSegmentAllocator>(
      new FileSegmentAllocator(std::move(file), size, id, name, mode));
}

std::unique_ptr<FileSegmentAllocator> FileSegmentAllocator::OpenPath(const std::wstring& path,
                                                                     size_t size, uint64_t id,
                                                                     std::string_view name,
                                                                     AccessMode mode) {
  auto file = std::make_unique<MemoryMappedFile>();
  bool created = false;
  MemoryMappedFile::Access access =
      mode == kReadOnly ? MemoryMappedFile::kReadOnly : MemoryMappedFile::kReadWrite;
  // Only kReadWrite asks for a missing file to be created; kReadWriteExisting gets write access
  // without that.
  bool ok = file->InitializeFromPath(path, mode == kReadOnly ? 0 : size, access,
                                     /*create=*/mode == kReadWrite, &created);
  std::unique_ptr<FileSegmentAllocator> allocator;
  if (ok) allocator = Create(std::move(file), 0, id, name, mode);
  else file.reset();
  if (!allocator && created) {
    // Unmapped and closed by now: the file we made is of no use to anyone.
    if (!DeleteFileW(path.c_str())) PLOG(ERROR) << "DeleteFileW " << WideToUTF8(path);
  }
  return allocator;
}

// The base is initialized before file_, so data() is read while the parameter still owns the
// mapping.
FileSegmentAllocator::FileSegmentAllocator(std::unique_ptr<MemoryMappedFile> file, size_t size,
                                           uint64_t id, std::string_view name, AccessMode mode)
    : SegmentAllocator(file->data(), size, 0, id, name, mode), file_(std::move(file)) {}

FileSegmentAllocator::~FileSegmentAllocator() = default;

void FileSegmentAllocator::FlushPartial(size_t length, bool sync) {
  if (IsReadOnly()) return;
  (void)file_->Flush(length, sync);
}

}  // namespace base
