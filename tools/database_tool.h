// faultbay_database_tool: inspects and manages a crash report database from the
// command line, through the same database code the crash handler uses.
//
//   faultbay_database_tool --database=DIR list
//   faultbay_database_tool --database=DIR show [--all-threads] UUID
//   faultbay_database_tool --database=DIR signatures
//   faultbay_database_tool --database=DIR [--create] consent [on|off]
//   faultbay_database_tool --database=DIR request-upload UUID
//   faultbay_database_tool --database=DIR remove UUID
//
// Exit codes: 0 success, 1 the operation failed, 2 bad usage, 3 the path is not a
// report database, 4 a malformed UUID, 5 the database is busy: another process held
// its metadata file for more than 3 s (the handler holds it only for one operation
// at a time, so a longer hold is a stuck or paused process).
#ifndef TOOLS_DATABASE_TOOL_H_
#define TOOLS_DATABASE_TOOL_H_

#include <ostream>
#include <string>
#include <vector>

namespace faultbay::tools {

enum DatabaseToolExit : int {
  kToolOk = 0,
  kToolOperationFailed = 1,
  kToolUsage = 2,
  kToolBadDatabase = 3,
  kToolBadUUID = 4,
  kToolBusy = 5,
};

// Runs the tool on `argv` (element 0 the program). Tables and messages go to `out`,
// errors to `err`, both UTF-8.
[[nodiscard]] int RunDatabaseTool(const std::vector<std::wstring>& argv, std::ostream& out,
                                  std::ostream& err);

// "YYYY-MM-DD HH:MM:SS" in UTC, or "-" for 0.
std::string FormatTime(int64_t seconds);

}  // namespace faultbay::tools

#endif  // TOOLS_DATABASE_TOOL_H_
