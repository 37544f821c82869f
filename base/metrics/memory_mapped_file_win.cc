// Mapping of a whole file as one view, for segments that outlive the process.
#include "base/metrics/memory_mapped_file_win.h"

#include "base/logging.h"
#include "base/metrics/allocation_granularity.h"
#include "base/strings/utf_convert.h"
#include "base/win/windows_include.h"

namespace base {

MemoryMappedFile::MemoryMappedFile() = default;
MemoryMappedFile::~MemoryMappedFile() = default;

size_t MemoryMappedFile::AllocationGranularity() {
  static const size_t granularity = [] {
    SYSTEM_INFO info = {};
    GetSystemInfo(&info);
    return info.dwAllocationGranularity ? size_t{info.dwAllocationGranularity}
                                        : size_t{64 * 1024};
  }();
  return granularity;
}

size_t SystemAllocationGranularity() { return MemoryMappedFile::AllocationGranularity(); }

bool MemoryMappedFile::Initialize(base::win::ScopedHandle file, size_t size, Access access) {
  if (!file.is_valid()) return false;
  LARGE_INTEGER length = {};
  if (!GetFileSizeEx(file.get(), &length)) {
    PLOG(ERROR) << "GetFileSizeEx";
    return false;
  }
  uint64_t map_length = static_cast<uint64_t>(length.QuadPart);
  if (size != 0) {
    if (access == kReadWrite) {
      // CreateFileMapping with a larger size extends the file, zero-filled.
      if (map_length < size) map_length = size;
    } else if (map_length > size) {
      map_length = size;
    }
  }
  if (map_length == 0) {
    LOG(ERROR) << "cannot map an empty file";
    return false;
  }
  if (map_length > SIZE_MAX) return false;
  // The mapping's maximum: for read-only mappings 0 means "the file's length", which
  // is then cut to map_length by the view.
  uint64_t mapping_max = access == kReadWrite ? map_length : 0;
  mapping_.Set(CreateFileMappingW(file.get(), nullptr,
                                  access == kReadWrite ? PAGE_READWRITE : PAGE_READONLY,
                                  static_cast<DWORD>(mapping_max >> 32),
                                  static_cast<DWORD>(mapping_max), nullptr));
  if (!mapping_.is_valid()) {
    PLOG(ERROR) << "CreateFileMapping";
    return false;
  }
  void* view = MapViewOfFile(mapping_.get(),
                             access == kReadWrite ? FILE_MAP_READ | FILE_MAP_WRITE : FILE_MAP_READ,
                             0, 0, static_cast<SIZE_T>(map_length));
  if (!view) {
    PLOG(ERROR) << "MapViewOfFile";
    mapping_.Close();
    return false;
  }
  view_.reset(view);
  length_ = static_cast<size_t>(map_length);
  access_ = access;
  file_ = std::move(file);
  return true;
}

bool MemoryMappedFile::InitializeFromPath(const std::wstring& path, size_t size, Access access,
                                          bool create, bool* created) {
  if (created) *created = false;
  DWORD rights = access == kReadWrite ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ;
  base::win::ScopedHandle file(CreateFileW(
      path.c_str(), rights, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
      create ? OPEN_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  // Read right away: the wrapper keeps the last error, but nothing may run between.
  DWORD error = GetLastError();
  if (!file.is_valid()) {
    LOG_CODE(ERROR, error) << "CreateFileW " << WideToUTF8(path);
    return false;
  }
  bool was_created = create && error != ERROR_ALREADY_EXISTS;
  if (created) *created = was_created;
  // An existing file is mapped at its own length; a new one gets `size` bytes.
  return Initialize(std::move(file), was_created ? size : (access == kReadOnly ? size : 0),
                    access);
}

bool MemoryMappedFile::Flush(size_t length, bool sync) {
  if (!view_.is_valid()) return false;
  if (length > length_) length = length_;
  if (!FlushViewOfFile(view_.get(), length)) {
    PLOG(ERROR) << "FlushViewOfFile";
    return false;
  }
  if (sync && access_ == kReadWrite && !FlushFileBuffers(file_.get())) {
    PLOG(ERROR) << "FlushFileBuffers";
    return false;
  }
  return true;
}

}  // namespace base
