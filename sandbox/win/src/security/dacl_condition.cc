// Conditional-ACE text for a token DACL condition.
#include "sandbox/win/src/security/dacl_condition.h"

namespace sandbox {

std::wstring FormatDaclCondition(const std::wstring& attribute_name,
                                 const std::vector<ConditionValue>& values) {
  std::wstring text = L"(" + attribute_name + L" == {";
  for (size_t i = 0; i < values.size(); ++i) {
    // The comma goes before each value except the first, so none trails: -3 and 7 give {-3,7}, and
    // an empty list gives {}. Values keep their order, and the variant's type decides how each is
    // written.
    if (i > 0) text += L",";
    if (const auto* s = std::get_if<std::wstring>(&values[i])) {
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
