// The environment filter of sandboxed children; OS-independent.
#include "sandbox/win/src/broker/environment_filter.h"

namespace sandbox {

std::wstring_view EnvironmentEntryName(std::wstring_view entry) {
  const size_t equals = entry.find(L'=');
  return equals == std::wstring_view::npos ? entry : entry.substr(0, equals);
}

bool IsKeptEnvironmentName(std::wstring_view name) {
  for (const wchar_t* kept : kKeptEnvironmentNames) {
    if (name == kept) return true;
  }
  return false;
}

std::wstring FilterEnvironmentBlock(const wchar_t* block, size_t max_chars) {
  std::wstring result;
  size_t position = 0;
  while (block && position < max_chars && block[position] != L'\0') {
    size_t end = position;
    while (end < max_chars && block[end] != L'\0') ++end;
    if (end == max_chars) break;  // an entry cut by the bound is not passed on
    const std::wstring_view entry(block + position, end - position);
    if (IsKeptEnvironmentName(EnvironmentEntryName(entry))) {
      result.append(entry);
      result.push_back(L'\0');
    }
    position = end + 1;
  }
  // An empty block still needs its two NULs: CreateProcess reads to the first empty
  // entry, and a single NUL would look like the start of one.
  if (result.empty()) result.push_back(L'\0');
  result.push_back(L'\0');
  return result;
}

}  // namespace sandbox
