// The condition text of the conditional ACE that a token DACL condition adds to a
// target token's default DACL: the browser token's security attribute of that name must
// still hold the values it holds now.
//
//   FormatDaclCondition(L"WIN://SYSAPPID", {std::wstring(L"a"), std::wstring(L"b")})
//       == L"(WIN://SYSAPPID == {\"a\",\"b\"})"
#ifndef SANDBOX_WIN_SRC_SECURITY_DACL_CONDITION_H_
#define SANDBOX_WIN_SRC_SECURITY_DACL_CONDITION_H_

#include <stdint.h>

#include <string>
#include <variant>
#include <vector>

namespace sandbox {

// One value of a token security attribute: signed and unsigned integers (booleans are
// unsigned 0/1) are written as decimal numbers, strings in double quotes.
using ConditionValue = std::variant<int64_t, uint64_t, std::wstring>;

std::wstring FormatDaclCondition(const std::wstring& attribute_name,
                                 const std::vector<ConditionValue>& values);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_SECURITY_DACL_CONDITION_H_
