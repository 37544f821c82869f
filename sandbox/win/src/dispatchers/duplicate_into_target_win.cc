// Moving a handle into a target.
#include "sandbox/win/src/dispatchers/duplicate_into_target_win.h"

#include "base/logging.h"

namespace sandbox {

bool DuplicateIntoTarget(base::win::ScopedHandle handle, HANDLE target_process,
                         uint64_t* in_target) {
  HANDLE duplicate = nullptr;
  // DUPLICATE_CLOSE_SOURCE closes the source even when the call fails, so the owner
  // lets go of it first.
  if (!DuplicateHandle(GetCurrentProcess(), handle.release(), target_process, &duplicate, 0,
                       FALSE, DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS)) {
    PLOG(ERROR) << "DuplicateHandle into the target";
    return false;
  }
  *in_target = reinterpret_cast<uintptr_t>(duplicate);
  return true;
}

}  // namespace sandbox
