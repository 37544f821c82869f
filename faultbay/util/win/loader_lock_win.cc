// The loader-lock owner test, through the PEB.
#include "faultbay/util/win/loader_lock_win.h"

#include <stddef.h>
#include <stdint.h>

#include "base/win/windows_include.h"

#include <winternl.h>

namespace faultbay {

namespace {

// The SDK's PEB declaration hides LoaderLock; its place in the 64-bit PEB has been
// fixed since the first x64 release.
#if defined(_WIN64)
constexpr size_t kPebLoaderLockOffset = 0x110;
#else
constexpr size_t kPebLoaderLockOffset = 0xA0;
#endif

}  // namespace

bool IsCurrentThreadLoaderLockOwner() {
  const TEB* teb = NtCurrentTeb();
  const uint8_t* peb = reinterpret_cast<const uint8_t*>(teb->ProcessEnvironmentBlock);
  const RTL_CRITICAL_SECTION* loader_lock =
      *reinterpret_cast<RTL_CRITICAL_SECTION* const*>(peb + kPebLoaderLockOffset);
  if (!loader_lock) return false;
  // OwningThread holds the owner's thread id, stored as a handle-sized value.
  return reinterpret_cast<uintptr_t>(loader_lock->OwningThread) ==
         static_cast<uintptr_t>(GetCurrentThreadId());
}

}  // namespace faultbay
