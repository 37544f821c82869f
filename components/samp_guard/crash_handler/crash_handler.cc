// The guard-page allocator's stream source: analysis, log lines and the stream.
#include "components/samp_guard/crash_handler/crash_handler.h"

#include <string>
#include <utility>

#include "absl/strings/str_format.h"
#include "base/logging.h"
#include "components/samp_guard/common/allocator_state.h"
#include "components/samp_guard/crash_handler/crash.pb.h"
#include "components/samp_guard/crash_handler/crash_analyzer.h"
#include "faultbay/handler/buffer_extension_stream_data_source.h"

namespace samp_guard {

namespace {

// Turns a claimed crash into log lines and a minidump stream. MakeStreamData hands an empty
// message to Analyze, which tries the three analyses in turn, and then uses the presence of
// metadata_absent to tell whether one of them claimed the crash. If so, the message is logged and
// serialised into the stream's body. The message and the body are locals of the call, so
// concurrent captures do not share them.
const char* AllocatorName(Crash::Allocator allocator) {
  switch (allocator) {
    case Crash::MALLOC:
      return "malloc";
    case Crash::HEAPSTONE:
      return "heapstone";
  }
  return "unexpected allocator type";
}

void LogCrash(const Crash& crash) {
  // Address, allocator and kind are read only in the other branch, because they may be unset when
  // metadata is absent.
  if (crash.metadata_absent()) {
    LOG(ERROR) << "Detected SAMPGUARD crash with missing metadata.";
  } else {
    LOG(ERROR) << absl::StrFormat("Detected SAMPGUARD crash for allocation at 0x%x (%s) of type %s",
                                  crash.alloc_address(), AllocatorName(crash.allocator()),
                                  ErrorTypeName(static_cast<uint32_t>(crash.fault_kind())));
  }
  // Independent of the branch above: a bad free can be reported with or without metadata.
  if (crash.has_bad_free_address()) {
    LOG(ERROR) << absl::StrFormat("Invalid address passed to free() is %x",
                                  crash.bad_free_address());
  }
  if (crash.has_analysis_error()) {
    LOG(ERROR) << "Experienced internal error: " << crash.analysis_error();
  }
}

}  // namespace

// static
bool CrashHandler::Analyze(const faultbay::ProcessSnapshot& process_snapshot, Crash* crash) {
  // The || stops at the first analysis that claims the crash. One that returns false has not
  // written to `crash`, so the next starts from an empty message.
  return AnalyzeGuardPage(process_snapshot, kMallocAnnotation, Allocator::kMalloc, crash) ||
         AnalyzeGuardPage(process_snapshot, kHeapstoneAnnotation, Allocator::kHeapstone,
                          crash) ||
         AnalyzeDetector(process_snapshot, crash);
}

std::unique_ptr<faultbay::MinidumpUserExtensionStreamDataSource> CrashHandler::MakeStreamData(
    const faultbay::ProcessSnapshot* process_snapshot) {
  if (!process_snapshot) return nullptr;
  Crash crash;
  (void)Analyze(*process_snapshot, &crash);
  // Every analysis that reports a crash sets metadata_absent; nothing else does.
  if (!crash.has_metadata_absent()) return nullptr;
  // Logged before serialising, so the findings reach the log even if no stream can be made.
  LogCrash(crash);
  std::string body;
  if (!crash.SerializeToString(&body)) {
    LOG(ERROR) << "SerializeToString";
    return nullptr;
  }
  return std::make_unique<faultbay::BufferExtensionStreamDataSource>(kCrashStreamType,
                                                                     std::move(body));
}

}  // namespace samp_guard
