// The owned-handle wrapper: every close goes through the handle verifier.
#include "base/win/scoped_handle_win.h"

#include <stdint.h>

#include "base/win/handle_verifier_win.h"

namespace base::win {

bool ScopedHandle::IsHandleValueEmpty(HANDLE handle) {
  intptr_t v = reinterpret_cast<intptr_t>(handle);
  return v == 0 || (v >= -12 && v <= -1);
}

void ScopedHandle::Set(HANDLE handle) {
  if (handle_ == handle && handle_ != nullptr) return;
  Close();
  if (!IsHandleValueEmpty(handle)) handle_ = handle;
}

HANDLE ScopedHandle::release() {
  HANDLE h = handle_;
  handle_ = nullptr;
  return h;
}

void ScopedHandle::Close() {
  if (handle_ == nullptr) return;
  DWORD last_error = GetLastError();
  // A failed close ends the process inside the verifier; it never returns false.
  (void)GetVerifier()->CloseTrackedHandle(handle_);
  handle_ = nullptr;
  SetLastError(last_error);
}

}  // namespace base::win
