// The database tool's triage commands: each report's crash signature, the crashing
// thread's stack, and the reports grouped by signature (faultbay/triage/).
#ifndef TOOLS_DATABASE_TOOL_TRIAGE_WIN_H_
#define TOOLS_DATABASE_TOOL_TRIAGE_WIN_H_

#include <ostream>
#include <string>

#include "faultbay/client/crash_report_database.h"

namespace faultbay::tools {

// The signature of the dump at `dump_path`, or "(" the reason ")" when it has none.
std::string ReportSignatureText(const std::wstring& dump_path);

// The report's signature and its crashing thread's stack (every thread's with
// `all_threads`), as `show` prints them after the report's fields.
void PrintReportTriage(const ReportRecord& record, bool all_threads, std::ostream& out);

// `signatures`: every report grouped by signature, most frequent first.
[[nodiscard]] int ListSignatures(CrashReportDatabase* db, std::ostream& out, std::ostream& err);

}  // namespace faultbay::tools

#endif  // TOOLS_DATABASE_TOOL_TRIAGE_WIN_H_
