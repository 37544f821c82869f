// The placeholder histogram.
#include "base/metrics/dummy_histogram.h"

#include "base/metrics/metrics_hashes.h"

namespace base {

// Creates the shared placeholder on the first call, thread-safely, and never deletes it, so
// pointers handed out stay valid through exit.
DummyHistogram* DummyHistogram::GetInstance() {
  static DummyHistogram* instance = new DummyHistogram();
  return instance;
}

DummyHistogram::DummyHistogram()
    : HistogramBase("dummy_histogram", HashMetricName("dummy_histogram"), 0) {}

}  // namespace base
