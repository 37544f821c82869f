// DummyHistogram: the placeholder "dummy_histogram" handed out when a histogram is
// asked for with a type or arguments that differ from the registered one. It
// ignores samples, so a caller with wrong arguments cannot corrupt the real one.
#ifndef BASE_METRICS_DUMMY_HISTOGRAM_H_
#define BASE_METRICS_DUMMY_HISTOGRAM_H_

#include "base/metrics/histogram_base.h"

namespace base {

class DummyHistogram : public HistogramBase {
 public:
  // The one process-wide instance (never registered, never freed).
  static DummyHistogram* GetInstance();

  HistogramType GetHistogramType() const override { return DUMMY_HISTOGRAM; }
  bool HasConstructionArguments(Sample, Sample, uint32_t) const override { return true; }
  void AddCount(Sample, int) override {}
  HistogramSnapshot SnapshotSamples() const override { return {}; }
  HistogramSnapshot SnapshotLoggedSamples() const override { return {}; }

 private:
  DummyHistogram();
};

}  // namespace base

#endif  // BASE_METRICS_DUMMY_HISTOGRAM_H_
