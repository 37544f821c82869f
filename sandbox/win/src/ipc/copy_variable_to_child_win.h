// Writing the broker's globals into a target, and the check that makes it safe.
//
// A target runs this same executable at the same address, so each of its globals lies
// at the address of the broker's own copy; the broker fills them with
// WriteProcessMemory before the target runs. CheckChildImageMarkers verifies the
// premise first: it reads the two image markers (g_sandbox_image_marker_a/_b) from
// the target and requires both to equal the broker's values.
//
//   if (SandboxResult r = CheckChildImageMarkers(process); r != kSandboxOk) return r;
//   uint64_t size = kIpcAreaSize;
//   if (SandboxResult r = CopyVariableToChild(process, &g_shared_ipc_size, &size, 8); ...
#ifndef SANDBOX_WIN_SRC_IPC_COPY_VARIABLE_TO_CHILD_WIN_H_
#define SANDBOX_WIN_SRC_IPC_COPY_VARIABLE_TO_CHILD_WIN_H_

#include <stddef.h>
#include <stdint.h>

#include "base/win/windows_include.h"
#include "sandbox/win/src/sandbox_result.h"

namespace sandbox {

// Writes `size` bytes from `data` at `address` (the broker's own address of a global)
// in `process`, through the platform seam (PlatformCalls::write_process_memory).
// kSandboxUnexpectedCall (8) for a null or INVALID_HANDLE_VALUE handle,
// kSandboxCopyVariableFailed (57) when WriteProcessMemory fails,
// kSandboxCopyVariableShortWrite (58) when it wrote fewer bytes.
[[nodiscard]] SandboxResult CopyVariableToChild(HANDLE process, const volatile void* address,
                                                const void* data, size_t size);

// The cross-process memory calls, replaceable so that tests can produce the short
// transfers that the system gives only in rare conditions.
using WriteProcessMemoryFunction = BOOL(WINAPI*)(HANDLE process, void* address,
                                                 const void* data, SIZE_T size,
                                                 SIZE_T* written);
using ReadProcessMemoryFunction = BOOL(WINAPI*)(HANDLE process, const void* address,
                                                void* data, SIZE_T size, SIZE_T* read);
[[nodiscard]] SandboxResult CopyVariableToChildWith(WriteProcessMemoryFunction write,
                                                    HANDLE process,
                                                    const volatile void* address,
                                                    const void* data, size_t size);

// Reads both image markers from `process` (4 bytes each, at their addresses here):
// kSandboxImageCheckReadFailed (66) when a read fails, kSandboxImageCheckShortRead (67)
// when it returns fewer than 4 bytes, kSandboxImageCheckMismatch (68) when a value
// differs from this process's.
[[nodiscard]] SandboxResult CheckChildImageMarkers(HANDLE process);

// The same check for any two 32-bit values: the target's value at each address must
// equal `expected`. (CheckChildImageMarkers passes the markers and their values.)
struct ImageMarker {
  const volatile uint32_t* address;
  uint32_t expected;
};
[[nodiscard]] SandboxResult CheckChildMarkers(
    HANDLE process, const ImageMarker& first, const ImageMarker& second,
    ReadProcessMemoryFunction read = &::ReadProcessMemory);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_IPC_COPY_VARIABLE_TO_CHILD_WIN_H_
