// Test support for the crash handler's tests: running a handler process and seeing
// everything it says.
//
// The handler logs to the system debug log only, and prints its command-line
// messages to standard error. RunCapturingOutput starts a program under this process
// as its debugger, so that every OutputDebugString of the child arrives here as a
// debug event, with its standard output and error going to a file:
//
//   faultbay::test::CapturedRun run = faultbay::test::RunCapturingOutput(
//       faultbay::test::HandlerCommandLine({L"--help"}), 20000);
//   EXPECT_EQ(run.exit_code, 0u);
//   EXPECT_NE(run.standard_error.find("Usage:"), std::string::npos);
//
// The same works on Windows: a debugger receives OUTPUT_DEBUG_STRING_EVENT for every
// OutputDebugString call of its debuggee.
#ifndef FAULTBAY_HANDLER_TEST_HANDLER_TEST_UTIL_WIN_H_
#define FAULTBAY_HANDLER_TEST_HANDLER_TEST_UTIL_WIN_H_

#include <stdint.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/win/windows_include.h"

namespace faultbay::test {

// The path of kestrel.exe in the build tree.
std::wstring KestrelExePath();
// The program that HandlerCommandLine starts.
std::wstring HandlerProgramPath();

// "kestrel.exe --type=faultbay-handler" followed by `args`, each quoted for the
// command line.
std::wstring HandlerCommandLine(const std::vector<std::wstring>& args);

// `program` (quoted) followed by `args`, each quoted.
std::wstring BuildCommandLine(const std::wstring& program, const std::vector<std::wstring>& args);

struct CapturedRun {
  bool started = false;
  // Why it did not start: the failed step and its error code.
  std::string start_error;
  // nullopt when the process did not end in time (it is killed then).
  std::optional<uint32_t> exit_code;
  std::string standard_error;   // standard output and error, as written, without
                                // the log records of the executable's start-up
  std::string raw_standard_error;  // everything, log records included
  std::vector<std::string> debug_output;  // one entry per OutputDebugString call
  // The log line (without its "[...] " prefix) that contains `text`, or "".
  std::string FindLog(const std::string& text) const;
  // Every debug record joined, for failure messages.
  std::string AllDebugOutput() const;
};

// Runs `command_line` with standard output and error redirected, and waits up to
// `timeout_ms` for it to end. Handles in `inherit` are inherited too. With
// `capture_debug_output` the process runs as this process's debuggee, so that its
// debug log arrives in `debug_output`; without, it runs on its own (faster, and its
// unhandled-exception filter runs as without a debugger).
[[nodiscard]] CapturedRun RunCapturingOutput(const std::wstring& command_line, uint32_t timeout_ms,
                                             const std::vector<HANDLE>& inherit = {},
                                             bool capture_debug_output = true);

// A fresh handler database directory path inside `dir` (not created).
std::wstring JoinPath(const std::wstring& dir, const std::wstring& name);

// The samples of histogram `name` in the metrics file at `path` (read-only, so the
// file may be in use): bucket minimum (the value itself for sparse and enumerated
// histograms) -> count. nullopt when the file or the histogram is not there.
[[nodiscard]] std::optional<std::map<int64_t, int64_t>> ReadHistogramSamples(
    const std::wstring& path, const std::string& name);

// The key/value pairs of the annotation table that the main executable of the live
// process `process` publishes through its "FBAYinfo" record, read from outside.
// nullopt when the record or its table cannot be read.
[[nodiscard]] std::optional<std::map<std::string, std::string>> ReadExecutableAnnotations(
    HANDLE process);

}  // namespace faultbay::test

#endif  // FAULTBAY_HANDLER_TEST_HANDLER_TEST_UTIL_WIN_H_
