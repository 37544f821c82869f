// Reading one string value of the registry, as the launcher reads the "UserDataDir"
// policy and the machine's "MachineGuid": REG_SZ as stored, REG_EXPAND_SZ with its
// environment variables expanded, at most 1023 characters.
//
//   base::win::ScopedRegistryKey key;
//   if (base::win::OpenRegistryKey(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography",
//                                  0x101, &key) == ERROR_SUCCESS) {
//     RegistryString guid = ReadRegistryString(key.get(), L"MachineGuid");
//     if (guid.error == ERROR_SUCCESS) ...
//   }
#ifndef QUASAR_APP_REGISTRY_STRING_WIN_H_
#define QUASAR_APP_REGISTRY_STRING_WIN_H_

#include <stdint.h>

#include <string>

#include "base/win/scoped_registry_key_win.h"
#include "base/win/windows_include.h"

namespace quasar {

struct RegistryString {
  // ERROR_SUCCESS, RegQueryValueExW's error, ERROR_MORE_DATA (234) for a value that
  // does not fit 1023 characters (also after expansion), or ERROR_CANTREAD (1012)
  // for a value that is not a string.
  uint32_t error = ERROR_FILE_NOT_FOUND;
  // The text up to its first null character; empty unless `error` is 0.
  std::wstring value;
};

// Longest value (in characters, without the terminator) that is read.
inline constexpr size_t kMaxRegistryStringLength = 1023;

[[nodiscard]] RegistryString ReadRegistryString(HKEY key, const wchar_t* value_name);

}  // namespace quasar

#endif  // QUASAR_APP_REGISTRY_STRING_WIN_H_
