// The process's histogram segment: installing it, segments in heap memory, the
// tracking histograms. The metrics files in a directory are Windows-only
// (global_histogram_store_win.cc).
#include "base/metrics/global_histogram_store.h"

#include <atomic>
#include <string>
#include <utility>

#include "base/logging.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_factory.h"
#include "base/metrics/histogram_segment.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/metrics/statistics_recorder.h"
#include "base/strings/utf_convert.h"

namespace base {

namespace {

// Builds a histogram store over a segment and publishes it through one atomic pointer that the
// rest of the process reads with Get(). Both Install() and CreateWithLocalMemory() end in
// InstallStore(), which takes the pointer from null to the store exactly once. From then on the
// raw pointer stands for ownership, and only ReleaseForTesting() turns it back into a unique_ptr.
std::atomic<GlobalHistogramStore*> g_store{nullptr};

std::wstring FilePath(const std::wstring& dir, std::string_view name, const wchar_t* suffix) {
  std::wstring path = dir;
  // A separator is added only when missing: `C:\m` and `C:\m\` with name N and suffix -active both
  // give `C:\m\N-active.pma`. An empty dir gives a bare relative name.
  if (!path.empty() && path.back() != L'\\' && path.back() != L'/') path.push_back(L'\\');
  path += UTF8ToWide(name);
  path += suffix;
  path += L".pma";
  return path;
}

// Heap memory for a segment that is not backed by a file; freed with the store.
class LocalMemorySegment : public SegmentAllocator {
 public:
  static std::unique_ptr<LocalMemorySegment> Create(size_t size, uint64_t id,
                                                    std::string_view name) {
    // Rounds up to whole 8-byte words: 13 becomes 20, then 16, so two words are allocated.
    size = (size + 7) & ~size_t{7};
    // Zero-filled and 8-aligned (operator new[] of uint64_t).
    std::unique_ptr<uint64_t[]> memory(new uint64_t[size / 8]());
    return std::unique_ptr<LocalMemorySegment>(
        new LocalMemorySegment(std::move(memory), size, id, name));
  }

 private:
  // The base class is initialized first, so it takes the address while `memory` still owns the
  // block; the move afterwards leaves that address unchanged.
  LocalMemorySegment(std::unique_ptr<uint64_t[]> memory, size_t size, uint64_t id,
                     std::string_view name)
      : SegmentAllocator(memory.get(), size, 0, id, name, kReadWrite),
        memory_(std::move(memory)) {}

  std::unique_ptr<uint64_t[]> memory_;
};

}  // namespace

// Relies on allocator_ being declared before histograms_: the segment gets its pointer from the
// member, as the parameter is null after the move.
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
  // Acquire pairs with the exchange in InstallStore(), so a thread that sees the pointer also sees
  // the finished store.
  return g_store.load(std::memory_order_acquire);
}

void GlobalHistogramStore::InstallStore(std::unique_ptr<GlobalHistogramStore> store) {
  CHECK(store != nullptr);
  metrics_internal::InstallDiagnosticDumpRecorder();
  // Counted before the store is published, so the histogram created below is not included.
  const size_t early = HistogramRegistry::GetHistogramCount();
  std::string name = store->allocator_->Name();
  GlobalHistogramStore* expected = nullptr;
  CHECK(g_store.compare_exchange_strong(expected, store.get()))
      << "a histogram store is installed already";
  // Given up only after the exchange succeeded; `store` is null from here, which is why the name
  // was copied earlier.
  store.release();
  // Runs after publication so that this histogram can itself be created in the new segment.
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

std::unique_ptr<GlobalHistogramStore> GlobalHistogramStore::ReleaseForTesting() {
  // Leaves null behind, so a later installation passes the check again.
  return std::unique_ptr<GlobalHistogramStore>(g_store.exchange(nullptr));
}

void GlobalHistogramStore::CreateTrackingHistograms(std::string_view name) {
  allocator_->AddUsageHistogram(name);
  allocator_->UpdateTrackingHistograms();
}

void GlobalHistogramStore::UpdateTrackingHistograms() { allocator_->UpdateTrackingHistograms(); }

}  // namespace base
