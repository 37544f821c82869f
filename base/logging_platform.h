// What the portable half of logging (base/logging.cc: prefixes, verbosity, records,
// checks) needs from the platform half (base/logging_win.cc in the program,
// base/logging_posix.cc in the host build that runs the portable code under the
// sanitizers): the local time of a record, the thread's error state, the sink that
// writes a finished record, and the destinations being configured.
#ifndef BASE_LOGGING_PLATFORM_H_
#define BASE_LOGGING_PLATFORM_H_

#include <stdint.h>

#include <string>

#include "base/logging.h"

namespace logging::internal {

struct LocalTime {
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};
LocalTime CurrentLocalTime();

// Saves errno and the platform's last-error value; restores both when destroyed.
class ErrorStateKeeper {
 public:
  ErrorStateKeeper();
  ErrorStateKeeper(const ErrorStateKeeper&) = delete;
  ErrorStateKeeper& operator=(const ErrorStateKeeper&) = delete;
  ~ErrorStateKeeper();

 private:
  int errno_;
  uint32_t last_error_;
};

// Writes `line` (a whole record ending in "\n") to the destinations set in
// `destinations`; errors of severity ERROR and above also go to standard error when
// only the file (or nothing) is chosen.
void WriteRecord(const std::string& line, uint32_t destinations, LogSeverity severity);

// Called by the platform's ConfigureLogging.
void StoreDestinations(uint32_t destinations);
void DropFileDestination();
// Builds the verbosity table from --vmodule and --v and installs it when none is yet
// (true then). Entries without "=" or without a level, and a --v that is not a decimal
// integer, are left out: `bad_vmodule` gets the left-out entries (joined by ",") and
// `bad_v` is set for such a --v.
bool InstallVerbosityTable(const std::string& vmodule, const std::string& v,
                           std::string* bad_vmodule, bool* bad_v);

}  // namespace logging::internal

#endif  // BASE_LOGGING_PLATFORM_H_
