// Bucketed histograms and the find-or-create path that all factories share.
#include "base/metrics/histogram.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include "base/logging.h"
#include "base/metrics/bucket_ranges.h"
#include "base/metrics/dummy_histogram.h"
#include "base/metrics/global_histogram_store.h"
#include "base/metrics/histogram_factory.h"
#include "base/metrics/histogram_segment.h"
#include "base/metrics/metrics_hashes.h"
#include "base/metrics/persistent_sample_map.h"
#include "base/metrics/sample_vector.h"
#include "base/metrics/sparse_histogram.h"
#include "base/metrics/statistics_recorder.h"

namespace base {

namespace {

// One below the final boundary 2147483647 that closes the range list of a custom histogram, so a
// declared maximum stays strictly under it.
constexpr HistogramBase::Sample kMaxDeclarable = 0x7FFFFFFE;  // 2147483646
// The limit itself is allowed: a request for 1002 buckets passes, while 1003 is cut to 102.
constexpr uint32_t kTooManyBuckets = 1002;
constexpr uint32_t kCutBucketCount = 102;

// Reports that may themselves need a histogram created must not report again when
// that creation goes wrong.
thread_local int t_report_depth = 0;

// The guard covers both the factory call and the Add, since either can run into trouble that would
// report again. The counter is per thread and shared with Histogram::ReportOverflow, so neither
// kind of report can start the other from inside itself; a nested report is dropped.
void ReportToSparse(const char* name, HistogramBase::Sample value) {
  if (t_report_depth > 0) return;
  ++t_report_depth;
  SparseHistogram::FactoryGet(name, HistogramBase::kUmaTargetedHistogramFlag)->Add(value);
  --t_report_depth;
}

// Decides whether CreateAndRegister builds ranges. A type accepted here also needs a case in
// BuildRanges, or its histogram would get an empty boundary list.
bool IsBucketed(HistogramType type) {
  return type == HISTOGRAM || type == LINEAR_HISTOGRAM || type == BOOLEAN_HISTOGRAM ||
         type == CUSTOM_HISTOGRAM;
}

std::vector<HistogramBase::Sample> BuildRanges(const metrics_internal::HistogramRequest& r) {
  switch (r.type) {
    case HISTOGRAM:
      return BucketRanges::Exponential(r.minimum, r.maximum, r.bucket_count);
    case LINEAR_HISTOGRAM:
    case BOOLEAN_HISTOGRAM:
      return BucketRanges::Linear(r.minimum, r.maximum, r.bucket_count);
    // CustomHistogram::FactoryGet has already sorted these and added the outer boundaries, so they
    // are used as they are.
    case CUSTOM_HISTOGRAM:
      return r.custom_ranges;
    default:
      return {};
  }
}

std::unique_ptr<HistogramBase> CreateHeapHistogram(const metrics_internal::HistogramRequest& r,
                                                   uint64_t hash, const BucketRanges* ranges) {
  // This histogram lives in ordinary memory, so the bit must be off even if the caller passed it;
  // otherwise IsPersistent() would answer true.
  int32_t flags = r.flags & ~HistogramBase::kIsPersistent;
  if (r.type == SPARSE_HISTOGRAM) {
    // The two sample sets of a sparse histogram carry different ids, the hash and the hash + 1.
    // The bucketed vectors below both use the plain hash.
    return std::make_unique<SparseHistogram>(r.name, hash, flags,
                                             std::make_unique<SampleMap>(hash),
                                             std::make_unique<SampleMap>(hash + 1));
  }
  return std::make_unique<Histogram>(r.type, r.name, hash, flags, r.minimum, r.maximum, ranges,
                                     std::make_unique<SampleVector>(hash, ranges),
                                     std::make_unique<SampleVector>(hash, ranges));
}

// Tries the shared segment first and falls back to ordinary memory. The result may be a histogram
// that someone else made with other arguments, so the caller has to check it.
HistogramBase* CreateAndRegister(const metrics_internal::HistogramRequest& r, uint64_t hash) {
  const BucketRanges* ranges = nullptr;
  if (IsBucketed(r.type)) {
    // The registry owns the ranges and may hand back an equal set it already holds. Use only the
    // returned pointer from here on.
    ranges = HistogramRegistry::RegisterOrDeleteDuplicateRanges(
        std::make_unique<BucketRanges>(BuildRanges(r)));
  }
  if (GlobalHistogramStore* store = GlobalHistogramStore::Get()) {
    HistogramSegment* segment = store->histograms();
    // Held until the histogram is registered, so no other thread of this process can create a
    // second record for the name in between.
    HistogramSegment::ScopedCreationLock lock;
    // Another process sharing the segment may have made this histogram already.
    segment->ImportNewHistograms();
    // The lookup in FactoryGet ran before this lock was taken, so another thread may have
    // registered the name since, or the import just above may have done so.
    if (HistogramBase* found = HistogramRegistry::FindByHash(hash)) return found;
    HistogramSegment::Ref ref = 0;
    std::unique_ptr<HistogramBase> histogram = segment->AllocateHistogram(
        r.type, r.name, hash, r.minimum, r.maximum, ranges, r.flags, &ref);
    if (histogram) {
      // Records are published before registration so that of two processes
      // creating one name at the same time, both end up using the record that
      // made it into the list first.
      HistogramSegment::Ref canonical = segment->Publish(ref, hash);
      if (canonical != ref) {
        // The shared histogram is built before our own record is given up. If the canonical record
        // fails validation, `histogram` and its record stay usable and are registered instead.
        if (std::unique_ptr<HistogramBase> shared = segment->GetHistogram(canonical)) {
          segment->Abandon(ref);
          histogram = std::move(shared);
        }
      }
      return HistogramRegistry::RegisterOrDeleteDuplicate(std::move(histogram));
    }
    // The segment is full or damaged: this histogram lives in ordinary memory.
  }
  // Reached without the creation lock, so two threads may both build a histogram for one name
  // here. Each must return what the registry returns, not the object it built.
  return HistogramRegistry::RegisterOrDeleteDuplicate(CreateHeapHistogram(r, hash, ranges));
}

void RecordDiagnosticDump() {
  static thread_local bool busy = false;
  if (busy) return;  // creating the histogram may itself request a dump
  busy = true;
  // Looked up each time: dumps are rare, and the registry is the one in force.
  LinearHistogram::FactoryGet("Stability.DumpWithoutCrashingStatus", 1, 2, 3,
                              HistogramBase::kUmaTargetedHistogramFlag)
      ->Add(0);
  busy = false;
}

// The recorder is in place before main() whenever the histogram layer is linked in.
[[maybe_unused]] const bool g_recorder_installed = [] {
  // The constant exists for this side effect: its initialiser runs during static initialisation
  // and hooks the recorder into the logging layer.
  metrics_internal::InstallDiagnosticDumpRecorder();
  return true;
}();

}  // namespace

namespace metrics_internal {

void InstallDiagnosticDumpRecorder() { logging::SetDiagnosticDumpRecorder(&RecordDiagnosticDump); }

// Expects arguments that are already normalised, because they are compared exactly with those
// stored in the histogram.
HistogramBase* FactoryGet(const HistogramRequest& request) {
  const uint64_t hash = HashMetricName(request.name);
  HistogramBase* histogram = HistogramRegistry::FindByHash(hash);
  if (!histogram) histogram = CreateAndRegister(request, hash);
  // Runs on new histograms as well as found ones, since creation can return one made by another
  // thread or process. The type counts too: a boolean histogram and a linear one with 1, 2 and 3
  // buckets have equal arguments but still mismatch.
  if (histogram->GetHistogramType() != request.type ||
      !histogram->HasConstructionArguments(request.minimum, request.maximum,
                                           request.bucket_count)) {
    // Two callers disagree about this histogram; neither may damage the other's
    // data, so the newcomer records into nothing.
    ReportToSparse("Histogram.MismatchedConstructionArguments", static_cast<int32_t>(hash));
    logging::RequestDiagnosticDump("Build");
    return DummyHistogram::GetInstance();
  }
  return histogram;
}

}  // namespace metrics_internal

// The order of the steps matters, as later ones rely on earlier ones. For example, minimum 0 and
// maximum -5 are swapped to -5 and 0, the minimum is raised to 1, and the maximum is then lifted
// to 2.
bool Histogram::InspectConstructionArguments(std::string_view name, Sample* minimum,
                                             Sample* maximum, uint32_t* bucket_count) {
  bool unchanged = true;
  // Set only for changes worth reporting as bad arguments. Raising the minimum or capping the
  // maximum makes the function return false without setting it.
  bool inconsistent = false;
  if (*minimum > *maximum) {
    std::swap(*minimum, *maximum);
    unchanged = false;
    inconsistent = true;
  }
  // A minimum of 0 (or below) is the usual way of asking for an underflow bucket:
  // bucket 0 collects those values anyway.
  if (*minimum < 1) {
    *minimum = 1;
    unchanged = false;
  }
  if (*maximum > kMaxDeclarable) {
    *maximum = kMaxDeclarable;
    unchanged = false;
  }
  // Leaves room for a maximum above the minimum within the cap: 2147483647 for both bounds ends as
  // 2147483645 and 2147483646.
  if (*minimum >= kMaxDeclarable) {
    *minimum = kMaxDeclarable - 1;
    unchanged = false;
    inconsistent = true;
  }
  if (*maximum <= *minimum) {
    *maximum = *minimum + 1;
    unchanged = false;
    inconsistent = true;
  }
  if (*bucket_count < 3) {
    *bucket_count = 3;
    unchanged = false;
    inconsistent = true;
  }
  if (*bucket_count > kTooManyBuckets) {
    ReportToSparse("Histogram.TooManyBuckets.1000",
                   static_cast<int32_t>(HashMetricName(name) >> 32));
    *bucket_count = kCutBucketCount;
    unchanged = false;
  }
  // One bucket for each value from minimum up to maximum - 1, plus underflow and overflow. With 1
  // to 10 that is 9 + 2 = 11, so a request for 5000 buckets is first cut to 102 and then to 11. As
  // maximum exceeds minimum by now, the limit is at least 3 and cannot undo the lower clamp.
  uint64_t max_buckets = uint64_t(int64_t{*maximum} - *minimum) + 2;
  if (*bucket_count > max_buckets) {
    *bucket_count = static_cast<uint32_t>(max_buckets);
    unchanged = false;
    inconsistent = true;
  }
  if (inconsistent) {
    ReportToSparse("Histogram.BadConstructionArguments",
                   static_cast<int32_t>(HashMetricName(name) >> 32));
  }
  return unchanged;
}

HistogramBase* Histogram::FactoryGet(std::string_view name, Sample minimum, Sample maximum,
                                     uint32_t bucket_count, int32_t flags) {
  (void)InspectConstructionArguments(name, &minimum, &maximum, &bucket_count);
  metrics_internal::HistogramRequest request;
  request.type = HISTOGRAM;
  request.name = name;
  request.minimum = minimum;
  request.maximum = maximum;
  request.bucket_count = bucket_count;
  request.flags = flags;
  return metrics_internal::FactoryGet(request);
}

HistogramBase* LinearHistogram::FactoryGet(std::string_view name, HistogramBase::Sample minimum,
                                           HistogramBase::Sample maximum, uint32_t bucket_count,
                                           int32_t flags) {
  // An enumeration of a single value: a valid request, not a mistake.
  if (maximum == 1 && bucket_count == 2 && minimum <= 1) {
    // Normalisation would arrive at the same 2 and 3, but would also report the request as bad
    // arguments.
    maximum = 2;
    bucket_count = 3;
  }
  (void)Histogram::InspectConstructionArguments(name, &minimum, &maximum, &bucket_count);
  metrics_internal::HistogramRequest request;
  request.type = LINEAR_HISTOGRAM;
  request.name = name;
  request.minimum = minimum;
  request.maximum = maximum;
  request.bucket_count = bucket_count;
  request.flags = flags;
  return metrics_internal::FactoryGet(request);
}

HistogramBase* LinearHistogram::FactoryGetEnumeration(std::string_view name,
                                                      HistogramBase::Sample boundary,
                                                      int32_t flags) {
  // A boundary of 4 gives 5 buckets: 0, 1, 2, 3 and everything from 4 up. The cast comes before
  // the addition so that the largest boundary does not overflow. A boundary of 0 passes 1, 0 and 2
  // buckets on, which normalisation turns into 1, 2 and 3 and reports.
  uint32_t buckets = boundary < 1 ? 2u : static_cast<uint32_t>(boundary) + 1u;
  return FactoryGet(name, 1, boundary, buckets, flags);
}

// The fixed arguments are already valid, so normalisation is skipped. False lands in the underflow
// bucket 0 and true in the bucket that starts at 1.
HistogramBase* BooleanHistogram::FactoryGet(std::string_view name, int32_t flags) {
  metrics_internal::HistogramRequest request;
  request.type = BOOLEAN_HISTOGRAM;
  request.name = name;
  request.minimum = 1;
  request.maximum = 2;
  request.bucket_count = 3;
  request.flags = flags;
  return metrics_internal::FactoryGet(request);
}

HistogramBase* CustomHistogram::FactoryGet(std::string_view name,
                                           const std::vector<HistogramBase::Sample>& custom_ranges,
                                           int32_t flags) {
  std::vector<HistogramBase::Sample> ranges;
  for (HistogramBase::Sample v : custom_ranges) {
    if (v >= 1 && v <= kMaxDeclarable) ranges.push_back(v);
  }
  // Sorting has to come first, because std::unique removes only adjacent duplicates.
  std::sort(ranges.begin(), ranges.end());
  ranges.erase(std::unique(ranges.begin(), ranges.end()), ranges.end());
  if (ranges.empty()) ranges.push_back(1);
  ranges.insert(ranges.begin(), 0);
  ranges.push_back(BucketRanges::kSampleMax);
  metrics_internal::HistogramRequest request;
  request.type = CUSTOM_HISTOGRAM;
  request.name = name;
  // N + 1 boundaries enclose N buckets. The input {10, 5, 5, 0} becomes {0, 5, 10, 2147483647}: 3
  // buckets, minimum 5, maximum 10. With a single usable value minimum equals maximum and there
  // are 2 buckets, which InspectConstructionArguments would alter, so it is not called here.
  request.bucket_count = static_cast<uint32_t>(ranges.size() - 1);
  request.minimum = ranges[1];
  request.maximum = ranges[request.bucket_count - 1];
  request.flags = flags;
  // Moved last, since the fields above are read from `ranges`.
  request.custom_ranges = std::move(ranges);
  return metrics_internal::FactoryGet(request);
}

// `ranges` is borrowed and must outlive the histogram, and it must not be null because
// bucket_count() dereferences it. Both sample vectors are owned.
Histogram::Histogram(HistogramType type, std::string_view name, uint64_t name_hash,
                     int32_t flags, Sample minimum, Sample maximum, const BucketRanges* ranges,
                     std::unique_ptr<SampleVectorBase> samples,
                     std::unique_ptr<SampleVectorBase> logged_samples)
    : HistogramBase(name, name_hash, flags),
      type_(type),
      declared_min_(minimum),
      declared_max_(maximum),
      ranges_(ranges),
      samples_(std::move(samples)),
      logged_samples_(std::move(logged_samples)) {}

Histogram::~Histogram() = default;

uint32_t Histogram::bucket_count() const { return ranges_->bucket_count(); }

bool Histogram::HasConstructionArguments(Sample minimum, Sample maximum,
                                         uint32_t bucket_count) const {
  // Stored and requested values are both normalised, so a request with minimum 0 matches a
  // histogram created with minimum 1.
  return declared_min_ == minimum && declared_max_ == maximum &&
         ranges_->bucket_count() == bucket_count;
}

void Histogram::AddCount(Sample value, int count) {
  if (samples_->Accumulate(value, count)) ReportOverflow(count);
}

// These reports go through AddCount of other histograms, which may overflow in turn; the depth
// counter stops that from recursing.
void Histogram::ReportOverflow(int count) {
  if (t_report_depth > 0) return;
  ++t_report_depth;
  LinearHistogram::FactoryGet("Metrix.NegativeSamples.Reason", 1, 9, 10,
                              kUmaTargetedHistogramFlag)
      ->Add(8);
  Histogram::FactoryGet("Metrix.NegativeSamples.Increment", 1, 0x40000000, 100,
                        kUmaTargetedHistogramFlag)
      ->Add(count);
  SparseHistogram::FactoryGet("Metrix.NegativeSamples.Histogram", kUmaTargetedHistogramFlag)
      ->Add(static_cast<int32_t>(name_hash()));
  --t_report_depth;
}

// Prepares only the unreported samples, the ones AddCount writes to; the logged samples are left
// as they are.
bool Histogram::AttachCountsNow() { return samples_->AttachCountsNow(); }

HistogramSnapshot Histogram::SnapshotSamples() const { return samples_->Snapshot(); }

HistogramSnapshot Histogram::SnapshotLoggedSamples() const { return logged_samples_->Snapshot(); }

}  // namespace base
