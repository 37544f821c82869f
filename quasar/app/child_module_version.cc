// Parsing of the "child-module-version" switch value.
#include "quasar/app/child_module_version.h"

#include <stdint.h>

#include <vector>

#include "base/command_line.h"
#include "base/strings/utf_convert.h"

namespace quasar {

std::optional<std::wstring> ParseChildModuleVersion(std::string_view value) {
  if (value.empty()) return std::nullopt;
  std::vector<uint32_t> pieces;
  size_t start = 0;
  while (true) {
    const size_t dot = value.find('.', start);
    const std::string_view piece =
        value.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The number rule of the command line accepts one leading "+"; a version does not.
    if (piece.empty() || piece.front() == '+') return std::nullopt;
    std::optional<uint32_t> number = CommandLine::ParseUnsignedDecimal(UTF8ToWide(piece));
    if (!number) return std::nullopt;
    if (pieces.empty() && std::to_string(*number) != piece) return std::nullopt;
    pieces.push_back(*number);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  std::wstring text;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i != 0) text += L'.';
    text += std::to_wstring(pieces[i]);
  }
  return text;
}

}  // namespace quasar
