// GlobalHistogramStore: the one segment of the process in which new histograms are
// created (at most one per process, installed once and kept until the process ends).
//
// The crash handler keeps its histograms in a metrics file so that a later browser
// run can collect them:
//
//   if (GlobalHistogramStore::OpenActiveFileInDir(metrics_dir, 0x100000, 0,
//                                                 "FaultbayMetrics")) {
//     GlobalHistogramStore::Get()->CreateTrackingHistograms("FaultbayMetrics");
//   }  // else: histograms stay in ordinary memory
//
// Files in `dir` for the name N: "N.pma" (the previous run's file), "N-active.pma"
// (the file in use) and "N-spare.pma" (an optional pre-made file that becomes the
// next active one).
#ifndef BASE_METRICS_GLOBAL_HISTOGRAM_STORE_H_
#define BASE_METRICS_GLOBAL_HISTOGRAM_STORE_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>

namespace base {

class HistogramSegment;
class SegmentAllocator;

class GlobalHistogramStore {
 public:
  GlobalHistogramStore(const GlobalHistogramStore&) = delete;
  GlobalHistogramStore& operator=(const GlobalHistogramStore&) = delete;
  ~GlobalHistogramStore();

  // Moves the last active file to the base name, the spare (if any) to the active
  // name, opens (or creates with `size` bytes) the active file, and installs a
  // segment over it as the store. False (logged) when the files cannot be arranged
  // or mapped; the process then keeps its histograms in ordinary memory. A second
  // installation is a fatal check.
  [[nodiscard]] static bool OpenActiveFileInDir(const std::wstring& dir, size_t size,
                                                uint64_t id, std::string_view name);
  // The three file names for `name` in `dir`.
  static std::wstring BaseFilePath(const std::wstring& dir, std::string_view name);
  static std::wstring ActiveFilePath(const std::wstring& dir, std::string_view name);
  static std::wstring SpareFilePath(const std::wstring& dir, std::string_view name);

  // Installs a store over a segment in ordinary memory of `size` bytes (for
  // processes that share nothing, tests and benchmarks).
  static void CreateWithLocalMemory(size_t size, uint64_t id, std::string_view name);
  // Installs a store over `allocator` (writable). A second installation is fatal.
  static void Install(std::unique_ptr<SegmentAllocator> allocator);

  // The installed store, or null.
  static GlobalHistogramStore* Get();
  // Test seam: uninstalls and returns the store. Histograms already created in it
  // keep pointing into its segment, so the caller keeps it alive while they are used.
  static std::unique_ptr<GlobalHistogramStore> ReleaseForTesting();

  SegmentAllocator* allocator() const;
  HistogramSegment* histograms() const { return histograms_.get(); }
  // The active file's path ("" for a store that is not file-backed).
  const std::wstring& active_path() const { return active_path_; }

  // Creates the segment's usage histogram for `name` (see
  // SegmentAllocator::AddUsageHistogram) and records the current use.
  void CreateTrackingHistograms(std::string_view name);
  void UpdateTrackingHistograms();

 private:
  explicit GlobalHistogramStore(std::unique_ptr<SegmentAllocator> allocator);
  static void InstallStore(std::unique_ptr<GlobalHistogramStore> store);

  const std::unique_ptr<SegmentAllocator> allocator_;
  const std::unique_ptr<HistogramSegment> histograms_;
  std::wstring active_path_;
};

}  // namespace base

#endif  // BASE_METRICS_GLOBAL_HISTOGRAM_STORE_H_
