// Bounded reads of registry string values.
#include "quasar/app/registry_string_win.h"

#include <wchar.h>

namespace quasar {

RegistryString ReadRegistryString(HKEY key, const wchar_t* value_name) {
  constexpr DWORD kChars = kMaxRegistryStringLength + 1;
  RegistryString result;
  // The buffer stays zero-filled past what the value fills, and it has one more
  // character than RegQueryValueExW may write, so a stored string without its
  // terminator still ends inside it.
  wchar_t buffer[kChars + 1] = {};
  DWORD type = REG_NONE;
  DWORD bytes = kChars * sizeof(wchar_t);
  LSTATUS status = RegQueryValueExW(key, value_name, nullptr, &type,
                                    reinterpret_cast<BYTE*>(buffer), &bytes);
  if (status != ERROR_SUCCESS) {
    result.error = static_cast<uint32_t>(status);
    return result;
  }
  if (type == REG_EXPAND_SZ) {
    wchar_t expanded[kChars + 1] = {};
    DWORD length = ExpandEnvironmentStringsW(buffer, expanded, kChars);
    // The returned length counts the terminator; 0 is a failure and a larger value
    // than the buffer means it did not fit.
    if (length == 0 || length > kChars) {
      result.error = ERROR_MORE_DATA;
      return result;
    }
    result.value.assign(expanded, wcsnlen(expanded, kChars));
  } else if (type == REG_SZ) {
    result.value.assign(buffer, wcsnlen(buffer, kChars));
  } else {
    result.error = ERROR_CANTREAD;
    return result;
  }
  result.error = ERROR_SUCCESS;
  return result;
}

}  // namespace quasar
