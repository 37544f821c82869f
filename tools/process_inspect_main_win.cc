// process_inspect: prints what another process runs with, read from outside (its
// token's user, groups, privileges and integrity label, and whether it is in a job).
//
//   process_inspect.exe PID
//
// Exit codes: 0 printed, 1 the process could not be read (the reason on standard
// error), 2 bad usage.
#include <stdio.h>

#include <string>
#include <vector>

#include "base/command_line.h"
#include "tools/process_inspect_win.h"

int main() {
  if (!CommandLine::InitFromProcess()) return 2;
  const std::vector<std::wstring> args = CommandLine::ForCurrentProcess()->GetArgs();
  std::optional<uint32_t> pid =
      args.size() == 1 ? CommandLine::ParseUnsignedDecimal(args[0]) : std::nullopt;
  if (!pid || *pid == 0) {
    fprintf(stderr, "usage: process_inspect PID\n");
    return 2;
  }
  std::string error;
  std::optional<process_inspect::ProcessAccount> account =
      process_inspect::InspectProcess(*pid, &error);
  if (!account) {
    fprintf(stderr, "process %u: %s\n", *pid, error.c_str());
    return 1;
  }
  fputs(process_inspect::FormatProcessAccount(*account).c_str(), stdout);
  return 0;
}
