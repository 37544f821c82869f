// ScopedHandle: the move-only owner of one kernel handle. Values 0 and the
// pseudo-handle range -12..-1 (INVALID_HANDLE_VALUE included) count as empty. The
// owned handle is closed through the process-wide handle verifier, and the caller's
// last-error value is preserved across that close.
//
//   ScopedHandle file(CreateFileW(...));
//   if (!file.is_valid()) { PLOG(ERROR) << "CreateFileW"; return false; }
#ifndef BASE_WIN_SCOPED_HANDLE_WIN_H_
#define BASE_WIN_SCOPED_HANDLE_WIN_H_

#include "base/win/windows_include.h"

namespace base::win {

class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE handle) { Set(handle); }
  ScopedHandle(ScopedHandle&& other) noexcept { Set(other.release()); }
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) Set(other.release());
    return *this;
  }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ~ScopedHandle() { Close(); }

  // True for values that are never owned: null and the pseudo handles -12..-1.
  static bool IsHandleValueEmpty(HANDLE handle);

  // Takes ownership of `handle` (an empty value leaves the wrapper empty), closing the
  // handle held before.
  void Set(HANDLE handle);
  HANDLE get() const { return handle_; }
  bool is_valid() const { return handle_ != nullptr; }
  explicit operator bool() const { return is_valid(); }
  // Gives up ownership without closing.
  [[nodiscard]] HANDLE release();
  void Close();

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_HANDLE_WIN_H_
