// Conditional-ACE text for a token DACL condition.
#include "sandbox/win/src/security/dacl_condition.h"

#include "base/logging.h"
#include "base/strings/utf_convert.h"

namespace sandbox {
namespace {

// The characters of an attribute name ("WIN://SYSAPPID"): letters, digits and
// ':' '/' '.' '_' '@'.
bool IsNameCharacter(wchar_t c) {
  return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
         c == L':' || c == L'/' || c == L'.' || c == L'_' || c == L'@';
}

}  // namespace

std::optional<std::wstring> FormatDaclCondition(const std::wstring& attribute_name,
                                                const std::vector<ConditionValue>& values) {
  if (attribute_name.empty()) {
    LOG(ERROR) << "DACL condition without an attribute name";
    return std::nullopt;
  }
  for (wchar_t c : attribute_name) {
    if (!IsNameCharacter(c)) {
      LOG(ERROR) << "DACL condition attribute name \"" << WideToUTF8(attribute_name)
                 << "\" holds a character a condition cannot name";
      return std::nullopt;
    }
  }
  std::wstring text = L"(" + attribute_name + L" == {";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += L",";
    if (const auto* s = std::get_if<std::wstring>(&values[i])) {
      // A string literal ends at the next quote and the text at a NUL: either would
      // let the value end the condition early.
      if (s->find_first_of(std::wstring_view(L"\"\0", 2)) != std::wstring::npos) {
        LOG(ERROR) << "DACL condition value " << i << " of " << WideToUTF8(attribute_name)
                   << " holds a quote or a NUL";
        return std::nullopt;
      }
      text += L"\"" + *s + L"\"";
    } else if (const auto* v = std::get_if<int64_t>(&values[i])) {
      text += std::to_wstring(*v);
    } else {
      text += std::to_wstring(std::get<uint64_t>(values[i]));
    }
  }
  text += L"})";
  return text;
}

}  // namespace sandbox
