// UTF-8 <-> UTF-16 conversion. Invalid input is replaced by U+FFFD, never rejected.
#ifndef BASE_STRINGS_UTF_CONVERT_H_
#define BASE_STRINGS_UTF_CONVERT_H_

#include <string>
#include <string_view>

std::string WideToUTF8(std::wstring_view wide);
std::wstring UTF8ToWide(std::string_view utf8);
// True when every code unit is below 128.
bool IsStringASCII(std::wstring_view wide);

#endif  // BASE_STRINGS_UTF_CONVERT_H_
