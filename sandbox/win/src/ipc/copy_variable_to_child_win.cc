// CopyVariableToChild and the image-marker check.
#include "sandbox/win/src/ipc/copy_variable_to_child_win.h"

#include "base/logging.h"
#include "sandbox/win/src/platform/platform_calls_win.h"
#include "sandbox/win/src/target/target_variables_win.h"

namespace sandbox {
namespace {

SandboxResult ReadMarker(ReadProcessMemoryFunction read_memory, HANDLE process,
                         const ImageMarker& marker) {
  uint32_t value = 0;
  SIZE_T read = 0;
  const void* address = const_cast<const uint32_t*>(marker.address);
  const BOOL ok = read_memory(process, address, &value, sizeof(value), &read);
  // A read that stops at an unreadable page fails with ERROR_PARTIAL_COPY but reports
  // what it copied; that is a short read, not a failed one.
  if (!ok && read == 0) {
    PLOG(ERROR) << "ReadProcessMemory of the image marker at " << address;
    return kSandboxImageCheckReadFailed;
  }
  if (read != sizeof(value)) {
    LOG(ERROR) << "ReadProcessMemory of the image marker at " << address << " read "
               << read << " of 4 bytes";
    return kSandboxImageCheckShortRead;
  }
  if (value != marker.expected) {
    LOG(ERROR) << "the target's image marker at " << address << " is 0x" << std::hex
               << value << ", not 0x" << marker.expected
               << ": it does not run this image at this address";
    return kSandboxImageCheckMismatch;
  }
  return kSandboxOk;
}

}  // namespace

SandboxResult CopyVariableToChild(HANDLE process, const volatile void* address,
                                  const void* data, size_t size) {
  return CopyVariableToChildWith(Platform().write_process_memory, process, address, data, size);
}

SandboxResult CopyVariableToChildWith(WriteProcessMemoryFunction write, HANDLE process,
                                      const volatile void* address, const void* data,
                                      size_t size) {
  if (process == nullptr || process == INVALID_HANDLE_VALUE) {
    LOG(ERROR) << "CopyVariableToChild: no process handle";
    return kSandboxUnexpectedCall;
  }
  SIZE_T written = 0;
  void* target = const_cast<void*>(address);
  if (!write(process, target, data, size, &written)) {
    PLOG(ERROR) << "WriteProcessMemory of " << size << " bytes at " << target;
    return kSandboxCopyVariableFailed;
  }
  if (written != size) {
    LOG(ERROR) << "WriteProcessMemory at " << target << " wrote " << written << " of "
               << size << " bytes";
    return kSandboxCopyVariableShortWrite;
  }
  return kSandboxOk;
}

SandboxResult CheckChildMarkers(HANDLE process, const ImageMarker& first,
                                const ImageMarker& second, ReadProcessMemoryFunction read) {
  if (SandboxResult r = ReadMarker(read, process, first); r != kSandboxOk) return r;
  return ReadMarker(read, process, second);
}

SandboxResult CheckChildImageMarkers(HANDLE process) {
  return CheckChildMarkers(process, {&g_sandbox_image_marker_a, g_sandbox_image_marker_a},
                           {&g_sandbox_image_marker_b, g_sandbox_image_marker_b});
}

}  // namespace sandbox
