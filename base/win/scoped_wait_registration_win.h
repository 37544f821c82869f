// ScopedWaitRegistration: the owner of one thread-pool wait registration
// (RegisterWaitForSingleObject). Releasing it calls UnregisterWaitEx with
// INVALID_HANDLE_VALUE, which blocks until a callback of the wait that is running at
// that moment has returned; after the release no callback runs any more, so the
// callback's context may be destroyed right after it. It follows that the owner must
// never be released from that wait's own callback (that would wait for itself), and
// not while holding a lock that the callback takes.
//
//   HANDLE wait = nullptr;
//   if (!RegisterWaitForSingleObject(&wait, event, &OnEvent, context, INFINITE,
//                                    WT_EXECUTEDEFAULT)) ...
//   base::win::ScopedWaitRegistration registration(wait);
//
// The empty value is INVALID_HANDLE_VALUE; a failed release is logged.
#ifndef BASE_WIN_SCOPED_WAIT_REGISTRATION_WIN_H_
#define BASE_WIN_SCOPED_WAIT_REGISTRATION_WIN_H_

#include "base/logging.h"
#include "base/scoped_generic.h"
#include "base/win/scoped_preserve_last_error_win.h"
#include "base/win/windows_include.h"

namespace base::win {

struct WaitRegistrationTraits : PreserveLastErrorOnRelease {
  static HANDLE InvalidValue() { return INVALID_HANDLE_VALUE; }
  static void Free(HANDLE wait) {
    if (!UnregisterWaitEx(wait, INVALID_HANDLE_VALUE)) PLOG(ERROR) << "UnregisterWaitEx";
  }
};
using ScopedWaitRegistration = ScopedGeneric<HANDLE, WaitRegistrationTraits>;

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_WAIT_REGISTRATION_WIN_H_
