// HistogramRegistry: the process-wide table of histograms by name hash, and of the
// shared bucket ranges. Histograms registered here live until the process ends.
//
//   HistogramBase* h = HistogramRegistry::FindHistogram("Stability.BrowserExitCodes");
//   if (h) { HistogramSnapshot s = h->SnapshotSamples(); ... }
//
// One lock guards the table; it is never held while other code runs, so histogram
// code may register from anywhere (even while recording into another histogram).
#ifndef BASE_METRICS_STATISTICS_RECORDER_H_
#define BASE_METRICS_STATISTICS_RECORDER_H_

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string_view>
#include <vector>

namespace base {

class BucketRanges;
class HistogramBase;

class HistogramRegistry {
 public:
  HistogramRegistry() = delete;

  // The registered histogram with this name (or name hash), or null.
  [[nodiscard]] static HistogramBase* FindHistogram(std::string_view name);
  [[nodiscard]] static HistogramBase* FindByHash(uint64_t name_hash);

  // Registers `histogram`, or, when one with the same name hash is registered
  // already, destroys `histogram` and returns the registered one. *registered (when
  // given) tells which happened.
  [[nodiscard]] static HistogramBase* RegisterOrDeleteDuplicate(
      std::unique_ptr<HistogramBase> histogram, bool* registered = nullptr);
  // The registered ranges object equal to `ranges`, registering this one if none is.
  [[nodiscard]] static const BucketRanges* RegisterOrDeleteDuplicateRanges(
      std::unique_ptr<BucketRanges> ranges);

  // All registered histograms, sorted by name.
  static std::vector<HistogramBase*> GetHistograms();
  static size_t GetHistogramCount();

  // Test seam: an empty registry for the life of the object; the one before comes
  // back afterwards. Histograms registered meanwhile are kept alive (never freed), so
  // pointers cached by the code under test stay valid.
  class ScopedRegistryForTesting {
   public:
    ScopedRegistryForTesting();
    ~ScopedRegistryForTesting();
    ScopedRegistryForTesting(const ScopedRegistryForTesting&) = delete;
    ScopedRegistryForTesting& operator=(const ScopedRegistryForTesting&) = delete;

   private:
    void* previous_;
  };
};

}  // namespace base

#endif  // BASE_METRICS_STATISTICS_RECORDER_H_
