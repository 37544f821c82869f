// Windows command-line quoting of one argument.
#include "faultbay/client/append_quoted_argument.h"

namespace faultbay {

void AppendQuotedArgument(std::wstring_view argument, std::wstring* command_line) {
  if (!command_line->empty()) command_line->push_back(L' ');
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    command_line->append(argument);
    return;
  }
  // Backslashes are literal except in a run that ends at a double quote, where each
  // pair stands for one backslash. So a run before an inner quote doubles and gains
  // one more to escape the quote, and a run before the closing quote doubles.
  command_line->push_back(L'"');
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < argument.size() && argument[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == argument.size()) {
      command_line->append(backslashes * 2, L'\\');
      break;
    }
    if (argument[i] == L'"') {
      command_line->append(backslashes * 2 + 1, L'\\');
    } else {
      command_line->append(backslashes, L'\\');
    }
    command_line->push_back(argument[i]);
  }
  command_line->push_back(L'"');
}

}  // namespace faultbay
