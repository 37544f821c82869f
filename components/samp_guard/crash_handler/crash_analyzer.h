// The analysis of one crashed process for the guard-page allocators and the
// lightweight use-after-free detector: finds the state through its annotation, reads
// it from the process, decides whether the crash is the allocator's, and fills the
// result message. Each analysis records its outcome in the allocator's histogram
// (crash_analysis_metrics.h).
//
//   Crash crash;
//   if (!AnalyzeGuardPage(snapshot, kMallocAnnotation, Allocator::kMalloc, &crash) &&
//       !AnalyzeGuardPage(snapshot, kHeapstoneAnnotation, Allocator::kHeapstone, &crash))
//     AnalyzeDetector(snapshot, &crash);
//
// The crashed process's memory is hostile: every read is checked, and every count is
// bounded by the state's validity rules before anything is allocated for it. No
// Windows dependency; the memory is read through the snapshot.
#ifndef COMPONENTS_SAMP_GUARD_CRASH_HANDLER_CRASH_ANALYZER_H_
#define COMPONENTS_SAMP_GUARD_CRASH_HANDLER_CRASH_ANALYZER_H_

#include <string_view>

#include "components/samp_guard/crash_handler/crash_analysis_metrics.h"

namespace faultbay {
class ProcessSnapshot;
}  // namespace faultbay

namespace samp_guard {

class Crash;

inline constexpr char kMallocAnnotation[] = "sampguard-malloc";
inline constexpr char kHeapstoneAnnotation[] = "sampguard-heapstone";
inline constexpr char kDetectorAnnotation[] = "lightweight-uaf-detector";

// Whether the crash was caught by the guard-page allocator whose state the annotation
// `annotation` names; if so, `crash` holds the analysis (metadata_absent is set).
[[nodiscard]] bool AnalyzeGuardPage(const faultbay::ProcessSnapshot& snapshot,
                                    std::string_view annotation, Allocator allocator,
                                    Crash* crash);

// Whether the crash was caught by the lightweight detector (a use of a poisoned
// pointer on x86-64); if so, `crash` holds the analysis (metadata_absent is set).
[[nodiscard]] bool AnalyzeDetector(const faultbay::ProcessSnapshot& snapshot, Crash* crash);

}  // namespace samp_guard

#endif  // COMPONENTS_SAMP_GUARD_CRASH_HANDLER_CRASH_ANALYZER_H_
