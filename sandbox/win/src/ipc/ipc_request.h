// The broker's handling of a request's bytes: CopyRequest takes a request out of a
// channel buffer that the target can still change, and checks it; ParseRequest turns
// the checked copy into IpcParams. Neither trusts anything it reads from the buffer.
//
//   RequestCopy copy;
//   IpcParams params;
//   if (!CopyRequest(shared_buffer, channel_size, &copy) || !ParseRequest(&copy, &params))
//     outcome = kSandboxIpcRequestInvalid;
#ifndef SANDBOX_WIN_SRC_IPC_IPC_REQUEST_H_
#define SANDBOX_WIN_SRC_IPC_IPC_REQUEST_H_

#include <stdint.h>

#include "sandbox/win/src/ipc/ipc_call_info.h"
#include "sandbox/win/src/ipc/ipc_channel_format.h"

namespace sandbox {

// A private copy of one request: its first `size` bytes are the request (the header,
// the parameter entries and the data), the rest is zero.
struct RequestCopy {
  alignas(8) uint8_t bytes[kIpcChannelSize];
  uint32_t size = 0;

  uint32_t tag() const;
  uint32_t in_out() const;
  uint32_t param_count() const;
  ParameterEntry entry(uint32_t index) const;  // REQUIRES: index <= param_count()
};

// Copies the request in `shared` (a channel buffer of `buffer_size` bytes) into
// `out` and checks it:
//   - `buffer_size` lies in 104..1024;
//   - the parameter count and the end offset (the entry after the last parameter)
//     satisfy 104 + 12 * (count + 1) <= end <= buffer_size, and count <= 9;
//   - after the copy, the count and the end offset read from the copy are the same
//     (the target may have changed them meanwhile);
//   - every entry of the copy has a type in 1..4, and its data lies after the entry
//     table and inside the request.
// False, with a log line, on any failure. `between_reads` (tests only) runs between the
// first reads of the shared buffer and the copy.
[[nodiscard]] bool CopyRequest(const volatile uint8_t* shared, uint32_t buffer_size,
                               RequestCopy* out, void (*between_reads)(void*) = nullptr,
                               void* between_reads_context = nullptr);

// Parses the checked copy: a uint32 needs size 4, a pointer size 8, a wide string an
// even size (copied into an owned string); an in-out buffer becomes a pointer and size
// into `copy`. False, with a log line, when a parameter does not fit its type.
[[nodiscard]] bool ParseRequest(RequestCopy* copy, IpcParams* params);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_IPC_IPC_REQUEST_H_
