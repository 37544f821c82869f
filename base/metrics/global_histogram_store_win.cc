// The histogram store's metrics file in a directory: the Windows half of
// GlobalHistogramStore (the rest is portable, global_histogram_store.cc).
#include "base/metrics/global_histogram_store.h"

#include <string>
#include <utility>

#include "base/logging.h"
#include "base/metrics/file_segment_allocator_win.h"
#include "base/strings/utf_convert.h"
#include "base/win/windows_include.h"

namespace base {

namespace {

bool PathExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

bool GlobalHistogramStore::OpenActiveFileInDir(const std::wstring& dir, size_t size, uint64_t id,
                                               std::string_view name) {
  // Checked before any file is touched: InstallStore would catch a second store too, but only
  // after the moves below had been tried on the running store's files.
  CHECK(Get() == nullptr) << "a histogram store is installed already";
  const std::wstring base_path = BaseFilePath(dir, name);
  const std::wstring active_path = ActiveFilePath(dir, name);
  const std::wstring spare_path = SpareFilePath(dir, name);

  // The last run's active file becomes the base file for whoever collects it.
  if (!MoveFileExW(active_path.c_str(), base_path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    // Read at once, before another API call can overwrite it. A missing file or directory is
    // normal on a first run and goes unlogged.
    DWORD error = GetLastError();
    if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
      LOG_CODE(WARNING, error) << "MoveFileExW " << WideToUTF8(active_path);
    // Whatever is at the base name is not the newest file any more.
    DeleteFileW(base_path.c_str());
  }
  // An active file still here would be mapped as it stands by OpenPath, mixing this run's
  // histograms with the old ones.
  if (PathExists(active_path)) {
    LOG(ERROR) << "metrics file " << WideToUTF8(active_path) << " cannot be moved aside";
    return false;
  }
  // Without MOVEFILE_REPLACE_EXISTING the move never overwrites. If it fails, OpenPath goes on to
  // create a new file; if it works, the spare keeps its own length and size is not applied.
  if (PathExists(spare_path) && !MoveFileExW(spare_path.c_str(), active_path.c_str(), 0))
    PLOG(WARNING) << "MoveFileExW " << WideToUTF8(spare_path);

  std::unique_ptr<FileSegmentAllocator> allocator = FileSegmentAllocator::OpenPath(
      active_path, size, id, name, SegmentAllocator::kReadWrite);
  if (!allocator) return false;
  auto store = std::unique_ptr<GlobalHistogramStore>(new GlobalHistogramStore(std::move(allocator)));
  // Set before InstallStore, since other threads can read the store once it is published.
  store->active_path_ = active_path;
  InstallStore(std::move(store));
  return true;
}

}  // namespace base
