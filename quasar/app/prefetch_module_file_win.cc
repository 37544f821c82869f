// Prefetching a module file through an image mapping.
#include "quasar/app/prefetch_module_file_win.h"

#include <algorithm>

#include "base/win/scoped_handle_win.h"
#include "base/win/scoped_mapped_view_win.h"
#include "base/win/windows_include.h"

namespace quasar {

namespace {

// SEC_IMAGE_NO_EXECUTE: an image section whose view is never executable, so mapping
// the file for reading does not count as loading code.
constexpr DWORD kSecImageNoExecute = 0x11000000;

// The length of the view at `base`: the regions of one allocation, added up.
SIZE_T ViewLength(void* base) {
  SIZE_T total = 0;
  auto* cursor = static_cast<uint8_t*>(base);
  while (true) {
    MEMORY_BASIC_INFORMATION info = {};
    if (VirtualQuery(cursor, &info, sizeof(info)) != sizeof(info)) break;
    if (info.AllocationBase != base || info.RegionSize == 0) break;
    total += info.RegionSize;
    cursor += info.RegionSize;
  }
  return total;
}

}  // namespace

bool PrefetchModuleFile(const std::wstring& path, bool as_image, int64_t max_length) {
  if (max_length == 0) return true;
  base::win::ScopedHandle file(CreateFileW(
      path.c_str(), as_image ? (GENERIC_READ | GENERIC_EXECUTE) : GENERIC_READ,
      as_image ? FILE_SHARE_READ : (FILE_SHARE_READ | FILE_SHARE_WRITE), nullptr, OPEN_EXISTING,
      FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid()) return false;

  base::win::ScopedHandle mapping(CreateFileMappingW(
      file.get(), nullptr, as_image ? (PAGE_READONLY | kSecImageNoExecute) : PAGE_READONLY, 0, 0,
      nullptr));
  if (!mapping.is_valid()) return false;

  base::win::ScopedMappedView view(MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0));
  if (!view.is_valid()) return false;

  SIZE_T length = ViewLength(view.get());
  if (length == 0) return false;
  if (max_length > 0 && static_cast<uint64_t>(max_length) < length) {
    length = static_cast<SIZE_T>(max_length);
  }
  WIN32_MEMORY_RANGE_ENTRY range = {view.get(), length};
  return PrefetchVirtualMemory(GetCurrentProcess(), 1, &range, 0) != FALSE;
}

}  // namespace quasar
