// Handing a handle the broker opened for a target over to the target: the handle is
// duplicated into the target's process with its own access and closed here in the same
// call (DUPLICATE_CLOSE_SOURCE), so that the broker keeps nothing of a forwarded open.
//
//   uint64_t in_target = 0;
//   if (!DuplicateIntoTarget(std::move(file), info->client.process, &in_target))
//     info->answer.status = STATUS_ACCESS_DENIED;
#ifndef SANDBOX_WIN_SRC_DISPATCHERS_DUPLICATE_INTO_TARGET_WIN_H_
#define SANDBOX_WIN_SRC_DISPATCHERS_DUPLICATE_INTO_TARGET_WIN_H_

#include <stdint.h>

#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"

namespace sandbox {

// Moves `handle` into `target_process` (which needs PROCESS_DUP_HANDLE); `*in_target`
// receives its value there. The broker's handle is closed whatever the result. False,
// with a log line, when the duplication fails.
[[nodiscard]] bool DuplicateIntoTarget(base::win::ScopedHandle handle, HANDLE target_process,
                                       uint64_t* in_target);

// The same, with exactly `access` in the target (which must lie within the handle's
// own access; generic rights are mapped by the system): for a handle the broker opened
// with more access than the target asked for, to check it before the hand-over.
[[nodiscard]] bool DuplicateIntoTarget(base::win::ScopedHandle handle, HANDLE target_process,
                                       uint32_t access, uint64_t* in_target);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_DISPATCHERS_DUPLICATE_INTO_TARGET_WIN_H_
