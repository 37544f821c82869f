// ScopedFindHandle: the owner of one directory search (FindFirstFileW / FindFirstFileExW;
// FindClose on release, a failure is logged). Search handles are not kernel handles
// and never go through the handle verifier.
//
//   WIN32_FIND_DATAW data;
//   base::win::ScopedFindHandle find(FindFirstFileW(pattern.c_str(), &data));
//   if (!find.is_valid()) ...
//
// The empty value is INVALID_HANDLE_VALUE, which is what the search functions return
// on failure.
#ifndef BASE_WIN_SCOPED_FIND_HANDLE_WIN_H_
#define BASE_WIN_SCOPED_FIND_HANDLE_WIN_H_

#include "base/logging.h"
#include "base/scoped_generic.h"
#include "base/win/scoped_preserve_last_error_win.h"
#include "base/win/windows_include.h"

namespace base::win {

struct FindHandleTraits : PreserveLastErrorOnRelease {
  static HANDLE InvalidValue() { return INVALID_HANDLE_VALUE; }
  static void Free(HANDLE handle) {
    if (!FindClose(handle)) PLOG(ERROR) << "FindClose";
  }
};
using ScopedFindHandle = ScopedGeneric<HANDLE, FindHandleTraits>;

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_FIND_HANDLE_WIN_H_
