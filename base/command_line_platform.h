// What CommandLine's portable part (base/command_line.cc) needs from the platform:
// the system's splitting of a command line into elements, and the process's own
// command line text. base/command_line_win.cc in the program; the host build's
// base/command_line_posix.cc splits by the same rules.
#ifndef BASE_COMMAND_LINE_PLATFORM_H_
#define BASE_COMMAND_LINE_PLATFORM_H_

#include <string>
#include <vector>

namespace command_line_internal {

// The elements of `text` as CommandLineToArgvW splits it.
std::vector<std::wstring> SplitCommandLineText(const std::wstring& text);
std::wstring ProcessCommandLineText();

}  // namespace command_line_internal

#endif  // BASE_COMMAND_LINE_PLATFORM_H_
