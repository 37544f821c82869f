// The report database's histograms. Each is created on first use (flagged for upload
// to the metrics service) and cached for the life of the process; when the crash
// handler has a metrics file they live in it.
//
//   "Faultbay.CrashReportPending"            linear enumeration of PendingReason,
//                                            boundary 2
//   "Faultbay.CrashReportSize"               exponential, 0 .. 20 MiB, 50 buckets
//   "Faultbay.CrashUpload.AttemptSuccessful" boolean
//   "Faultbay.CrashUpload.Skipped"           linear enumeration of SkipReason,
//                                            boundary 7
//
// Recording cannot fail and may happen on any thread.
#ifndef FAULTBAY_CLIENT_REPORT_METRICS_H_
#define FAULTBAY_CLIENT_REPORT_METRICS_H_

#include <stdint.h>

#include "faultbay/client/crash_report_database.h"

namespace faultbay {

inline constexpr char kCrashReportPendingHistogram[] = "Faultbay.CrashReportPending";
inline constexpr char kCrashReportSizeHistogram[] = "Faultbay.CrashReportSize";
inline constexpr char kCrashUploadAttemptSuccessfulHistogram[] =
    "Faultbay.CrashUpload.AttemptSuccessful";
inline constexpr char kCrashUploadSkippedHistogram[] = "Faultbay.CrashUpload.Skipped";

// Histogram boundaries (the number of values the enumeration may take).
inline constexpr int32_t kPendingReasonBoundary = 2;
inline constexpr int32_t kSkipReasonBoundary = 7;
inline constexpr int32_t kCrashReportSizeMaximum = 20 * 1024 * 1024;
inline constexpr uint32_t kCrashReportSizeBuckets = 50;

void RecordReportPending(PendingReason reason);
// Sizes beyond the histogram's range fall into its overflow bucket.
void RecordReportSize(uint64_t size_bytes);
void RecordUploadAttempt(bool successful);
void RecordUploadSkipped(SkipReason reason);

}  // namespace faultbay

#endif  // FAULTBAY_CLIENT_REPORT_METRICS_H_
