// Moving a handle into a target.
#include "sandbox/win/src/dispatchers/duplicate_into_target_win.h"

#include <utility>

#include "base/logging.h"

namespace sandbox {

namespace {

bool Duplicate(base::win::ScopedHandle handle, HANDLE target_process, DWORD access,
               DWORD options, uint64_t* in_target) {
  HANDLE duplicate = nullptr;
  // DUPLICATE_CLOSE_SOURCE closes the source even when the call fails, so the owner
  // lets go of it first.
  if (!DuplicateHandle(GetCurrentProcess(), handle.release(), target_process, &duplicate, access,
                       FALSE, DUPLICATE_CLOSE_SOURCE | options)) {
    PLOG(ERROR) << "DuplicateHandle into the target";
    return false;
  }
  *in_target = reinterpret_cast<uintptr_t>(duplicate);
  return true;
}

}  // namespace

bool DuplicateIntoTarget(base::win::ScopedHandle handle, HANDLE target_process,
                         uint64_t* in_target) {
  return Duplicate(std::move(handle), target_process, 0, DUPLICATE_SAME_ACCESS, in_target);
}

bool DuplicateIntoTarget(base::win::ScopedHandle handle, HANDLE target_process, uint32_t access,
                         uint64_t* in_target) {
  return Duplicate(std::move(handle), target_process, access, 0, in_target);
}

}  // namespace sandbox
