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
//
// The operations run in table order, each line appended to the file as soon as it is
// known (so a renderer that dies later still leaves the earlier lines):
//
//   started sandboxed=<0|1>        always; what kestrel.exe's IsSandboxedProcess says
//   environment <names>            always; the names of the environment's variables, in
//                                  block order, separated by single spaces
//   stayed-alive <ms>              with a stay-alive request, once that time has passed
//
// An operation is one row of kRendererOperations (renderer_operations_win.cc): its
// outcome's name, the switch and variable that ask for it (none: always run) and the
// function that performs it.
#ifndef STANDINS_RENDERER_OPERATIONS_WIN_H_
#define STANDINS_RENDERER_OPERATIONS_WIN_H_

#include <string>

#include "base/command_line.h"

namespace standins {

// The value of a request: the switch `switch_name` of `command_line` if present,
// else the environment variable `variable`, else empty.
std::wstring RendererRequest(const CommandLine& command_line, const char* switch_name,
                             const wchar_t* variable);

// The outcomes file that `command_line` or the environment names; empty when none
// (the renderer was asked to do nothing).
std::wstring RendererOutcomesPath(const CommandLine& command_line);

// Runs every operation asked for and appends its line to `outcomes_path`. False (with
// a log line) when a line could not be written; the remaining operations still run.
[[nodiscard]] bool RunRendererOperations(const CommandLine& command_line,
                                         const std::wstring& outcomes_path);

// The names of the variables of an environment block ("NAME=value\0...\0\0"), in
// order. Entries that start with "=" (the per-drive current directories) are not
// variables and are left out; so is an entry without a name.
std::wstring EnvironmentNames(const wchar_t* block);

}  // namespace standins

#endif  // STANDINS_RENDERER_OPERATIONS_WIN_H_
