// The process-wide histogram registry.
#include "base/metrics/statistics_recorder.h"

#include <algorithm>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "base/metrics/bucket_ranges.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/metrics_hashes.h"

namespace base {

namespace {

// Holds histograms by name hash and shared bucket ranges by checksum in one heap-allocated
// Registry. The lookup and registration functions get it from Current(), which creates it on first
// use under g_swap_lock and lets that lock go before the registry's own lock is taken, so the two
// are not held together. The testing scope swaps the pointer.
struct Registry {
  absl::Mutex lock;
  // Histograms and ranges are never freed: callers cache the pointers for the life
  // of the process.
  absl::flat_hash_map<uint64_t, HistogramBase*> histograms ABSL_GUARDED_BY(lock);
  // Different ranges can share a checksum, so each entry is a list that is searched with Equals.
  absl::flat_hash_map<uint32_t, std::vector<const BucketRanges*>> ranges ABSL_GUARDED_BY(lock);
};

// Constant-initialized, so it is usable even from static initializers that run before this file's.
absl::Mutex g_swap_lock(absl::kConstInit);
Registry* g_registry ABSL_GUARDED_BY(g_swap_lock) = nullptr;

Registry* Current() {
  absl::MutexLock lock(&g_swap_lock);
  if (!g_registry) g_registry = new Registry();
  // The pointer stays usable after the lock is released because a Registry is never deleted.
  return g_registry;
}

}  // namespace

HistogramBase* HistogramRegistry::FindHistogram(std::string_view name) {
  return FindByHash(HashMetricName(name));
}

HistogramBase* HistogramRegistry::FindByHash(uint64_t name_hash) {
  Registry* r = Current();
  absl::MutexLock lock(&r->lock);
  auto it = r->histograms.find(name_hash);
  return it == r->histograms.end() ? nullptr : it->second;
}

HistogramBase* HistogramRegistry::RegisterOrDeleteDuplicate(
    std::unique_ptr<HistogramBase> histogram, bool* registered) {
  Registry* r = Current();
  HistogramBase* result = nullptr;
  {
    absl::MutexLock lock(&r->lock);
    // The hash alone is the key: with an entry present, try_emplace changes nothing and the
    // earlier histogram wins.
    auto [it, inserted] = r->histograms.try_emplace(histogram->name_hash(), histogram.get());
    if (registered) *registered = inserted;
    if (inserted) {
      // Ownership is given up only once the table holds the pointer; otherwise histogram still
      // owns the duplicate.
      result = histogram.release();
    } else {
      result = it->second;
    }
  }
  // A duplicate is destroyed outside the lock (its destructor is histogram code).
  histogram.reset();
  return result;
}

const BucketRanges* HistogramRegistry::RegisterOrDeleteDuplicateRanges(
    std::unique_ptr<BucketRanges> ranges) {
  Registry* r = Current();
  absl::MutexLock lock(&r->lock);
  std::vector<const BucketRanges*>& same_checksum = r->ranges[ranges->checksum()];
  for (const BucketRanges* existing : same_checksum) {
    // Returning without release() leaves the duplicate to be destroyed with the parameter.
    if (existing->Equals(*ranges)) return existing;
  }
  same_checksum.push_back(ranges.get());
  return ranges.release();
}

std::vector<HistogramBase*> HistogramRegistry::GetHistograms() {
  std::vector<HistogramBase*> result;
  {
    Registry* r = Current();
    absl::MutexLock lock(&r->lock);
    result.reserve(r->histograms.size());
    for (const auto& [hash, histogram] : r->histograms) result.push_back(histogram);
  }
  // Hash map order is unspecified, hence the sort. It runs after the lock is released, on pointers
  // that stay valid because histograms are never freed.
  std::sort(result.begin(), result.end(), [](HistogramBase* a, HistogramBase* b) {
    return a->histogram_name() < b->histogram_name();
  });
  return result;
}

size_t HistogramRegistry::GetHistogramCount() {
  Registry* r = Current();
  absl::MutexLock lock(&r->lock);
  return r->histograms.size();
}

HistogramRegistry::ScopedRegistryForTesting::ScopedRegistryForTesting() {
  absl::MutexLock lock(&g_swap_lock);
  // May be null if no registry was needed yet; restoring null makes Current() create one later.
  // Nested scopes must end in reverse order, or the wrong registry comes back.
  previous_ = g_registry;
  g_registry = new Registry();
}

HistogramRegistry::ScopedRegistryForTesting::~ScopedRegistryForTesting() {
  absl::MutexLock lock(&g_swap_lock);
  // The test's registry and its histograms stay allocated: code under test may
  // still hold pointers into them.
  g_registry = static_cast<Registry*>(previous_);
}

}  // namespace base
