// CrashHandler: the crash handler's user stream source for the sampling guard-page
// allocators. For a crash that one of them (or the lightweight use-after-free
// detector) caught, it adds stream 0x4B6B0004 holding the serialised samp_guard.Crash
// analysis and logs what was found; for any other crash it adds nothing.
//
//   faultbay::UserStreamDataSources sources;
//   sources.push_back(std::make_unique<faultbay::ProcessStabilitySource>());
//   sources.push_back(std::make_unique<samp_guard::CrashHandler>());
//
// Keeps no state: the capture pipeline calls it from concurrent capture threads.
#ifndef COMPONENTS_SAMP_GUARD_CRASH_HANDLER_CRASH_HANDLER_H_
#define COMPONENTS_SAMP_GUARD_CRASH_HANDLER_CRASH_HANDLER_H_

#include <stdint.h>

#include <memory>

#include "faultbay/handler/user_stream_data_source.h"

namespace samp_guard {

class Crash;

inline constexpr uint32_t kCrashStreamType = 0x4B6B0004;

class CrashHandler final : public faultbay::UserStreamDataSource {
 public:
  CrashHandler() = default;
  ~CrashHandler() override = default;

  // The stream for `process_snapshot`, or null when the crash is not the allocators'
  // (or there is no snapshot).
  std::unique_ptr<faultbay::MinidumpUserExtensionStreamDataSource> MakeStreamData(
      const faultbay::ProcessSnapshot* process_snapshot) override;

  // Runs the analyses in order (the system heap's allocator, the partitioned
  // allocator's, the detector) until one reports the crash; true when one did.
  [[nodiscard]] static bool Analyze(const faultbay::ProcessSnapshot& process_snapshot,
                                    Crash* crash);
};

}  // namespace samp_guard

#endif  // COMPONENTS_SAMP_GUARD_CRASH_HANDLER_CRASH_HANDLER_H_
