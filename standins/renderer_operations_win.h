// What the stand-in renderer does when a caller asks it to do something, and the one
// outcome line it writes for each operation (UTF-8, "<outcome> <detail>").
//
// A sandboxed renderer's environment is filtered by its broker, so every request can
// come from a switch of the renderer's command line as well as from the environment
// variable of the same family (the switch wins):
//
//   --standin-outcomes=PATH        KESTREL_STANDIN_OUTCOMES       the file the lines go to
//   --standin-stay-alive-ms=N      KESTREL_STANDIN_STAY_ALIVE_MS  stay alive N ms (at most
//                                                                 600000)
//   --standin-open-files=P1|P2...  KESTREL_STANDIN_OPEN_FILES     open each file for reading
//   --standin-open-event=NAME      KESTREL_STANDIN_OPEN_EVENT     open the named event
//   --standin-request-dump=1       KESTREL_STANDIN_REQUEST_DUMP   ask the crash handler for
//                                                                 a dump without a crash
//   --standin-crash=1              KESTREL_STANDIN_CRASH          crash at the end
//
// The operations run in table order, each line appended to the file as soon as it is
// known (so a renderer that dies later still leaves the earlier lines):
//
//   started sandboxed=<0|1>        always; what kestrel.exe's IsSandboxedProcess says
//   environment <names>            always; the names of the environment's variables, in
//                                  block order, separated by single spaces
//   lowered-rights initialize=<rc> in a target only: Initialize's result (called at the
//                                  module's entry), written once LowerRights has returned
//                                  (it ends the process when a step fails)
//   open-file <path> opened=<0|1> error=<n> bytes=<n> text=<bytes read>
//                                  one line per path: whether CreateFileW opened it for
//                                  reading, its error, and up to 64 bytes read from it
//                                  (anything outside printable ASCII as '?')
//   open-event <name> opened=<0|1> error=<n>
//                                  OpenEventW with SYNCHRONIZE
//   requested-dump result=<r> thread=<tid>
//                                  with a dump request: the crash handler this process
//                                  registered with (renderer_crash_client_win.h) wrote a
//                                  report of it as seen from thread <tid>, exception code
//                                  kRequestedDumpExceptionCode, and let it go on
//                                  (<r> "done"), or why not ("timed-out" after 60 s,
//                                  "signal-failed", "wait-failed");
//                                  "requested-dump error: no crash handler (...)" when
//                                  the process has no registered crash client
//   stayed-alive <ms>              with a stay-alive request, once that time has passed
//   crashing                       with a crash request: written, then a write through a
//                                  null pointer (exit code 0xC0000005)
//
// In a target the operations after "lowered-rights" run with the lowered rights, so a
// file the token may not open reaches the broker through the file interceptors, which
// opens it when the policy's rules allow it; the renderer sees only the outcome.
//
// An operation is one row of kRendererOperations (renderer_operations_win.cc): its
// outcome's name, the switch and variable that ask for it (none: always run) and the
// function that performs it.
#ifndef STANDINS_RENDERER_OPERATIONS_WIN_H_
#define STANDINS_RENDERER_OPERATIONS_WIN_H_

#include <stdint.h>

#include <string>

#include "base/command_line.h"
#include "sandbox/win/src/sandbox_api.h"

namespace standins {

// The exception code of the record a requested dump carries: informational severity,
// so no tool takes the report for a crash of its own kind.
inline constexpr uint32_t kRequestedDumpExceptionCode = 0x4B530001;

// The value of a request: the switch `switch_name` of `command_line` if present,
// else the environment variable `variable`, else empty.
std::wstring RendererRequest(const CommandLine& command_line, const char* switch_name,
                             const wchar_t* variable);

// The outcomes file that `command_line` or the environment names; empty when none
// (the renderer was asked to do nothing).
std::wstring RendererOutcomesPath(const CommandLine& command_line);

// Runs every operation asked for and appends its line to `outcomes_path`. False (with
// a log line) when a line could not be written; the remaining operations still run.
// `target` is the renderer's SandboxTarget (null when it is none) and
// `initialize_result` what its Initialize returned.
[[nodiscard]] bool RunRendererOperations(const CommandLine& command_line,
                                         const std::wstring& outcomes_path,
                                         sandbox::SandboxTarget* target = nullptr,
                                         int initialize_result = 0);

// The names of the variables of an environment block ("NAME=value\0...\0\0"), in
// order. Entries that start with "=" (the per-drive current directories) are not
// variables and are left out; so is an entry without a name.
std::wstring EnvironmentNames(const wchar_t* block);

}  // namespace standins

#endif  // STANDINS_RENDERER_OPERATIONS_WIN_H_
