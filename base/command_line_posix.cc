// The host build's half of CommandLine: splitting by CommandLineToArgvW's rules, and
// no process command line text (the host programs never make the process-wide
// instance from it).
#include "base/command_line_platform.h"

namespace command_line_internal {

std::vector<std::wstring> SplitCommandLineText(const std::wstring& text) {
  std::vector<std::wstring> out;
  size_t i = 0;
  const size_t n = text.size();
  // The program: up to the closing quote when it starts with one, else up to a space
  // or tab; backslashes are plain characters there.
  std::wstring program;
  if (i < n && text[i] == L'"') {
    ++i;
    while (i < n && text[i] != L'"') program += text[i++];
    if (i < n) ++i;
  } else {
    while (i < n && text[i] != L' ' && text[i] != L'\t') program += text[i++];
  }
  out.push_back(program);
  for (;;) {
    while (i < n && (text[i] == L' ' || text[i] == L'\t')) ++i;
    if (i >= n) break;
    std::wstring element;
    bool quoted = false;
    while (i < n) {
      wchar_t c = text[i];
      if (!quoted && (c == L' ' || c == L'\t')) break;
      if (c == L'\\') {
        size_t slashes = 0;
        while (i < n && text[i] == L'\\') {
          ++slashes;
          ++i;
        }
        if (i < n && text[i] == L'"') {
          element.append(slashes / 2, L'\\');
          if (slashes % 2) {
            element += L'"';
            ++i;
          }
        } else {
          element.append(slashes, L'\\');
        }
        continue;
      }
      if (c == L'"') {
        ++i;
        if (quoted && i < n && text[i] == L'"') {
          // A doubled quote inside quotes is one literal quote.
          element += L'"';
          ++i;
        } else {
          quoted = !quoted;
        }
        continue;
      }
      element += c;
      ++i;
    }
    out.push_back(element);
  }
  return out;
}

std::wstring ProcessCommandLineText() { return {}; }

}  // namespace command_line_internal
