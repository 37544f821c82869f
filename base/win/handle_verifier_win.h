// The one process-wide place through which owned handles are closed, and where other
// modules of the process record the handles they own, so that a double close or a
// close by a non-owner ends the process at once with its context in the crash dump.
//
// The executable creates the verifier and exports it as GetHandleVerifier; a module
// loaded into the process built from this code finds the executable's export and
// shares that verifier. The order of the virtual operations is the interface other
// modules call through: do not reorder.
#ifndef BASE_WIN_HANDLE_VERIFIER_WIN_H_
#define BASE_WIN_HANDLE_VERIFIER_WIN_H_

#include <stdint.h>

#include "base/win/windows_include.h"

namespace base::win {

class HandleVerifier {
 public:
  // Operation codes of fatal reports beside a caller's own NoteHandleClosing value.
  enum : uint32_t {
    kOpDoubleTrack = 0,
    kOpEndUntracked = 1,
    kOpEndWrongOwner = 2,
  };

  [[nodiscard]] virtual bool CloseTrackedHandle(HANDLE handle) = 0;
  virtual void BeginTracking(HANDLE handle, const void* owner, const void* pc1,
                             const void* pc2) = 0;
  virtual void EndTracking(HANDLE handle, const void* owner, const void* pc1,
                           const void* pc2) = 0;
  virtual void DisableTracking() = 0;
  virtual void NoteHandleClosing(HANDLE handle, uint32_t operation) = 0;
  virtual HMODULE OwningModule() = 0;

 protected:
  ~HandleVerifier() = default;
};

// The process-wide verifier, obtained on first use (from the executable's export when
// this code runs in a loaded module).
HandleVerifier* GetVerifier();

// Test seam: a verifier of this module's own kind with tracking on or off, not
// installed process-wide. Never freed.
HandleVerifier* CreateVerifierForTesting(bool enabled);

}  // namespace base::win

extern "C" __declspec(dllexport) void* GetHandleVerifier();

#endif  // BASE_WIN_HANDLE_VERIFIER_WIN_H_
