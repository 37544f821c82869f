// The histograms of the guard-page allocator's crash analysis: one linear enumeration
// per allocator, "Security.Sampguard.CrashAnalysisResult.Malloc" and
// "Security.Sampguard.CrashAnalysisResult.Heapstone", created on first use and cached
// process-wide.
//
//   RecordCrashAnalysisResult(Allocator::kMalloc, AnalysisResult::kGuardPageCrash);
//
// Thread-safe: recorded from concurrent capture threads.
#ifndef COMPONENTS_SAMP_GUARD_CRASH_HANDLER_CRASH_ANALYSIS_METRICS_H_
#define COMPONENTS_SAMP_GUARD_CRASH_HANDLER_CRASH_ANALYSIS_METRICS_H_

#include <stdint.h>

namespace samp_guard {

inline constexpr char kMallocAnalysisHistogram[] =
    "Security.Sampguard.CrashAnalysisResult.Malloc";
inline constexpr char kHeapstoneAnalysisHistogram[] =
    "Security.Sampguard.CrashAnalysisResult.Heapstone";
inline constexpr int32_t kAnalysisResultBoundary = 18;

// Which allocator a crash belongs to, in the numbering of the result message.
enum class Allocator : uint8_t {
  kMalloc = 0,
  kHeapstone = 1,
};

// The recorded values; 0 and 5 are not used.
enum class AnalysisResult : int32_t {
  kGuardPageCrash = 1,
  kNoMemoryReader = 2,
  kStateReadFailed = 3,
  kStateInvalid = 4,
  kNoContext = 6,
  kProcess32Bit = 7,
  kBadSlot = 8,
  kMetadataReadFailed = 9,
  kBadMetadataIndex = 10,
  kOutdatedMetadataIndex = 11,
  kSlotMapReadFailed = 12,
  kDetectorCrash = 13,
  kDetectorEntriesReadFailed = 14,
  kDetectorNoMatch = 15,
  kDetectorArchitectureUnsupported = 16,
  kDetectorConflictingIds = 17,
};

void RecordCrashAnalysisResult(Allocator allocator, AnalysisResult result);

}  // namespace samp_guard

#endif  // COMPONENTS_SAMP_GUARD_CRASH_HANDLER_CRASH_ANALYSIS_METRICS_H_
