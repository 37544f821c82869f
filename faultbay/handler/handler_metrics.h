// The crash handler's own histograms: how captures went, which exception codes were
// seen, and how the handler process ended.
//
//   "Faultbay.ExceptionEncountered"           linear enumeration of ExceptionPhase,
//                                             boundary 2
//   "Faultbay.ExceptionCaptureResult"         linear enumeration of CaptureResult,
//                                             boundary 13
//   "Faultbay.ExceptionCode.Win"              sparse, a captured client's exception code
//   "Faultbay.HandlerLifetimeMilestone"       linear enumeration of LifetimeMilestone,
//                                             boundary 6
//   "Faultbay.HandlerCrash.ExceptionCode.Win" sparse, the handler's own crash code
//
// Every histogram but the handler's own crash code is created on first use, flagged
// for upload, and cached for the life of the process (that one is created at start-up,
// see PrepareHandlerCrashExceptionCode); when the handler has a metrics directory they live in its
// metrics file. The report database records its own four (faultbay/client/
// report_metrics.h). Recording cannot fail and may happen on any thread, the crash
// filter included.
//
//   RecordExceptionStarted();
//   ...
//   RecordCaptureResult(CaptureResult::kDumpWriteFailed);
#ifndef FAULTBAY_HANDLER_HANDLER_METRICS_H_
#define FAULTBAY_HANDLER_HANDLER_METRICS_H_

#include <stdint.h>

namespace faultbay {

inline constexpr char kExceptionEncounteredHistogram[] = "Faultbay.ExceptionEncountered";
inline constexpr char kExceptionCaptureResultHistogram[] = "Faultbay.ExceptionCaptureResult";
inline constexpr char kExceptionCodeHistogram[] = "Faultbay.ExceptionCode.Win";
inline constexpr char kHandlerLifetimeMilestoneHistogram[] =
    "Faultbay.HandlerLifetimeMilestone";
inline constexpr char kHandlerCrashExceptionCodeHistogram[] =
    "Faultbay.HandlerCrash.ExceptionCode.Win";

// Persisted values: never renumber.
enum class ExceptionPhase : int32_t {
  kStarted = 0,
  kFinished = 1,
};
inline constexpr int32_t kExceptionPhaseBoundary = 2;

// Persisted values: never renumber. 1, 2, 4 and 8 to 12 lie inside the histogram's
// range and are never recorded by this program.
enum class CaptureResult : int32_t {
  // The report was committed, or the client's info record disabled capture.
  kCaptured = 0,
  kSnapshotFailed = 3,
  // PrepareNewCrashReport failed.
  kPrepareReportFailed = 5,
  kDumpWriteFailed = 6,
  // FinishedWritingCrashReport failed.
  kCommitReportFailed = 7,
};
inline constexpr int32_t kCaptureResultBoundary = 13;

// Persisted values: never renumber.
enum class LifetimeMilestone : int32_t {
  kStarted = 0,
  kExitedNormally = 1,
  kExitedEarly = 2,
  kFailed = 3,
  kTerminated = 4,
  kCrashed = 5,
};
inline constexpr int32_t kLifetimeMilestoneBoundary = 6;

// ExceptionPhase::kStarted, at the start of every capture.
void RecordExceptionStarted();
// ExceptionPhase::kFinished, then `result`.
void RecordCaptureResult(CaptureResult result);
// The exception code of a captured client, after its snapshot succeeded.
void RecordExceptionCode(uint32_t code);
// Creates "Faultbay.HandlerCrash.ExceptionCode.Win" and makes room in it for the one
// sample the handler's crash filter records, so that RecordHandlerCrashExceptionCode
// runs without allocating and without a lock: in a crashing process the heap may be
// what is broken, and a lock may be held by the thread that crashed. Called at
// start-up, once the metrics file (if any) is set up; false (logged) when the room
// cannot be had (a full metrics file).
[[nodiscard]] bool PrepareHandlerCrashExceptionCode();
// The exception code of a crash of the handler itself (from its crash filter), into
// the room PrepareHandlerCrashExceptionCode made: no heap allocation, no lock. Only
// the first crash is recorded (only the first is counted as Crashed, too); without
// the preparation nothing is recorded.
void RecordHandlerCrashExceptionCode(uint32_t code);

// Creates "Faultbay.HandlerLifetimeMilestone" and attaches its counts, so that
// RecordHandlerCrashMilestone needs no heap and no lock. Called at start-up beside
// PrepareHandlerCrashExceptionCode; false (logged) when the counts cannot be had.
[[nodiscard]] bool PrepareHandlerCrashMilestone();
// The Crashed milestone, from the crash filter: the same once-per-process rule as
// RecordLifetimeMilestone, recorded only into the histogram that
// PrepareHandlerCrashMilestone made ready (nothing is recorded before it ran, and
// nothing that would allocate or lock). Returns whether it was recorded.
bool RecordHandlerCrashMilestone();

// Records `milestone`. kStarted is recorded every time it is asked for. Of the exit
// milestones (every other value) only the first one of the process is recorded: an
// atomic exchange on one process-wide flag picks it, because the main thread, the
// console-control thread, the session-end watcher and the crash filter can race.
// Returns whether the milestone was recorded.
[[nodiscard]] bool RecordLifetimeMilestone(LifetimeMilestone milestone);

// Whether an exit milestone has been recorded in this process.
bool ExitMilestoneRecorded();
// Tests only: lets the next exit milestone be recorded again.
void ResetExitMilestoneForTesting();

}  // namespace faultbay

#endif  // FAULTBAY_HANDLER_HANDLER_METRICS_H_
