// ScopedRemoteAllocation: the owner of one region allocated in another process with
// VirtualAllocEx (released with VirtualFreeEx, MEM_RELEASE). The process handle is
// borrowed: it must stay open for as long as the owner holds the region.
//
//   base::win::ScopedRemoteAllocation block({process, VirtualAllocEx(process, ...)});
//   if (!block.is_valid()) ...
//   ... on success, hand the region over to the other process:
//   (void)block.release();
#ifndef BASE_WIN_SCOPED_REMOTE_ALLOCATION_WIN_H_
#define BASE_WIN_SCOPED_REMOTE_ALLOCATION_WIN_H_

#include "base/scoped_generic.h"
#include "base/win/scoped_preserve_last_error_win.h"
#include "base/win/windows_include.h"

namespace base::win {

struct RemoteAllocation {
  HANDLE process = nullptr;
  void* address = nullptr;

  bool operator==(const RemoteAllocation& other) const {
    // Only the address says whether a region is held.
    return address == other.address && (address == nullptr || process == other.process);
  }
};

struct RemoteAllocationTraits : PreserveLastErrorOnRelease {
  static RemoteAllocation InvalidValue() { return {}; }
  static void Free(RemoteAllocation allocation) {
    VirtualFreeEx(allocation.process, allocation.address, 0, MEM_RELEASE);
  }
};
using ScopedRemoteAllocation = ScopedGeneric<RemoteAllocation, RemoteAllocationTraits>;

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_REMOTE_ALLOCATION_WIN_H_
