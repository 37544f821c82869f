// The dump of a crashed crash handler, written by the fallback process with the
// system's dump writer (dbghelp's MiniDumpWriteDump) and stored as a new report of the
// handler's database.
//
//   if (!WriteFallbackDump(request, product, version, channel, "faultbay-handler"))
//     return 2;
//
// The system writer's file is written into a temporary file first, then tidied and
// given the annotation dictionary (fallback_dump_format.h), and copied into the report.
// The dump carries the program's FaultbayInfo stream (report id, the database's client
// id, the annotations), so that the upload side reads it like any other report.
#ifndef QUASAR_APP_FALLBACK_DUMP_WRITER_WIN_H_
#define QUASAR_APP_FALLBACK_DUMP_WRITER_WIN_H_

#include <stdint.h>

#include <string>

#include "base/win/windows_include.h"
#include "quasar/app/fallback_dump_format.h"

#include <dbghelp.h>

namespace quasar {

struct FallbackRequest;

// The annotations of a fallback dump of `process`: "prod", "ver", "channel", "plat"
// ("Win64") and "ptype", then the three process memory figures in pages when
// K32GetProcessMemoryInfo answers, and the system commit figures when
// K32GetPerformanceInfo answers.
[[nodiscard]] FallbackAnnotations FallbackDumpAnnotations(HANDLE process,
                                                          const std::string& product,
                                                          const std::string& version,
                                                          const std::string& channel,
                                                          const std::string& process_type);

// Dumps the crashed process of `request` at its crashing thread and exception, with
// the annotations above and the dump type for `channel` (FallbackDumpType), into a new
// report of `request.database`. True exactly when the report is committed.
[[nodiscard]] bool WriteFallbackDump(const FallbackRequest& request, const std::string& product,
                                     const std::string& version, const std::string& channel,
                                     const std::string& process_type);

// Dumps `process` with MiniDumpWriteDump(`dump_type`, `exception`) into a new report of
// the existing database at `database_path`. True exactly when the report is committed;
// otherwise nothing is left in the database. Nothing is logged here (the database and
// file layers log their own failures).
[[nodiscard]] bool WriteDumpIntoReport(HANDLE process, uint32_t dump_type,
                                       const MINIDUMP_EXCEPTION_INFORMATION& exception,
                                       const FallbackAnnotations& annotations,
                                       const std::wstring& database_path);

}  // namespace quasar

#endif  // QUASAR_APP_FALLBACK_DUMP_WRITER_WIN_H_
