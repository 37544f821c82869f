// ScopedWinHttpHandle: the owner of one WinHTTP handle (session, connection or
// request; WinHttpCloseHandle on release, a failure is logged). WinHTTP handles are
// not kernel handles and never go through the handle verifier.
//
//   base::win::ScopedWinHttpHandle session(WinHttpOpen(agent, ...));
//   if (!session.is_valid()) ...
//
// Close a request before its connection and the connection before its session
// (declare them in that order, so they are destroyed the other way round).
#ifndef BASE_WIN_SCOPED_WINHTTP_HANDLE_WIN_H_
#define BASE_WIN_SCOPED_WINHTTP_HANDLE_WIN_H_

#include "base/logging.h"
#include "base/scoped_generic.h"
#include "base/win/scoped_preserve_last_error_win.h"
#include "base/win/windows_include.h"

#include <winhttp.h>

namespace base::win {

struct WinHttpHandleTraits : PreserveLastErrorOnRelease {
  static HINTERNET InvalidValue() { return nullptr; }
  static void Free(HINTERNET handle) {
    if (!WinHttpCloseHandle(handle)) {
      LOG(ERROR) << "WinHttpCloseHandle: error 0x" << std::hex << GetLastError();
    }
  }
};
using ScopedWinHttpHandle = ScopedGeneric<HINTERNET, WinHttpHandleTraits>;

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_WINHTTP_HANDLE_WIN_H_
