// ScopedModule: the owner of one reference to a loaded module (FreeLibrary on
// release), as LoadLibraryExW returns it.
//
//   base::win::ScopedModule module(LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
//   if (!module.is_valid()) ...
//
// A handle from GetModuleHandleW carries no reference and must not be given to it.
#ifndef BASE_WIN_SCOPED_MODULE_WIN_H_
#define BASE_WIN_SCOPED_MODULE_WIN_H_

#include "base/scoped_generic.h"
#include "base/win/scoped_preserve_last_error_win.h"
#include "base/win/windows_include.h"

namespace base::win {

struct ModuleTraits : PreserveLastErrorOnRelease {
  static HMODULE InvalidValue() { return nullptr; }
  static void Free(HMODULE module) { FreeLibrary(module); }
};
using ScopedModule = ScopedGeneric<HMODULE, ModuleTraits>;

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_MODULE_WIN_H_
