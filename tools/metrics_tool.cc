// Renders the histograms of a metrics file as text.
#include "tools/metrics_tool.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "absl/strings/str_format.h"
#include "base/metrics/file_segment_allocator_win.h"
#include "base/metrics/histogram.h"
#include "base/metrics/histogram_base.h"
#include "base/metrics/histogram_segment.h"
#include "base/metrics/persistent_memory_allocator.h"
#include "base/strings/utf_convert.h"

namespace metrics_tool {

namespace {

// Turns a mapped metrics file into a text report. FormatMetricsFile maps the file, checks that it
// holds a segment and walks the histogram records; FormatSnapshot draws one set of counts as a
// table, and BucketLabel names the rows of that table. Text is appended to the caller's string, so
// a caller that wants a single report starts with an empty one.
std::string BucketLabel(const base::HistogramSnapshot::Bucket& bucket, bool sparse) {
  if (sparse) return absl::StrFormat("%d", bucket.min);
  // The max of a bucket is exclusive: 10 to 20 is labelled "10-19", and 3 to 4 just "3". A bucket
  // that reaches the top of the int range is open-ended and shows as "1000+".
  if (bucket.max >= 0x7FFFFFFF) return absl::StrFormat("%d+", bucket.min);
  if (bucket.max == int64_t{bucket.min} + 1) return absl::StrFormat("%d", bucket.min);
  return absl::StrFormat("%d-%d", bucket.min, bucket.max - 1);
}

// Goes over the buckets twice, since the bar scale and the width of the label column depend on all
// of them.
void FormatSnapshot(const base::HistogramSnapshot& s, bool sparse, int bar_width,
                    std::string* out) {
  double mean = s.total_count ? static_cast<double>(s.sum) / s.total_count : 0.0;
  *out += absl::StrFormat("  %d samples, sum %d, mean %.1f\n", s.total_count, s.sum,
                 mean);
  if (s.redundant_count != s.total_count) {
    *out += absl::StrFormat("  (inconsistent: the redundant count says %d)\n", s.redundant_count);
  }
  int64_t largest = 0;
  size_t label_width = 1;
  for (const auto& bucket : s.buckets) {
    largest = std::max(largest, bucket.count);
    label_width = std::max(label_width, BucketLabel(bucket, sparse).size());
  }
  for (const auto& bucket : s.buckets) {
    // Rounds up, so that a bucket with samples gets at least one mark however small its share.
    // With counts 4 and 1 and a width of 10, the second bar is (10 + 3) / 4 = 3 long. The clamps
    // below keep a negative length from turning into a huge string size.
    int length = largest > 0 ? static_cast<int>((bucket.count * bar_width + largest - 1) / largest)
                             : 0;
    std::string label = BucketLabel(bucket, sparse);
    *out += "  ";
    *out += std::string(label_width - label.size(), ' ');
    *out += label;
    *out += "  ";
    *out += std::string(static_cast<size_t>(std::max(0, length)), '#');
    *out += std::string(static_cast<size_t>(std::max(0, bar_width - length)), ' ');
    double pct = s.total_count ? 100.0 * bucket.count / s.total_count : 0.0;
    *out += absl::StrFormat("  %d (%.1f%%)\n", bucket.count, pct);
  }
}

}  // namespace

bool FormatMetricsFile(const std::wstring& path, const FormatOptions& options, std::string* out) {
  auto allocator = base::FileSegmentAllocator::OpenPath(path, 0, 0, "",
                                                        base::SegmentAllocator::kReadOnly);
  if (!allocator) {
    *out += "cannot open " + WideToUTF8(path) + " as a metrics file\n";
    return false;
  }
  const auto* header = static_cast<const base::SegmentHeader*>(allocator->data());
  // A file can map and still hold something else, such as 4096 bytes of text, so the cookie is
  // checked before the other header data is used.
  if (header->cookie != base::SegmentAllocator::kSegmentCookie) {
    *out += WideToUTF8(path) + " holds no metrics segment\n";
    return false;
  }
  *out += absl::StrFormat("Metrics file %s\n", WideToUTF8(path).c_str());
  size_t used = allocator->used();
  *out += absl::StrFormat("Segment \"%s\", id %d, version %u: %d bytes, %d used (%d%%)%s%s\n",
                 allocator->Name().c_str(), allocator->Id(), header->version, allocator->size(),
                 used, allocator->size() ? used * 100 / allocator->size() : 0,
                 allocator->IsFull() ? ", full" : "",
                 allocator->IsCorrupt() ? ", CORRUPT (histograms after the damage are not shown)"
                                        : "");
  // The allocator stays owned by this function and has to outlive the segment and its iterator.
  base::HistogramSegment segment(allocator.get());
  base::HistogramSegment::Iterator it(&segment);
  std::set<uint64_t> seen;
  int shown = 0;
  // Collected apart from *out because the count line, which comes first, is known only after the
  // walk.
  std::string body;
  while (std::unique_ptr<base::HistogramBase> h = it.GetNext()) {
    // Of two records for one name (two writers racing), the first is the one in use.
    if (!seen.insert(h->name_hash()).second) continue;
    if (!options.name_filter.empty() &&
        h->histogram_name().find(options.name_filter) == std::string::npos) {
      continue;
    }
    ++shown;
    const bool sparse = h->GetHistogramType() == base::SPARSE_HISTOGRAM;
    body += absl::StrFormat("\nHistogram: %s  %s  flags 0x%x", h->histogram_name().c_str(),
                   base::HistogramTypeToString(h->GetHistogramType()), h->flags());
    if (!sparse) {
      // The cast relies on every type other than sparse being a base::Histogram, which has the
      // declared range and bucket count.
      auto* bucketed = static_cast<base::Histogram*>(h.get());
      body += absl::StrFormat("  range %d..%d, %u buckets", bucketed->declared_min(),
                     bucketed->declared_max(), bucketed->bucket_count());
    }
    body += "\n";
    FormatSnapshot(h->SnapshotSamples(), sparse, options.bar_width, &body);
    base::HistogramSnapshot logged = h->SnapshotLoggedSamples();
    // This second table is scaled by its own largest count, so its bars cannot be compared with
    // those above it.
    if (logged.total_count != 0) {
      body += "  already reported:\n";
      FormatSnapshot(logged, sparse, options.bar_width, &body);
    }
  }
  *out += absl::StrFormat("%d histograms\n", shown);
  *out += body;
  return true;
}

}  // namespace metrics_tool
