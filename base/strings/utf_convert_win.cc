// UTF-8 <-> UTF-16 conversion through the system's converters.
#include "base/strings/utf_convert.h"

#include "base/win/windows_include.h"

std::string WideToUTF8(std::wstring_view wide) {
  // The system converters reject a length of zero, so empty input is answered before they are
  // called.
  if (wide.empty()) return {};
  // The first call only measures. Because the length is passed explicitly, no terminator is
  // counted: the single unit U+00E9 gives n = 2.
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                              nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::wstring UTF8ToWide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // Measures in UTF-16 units: the three bytes E2 82 AC give n = 1.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

bool IsStringASCII(std::wstring_view wide) {
  for (wchar_t c : wide) {
    if (static_cast<unsigned>(c) >= 128) return false;
  }
  return true;
}
