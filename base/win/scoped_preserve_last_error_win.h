// Keeping the calling thread's last-error value across a scope, and the traits hook
// that makes a ScopedGeneric owner keep it across every release:
//
//   struct RegistryKeyTraits : base::win::PreserveLastErrorOnRelease { ... };
//
// A failure is read from GetLastError right after the failing call, often after an
// owner has been released on the way out; the release must not change the value.
#ifndef BASE_WIN_SCOPED_PRESERVE_LAST_ERROR_WIN_H_
#define BASE_WIN_SCOPED_PRESERVE_LAST_ERROR_WIN_H_

#include "base/win/windows_include.h"

namespace base::win {

class ScopedPreserveLastError {
 public:
  ScopedPreserveLastError() : last_error_(GetLastError()) {}
  ~ScopedPreserveLastError() { SetLastError(last_error_); }
  ScopedPreserveLastError(const ScopedPreserveLastError&) = delete;
  ScopedPreserveLastError& operator=(const ScopedPreserveLastError&) = delete;

 private:
  DWORD last_error_;
};

// Base of owner traits: ScopedGeneric holds a ScopedPreserveLastError around Free.
struct PreserveLastErrorOnRelease {
  using ReleaseGuard = ScopedPreserveLastError;
};

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_PRESERVE_LAST_ERROR_WIN_H_
