// The find-or-create path shared by all histogram factories (histogram layer only).
#ifndef BASE_METRICS_HISTOGRAM_FACTORY_H_
#define BASE_METRICS_HISTOGRAM_FACTORY_H_

#include <stdint.h>

#include <string_view>
#include <vector>

#include "base/metrics/histogram_base.h"

namespace base::metrics_internal {

struct HistogramRequest {
  HistogramType type = HISTOGRAM;
  std::string_view name;
  // Normalised arguments; all 0 for sparse histograms.
  int32_t minimum = 0;
  int32_t maximum = 0;
  uint32_t bucket_count = 0;
  int32_t flags = 0;
  // The boundaries of a custom histogram (entries 0 and bucket count included).
  std::vector<int32_t> custom_ranges;
};

// Finds the histogram registered for the request's name or creates it; returns the
// placeholder after a mismatch. Never null.
HistogramBase* FactoryGet(const HistogramRequest& request);

// Installs the recorder of "Stability.DumpWithoutCrashingStatus" with the logging
// layer (done at start-up; calling it again is harmless).
void InstallDiagnosticDumpRecorder();

}  // namespace base::metrics_internal

#endif  // BASE_METRICS_HISTOGRAM_FACTORY_H_
