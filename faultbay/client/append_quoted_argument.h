// AppendQuotedArgument: appends one argument to a Windows command line so that
// CommandLineToArgvW (and the C runtime) split it back out unchanged.
//
//   std::wstring command_line;
//   faultbay::AppendQuotedArgument(L"C:\\Program Files\\handler.exe", &command_line);
//   faultbay::AppendQuotedArgument(L"--database=C:\\db dir\\", &command_line);
//   // "C:\Program Files\handler.exe" "--database=C:\db dir\\"
#ifndef FAULTBAY_CLIENT_APPEND_QUOTED_ARGUMENT_H_
#define FAULTBAY_CLIENT_APPEND_QUOTED_ARGUMENT_H_

#include <string>
#include <string_view>

namespace faultbay {

// A space first when `command_line` is not empty. An argument that is not empty and
// holds none of space, tab, line feed, vertical tab or double quote goes in as it is;
// any other is wrapped in double quotes, with backslashes doubled where they precede
// a quote (an inner one, escaped, or the closing one).
void AppendQuotedArgument(std::wstring_view argument, std::wstring* command_line);

}  // namespace faultbay

#endif  // FAULTBAY_CLIENT_APPEND_QUOTED_ARGUMENT_H_
