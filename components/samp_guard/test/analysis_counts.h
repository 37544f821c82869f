// AnalysisCounts: the samples of both crash analysis histograms, read before and after
// a test step so that the test checks what the step added (never absolute counts: the
// histograms live as long as the test process).
//
//   AnalysisCounts before = AnalysisCounts::Read();
//   ... one capture ...
//   EXPECT_EQ(AnalysisCounts::Read() - before, (AnalysisCounts::Deltas{{kMalloc, 1}}));
#ifndef COMPONENTS_SAMP_GUARD_TEST_ANALYSIS_COUNTS_H_
#define COMPONENTS_SAMP_GUARD_TEST_ANALYSIS_COUNTS_H_

#include <stdint.h>

#include <array>
#include <utility>
#include <vector>

#include "base/metrics/histogram_base.h"
#include "base/metrics/statistics_recorder.h"
#include "components/samp_guard/crash_handler/crash_analysis_metrics.h"

namespace samp_guard::test {

struct AnalysisCounts {
  // (allocator, recorded value) once per sample added, in allocator then value order.
  using Deltas = std::vector<std::pair<Allocator, int32_t>>;

  static AnalysisCounts Read() {
    AnalysisCounts counts;
    const char* const names[] = {kMallocAnalysisHistogram, kHeapstoneAnalysisHistogram};
    for (int h = 0; h < 2; ++h) {
      base::HistogramBase* histogram = base::HistogramRegistry::FindHistogram(names[h]);
      if (!histogram) continue;
      const auto samples = histogram->SnapshotSamples();
      for (int32_t value = 0; value <= kAnalysisResultBoundary; ++value) {
        counts.counts[h][value] = samples.GetCount(value);
      }
    }
    return counts;
  }

  Deltas operator-(const AnalysisCounts& before) const {
    Deltas deltas;
    for (int h = 0; h < 2; ++h) {
      for (int32_t value = 0; value <= kAnalysisResultBoundary; ++value) {
        for (int64_t n = before.counts[h][value]; n < counts[h][value]; ++n) {
          deltas.emplace_back(static_cast<Allocator>(h), value);
        }
      }
    }
    return deltas;
  }

  std::array<std::array<int64_t, kAnalysisResultBoundary + 1>, 2> counts = {};
};

}  // namespace samp_guard::test

#endif  // COMPONENTS_SAMP_GUARD_TEST_ANALYSIS_COUNTS_H_
