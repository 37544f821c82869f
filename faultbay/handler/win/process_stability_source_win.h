// ProcessStabilitySource: the user stream source that adds the process stability
// report (stream 0x4B6B0002) to every crash report: the crashed process's memory use
// and handle count, the size of a failed allocation for out-of-memory crashes, and the
// system's commit and handle figures at the time of the crash.
//
//   UserStreamDataSources sources;
//   sources.push_back(std::make_unique<ProcessStabilitySource>());
//
// The stream is always produced, even when some figures cannot be read (they are then
// absent from the message).
#ifndef FAULTBAY_HANDLER_WIN_PROCESS_STABILITY_SOURCE_WIN_H_
#define FAULTBAY_HANDLER_WIN_PROCESS_STABILITY_SOURCE_WIN_H_

#include <stdint.h>

#include <memory>
#include <string>

#include "faultbay/handler/user_stream_data_source.h"
#include "faultbay/minidump_format/minidump_extensions.h"

namespace stability_report {
class StabilityReport;
}  // namespace stability_report

namespace faultbay {

inline constexpr uint32_t kStabilityReportStreamType = kMinidumpStreamTypeStabilityReport;
// The exception code with which the browser's processes report an allocation that
// failed; its first parameter is the size asked for.
inline constexpr uint32_t kOutOfMemoryExceptionCode = 0xE0000008;

class ProcessStabilitySource final : public UserStreamDataSource {
 public:
  ProcessStabilitySource();
  ~ProcessStabilitySource() override;

  [[nodiscard]] std::unique_ptr<MinidumpUserExtensionStreamDataSource> MakeStreamData(
      const ProcessSnapshot* process_snapshot) override;

  // The report for `process_snapshot`, as MakeStreamData serialises it. Exposed for
  // tests.
  static void FillReport(const ProcessSnapshot* process_snapshot,
                         stability_report::StabilityReport* report);
};

}  // namespace faultbay

#endif  // FAULTBAY_HANDLER_WIN_PROCESS_STABILITY_SOURCE_WIN_H_
