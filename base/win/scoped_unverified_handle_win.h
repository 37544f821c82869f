// ScopedUnverifiedHandle: the owner of one kernel handle that is closed with
// CloseHandle directly, not through the handle verifier. Everything in a program
// built with the base library uses ScopedHandle instead; this owner is for the few
// programs built without it on purpose: the small target processes whose memory,
// threads and modules the snapshot tests read, which must stay free of the
// library's code and globals (they record where things lie, and extra threads,
// exports or heap blocks would blur that); and a DllMain at process detach, which
// must take no lock (the verifier's may belong to a thread the exit has stopped).
//
//   base::win::ScopedUnverifiedHandle file(CreateFileW(...));
//   if (!file.is_valid()) return false;
//
// Values 0 and the pseudo handles -12..-1 (INVALID_HANDLE_VALUE included) are never
// owned when given to the constructor; reset() takes its value as it is.
#ifndef BASE_WIN_SCOPED_UNVERIFIED_HANDLE_WIN_H_
#define BASE_WIN_SCOPED_UNVERIFIED_HANDLE_WIN_H_

#include <stdint.h>

#include "base/scoped_generic.h"
#include "base/win/scoped_preserve_last_error_win.h"
#include "base/win/windows_include.h"

namespace base::win {

struct UnverifiedHandleTraits : PreserveLastErrorOnRelease {
  static HANDLE InvalidValue() { return nullptr; }
  static void Free(HANDLE handle) { CloseHandle(handle); }
};

class ScopedUnverifiedHandle : public ScopedGeneric<HANDLE, UnverifiedHandleTraits> {
 public:
  ScopedUnverifiedHandle() = default;
  // Takes `handle`; null, INVALID_HANDLE_VALUE and the other pseudo handles (-12..-1)
  // leave the owner empty.
  explicit ScopedUnverifiedHandle(HANDLE handle)
      : ScopedGeneric(IsEmptyValue(handle) ? nullptr : handle) {}

  static bool IsEmptyValue(HANDLE handle) {
    intptr_t v = reinterpret_cast<intptr_t>(handle);
    return v == 0 || (v >= -12 && v <= -1);
  }
};

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_UNVERIFIED_HANDLE_WIN_H_
