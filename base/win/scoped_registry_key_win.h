// ScopedRegistryKey: the owner of one open registry key (RegCloseKey on release),
// and OpenRegistryKey, which opens one into such an owner.
//
//   base::win::ScopedRegistryKey key;
//   if (base::win::OpenRegistryKey(HKEY_LOCAL_MACHINE, path, KEY_READ, &key) != ERROR_SUCCESS)
//     return false;
//   RegQueryValueExW(key.get(), ...);
//
// Predefined root keys (HKEY_LOCAL_MACHINE...) are never owned.
#ifndef BASE_WIN_SCOPED_REGISTRY_KEY_WIN_H_
#define BASE_WIN_SCOPED_REGISTRY_KEY_WIN_H_

#include "base/scoped_generic.h"
#include "base/win/scoped_preserve_last_error_win.h"
#include "base/win/windows_include.h"

namespace base::win {

struct RegistryKeyTraits : PreserveLastErrorOnRelease {
  static HKEY InvalidValue() { return nullptr; }
  static void Free(HKEY key) { RegCloseKey(key); }
};
using ScopedRegistryKey = ScopedGeneric<HKEY, RegistryKeyTraits>;

// RegOpenKeyExW(root, path, 0, access) into `key` (emptied on failure). Returns the
// Windows error code (ERROR_SUCCESS = open).
[[nodiscard]] inline LSTATUS OpenRegistryKey(HKEY root, const wchar_t* path, REGSAM access,
                                             ScopedRegistryKey* key) {
  HKEY raw = nullptr;
  LSTATUS status = RegOpenKeyExW(root, path, 0, access, &raw);
  key->reset(status == ERROR_SUCCESS ? raw : nullptr);
  return status;
}

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_REGISTRY_KEY_WIN_H_
