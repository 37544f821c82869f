// ScopedMutexHold: ownership of a mutex that this thread has acquired (ReleaseMutex on
// release); the mutex handle itself is owned elsewhere (a ScopedHandle).
//
//   if (WaitForSingleObject(mutex.get(), INFINITE) != WAIT_OBJECT_0) ...
//   base::win::ScopedMutexHold hold(mutex.get());
#ifndef BASE_WIN_SCOPED_MUTEX_HOLD_WIN_H_
#define BASE_WIN_SCOPED_MUTEX_HOLD_WIN_H_

#include "base/scoped_generic.h"
#include "base/win/scoped_preserve_last_error_win.h"
#include "base/win/windows_include.h"

namespace base::win {

struct MutexHoldTraits : PreserveLastErrorOnRelease {
  static HANDLE InvalidValue() { return nullptr; }
  static void Free(HANDLE mutex) { ReleaseMutex(mutex); }
};
using ScopedMutexHold = ScopedGeneric<HANDLE, MutexHoldTraits>;

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_MUTEX_HOLD_WIN_H_
