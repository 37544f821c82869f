// The process's histogram segment and the rotation of its metrics files.
#include "base/metrics/global_histogram_store.h"

#include <atomic>
#include <string>
#include <utility>

#include "base/logging.h"
#include "base/metrics/file_segment_allocator_win.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_factory.h"
#include "base/metrics/histogram_segment.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/metrics/statistics_recorder.h"
#include "base/strings/utf_convert.h"
#include "base/win/windows_include.h"

namespace base {

namespace {

// Sets up the process's one histogram store and moves its metrics files between the base, active
// and spare names. OpenActiveFileInDir rotates the files, maps the active one and builds the
// store; Install and CreateWithLocalMemory start from a given allocator or from heap memory
// instead. On success all three go through InstallStore, which publishes the store in g_store with
// a compare-and-swap, and Get reads it from there. The pointer in g_store owns the store until
// ReleaseForTesting takes it back.
std::atomic<GlobalHistogramStore*> g_store{nullptr};

std::wstring FilePath(const std::wstring& dir, std::string_view name, const wchar_t* suffix) {
  std::wstring path = dir;
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path.push_back(L'\\');
  path += UTF8ToWide(name);
  path += suffix;
  path += L".pma";
  return path;
}

bool PathExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Heap memory for a segment that is not backed by a file; freed with the store.
class LocalMemorySegment : public SegmentAllocator {
 public:
  static std::unique_ptr<LocalMemorySegment> Create(size_t size, uint64_t id,
                                                    std::string_view name) {
    // Rounds up to whole 8-byte units: 13 becomes 20 & ~7 = 16, which is two array elements.
    size = (size + 7) & ~size_t{7};
    // Zero-filled and 8-aligned (operator new[] of uint64_t).
    std::unique_ptr<uint64_t[]> memory(new uint64_t[size / 8]());
    return std::unique_ptr<LocalMemorySegment>(
        new LocalMemorySegment(std::move(memory), size, id, name));
  }

 private:
  // The base takes the raw address before memory_ takes ownership; moving a unique_ptr leaves the
  // array where it is.
  LocalMemorySegment(std::unique_ptr<uint64_t[]> memory, size_t size, uint64_t id,
                     std::string_view name)
      : SegmentAllocator(memory.get(), size, 0, id, name, kReadWrite),
        memory_(std::move(memory)) {}

  std::unique_ptr<uint64_t[]> memory_;
};

}  // namespace

// allocator_ is declared first, so it exists before histograms_ gets its raw pointer and is
// destroyed after histograms_.
GlobalHistogramStore::GlobalHistogramStore(std::unique_ptr<SegmentAllocator> allocator)
    : allocator_(std::move(allocator)),
      histograms_(std::make_unique<HistogramSegment>(allocator_.get())) {}

GlobalHistogramStore::~GlobalHistogramStore() = default;

SegmentAllocator* GlobalHistogramStore::allocator() const { return allocator_.get(); }

std::wstring GlobalHistogramStore::BaseFilePath(const std::wstring& dir, std::string_view name) {
  return FilePath(dir, name, L"");
}

std::wstring GlobalHistogramStore::ActiveFilePath(const std::wstring& dir,
                                                  std::string_view name) {
  return FilePath(dir, name, L"-active");
}

std::wstring GlobalHistogramStore::SpareFilePath(const std::wstring& dir,
                                                 std::string_view name) {
  return FilePath(dir, name, L"-spare");
}

GlobalHistogramStore* GlobalHistogramStore::Get() {
  return g_store.load(std::memory_order_acquire);
}

void GlobalHistogramStore::InstallStore(std::unique_ptr<GlobalHistogramStore> store) {
  CHECK(store != nullptr);
  metrics_internal::InstallDiagnosticDumpRecorder();
  // Counted before the store is published and before the histogram below is created, so that one
  // does not count itself.
  const size_t early = HistogramRegistry::GetHistogramCount();
  std::string name = store->allocator_->Name();
  GlobalHistogramStore* expected = nullptr;
  CHECK(g_store.compare_exchange_strong(expected, store.get()))
      << "a histogram store is installed already";
  store.release();
  // Runs after the exchange so that the new histogram can land in the store just installed.
  if (early > 0) {
    Histogram::FactoryGet("Metrix.PersistentAllocator.EarlyHistograms." + name, 1, 100, 50,
                          HistogramBase::kUmaTargetedHistogramFlag)
        ->Add(static_cast<int32_t>(early));
  }
}

void GlobalHistogramStore::Install(std::unique_ptr<SegmentAllocator> allocator) {
  CHECK(allocator && !allocator->IsReadOnly());
  InstallStore(std::unique_ptr<GlobalHistogramStore>(new GlobalHistogramStore(std::move(allocator))));
}

void GlobalHistogramStore::CreateWithLocalMemory(size_t size, uint64_t id, std::string_view name) {
  Install(LocalMemorySegment::Create(size, id, name));
}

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

// Null goes back into g_store, so a later install can succeed.
std::unique_ptr<GlobalHistogramStore> GlobalHistogramStore::ReleaseForTesting() {
  return std::unique_ptr<GlobalHistogramStore>(g_store.exchange(nullptr));
}

void GlobalHistogramStore::CreateTrackingHistograms(std::string_view name) {
  allocator_->AddUsageHistogram(name);
  allocator_->UpdateTrackingHistograms();
}

void GlobalHistogramStore::UpdateTrackingHistograms() { allocator_->UpdateTrackingHistograms(); }

}  // namespace base
