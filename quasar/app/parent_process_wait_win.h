// Waiting for the process that started this browser (--wait-for-parent-handle=<h>): a
// browser relaunched by its predecessor (for example after an update) waits until the
// predecessor has ended before it takes over the profile.
//
//   WaitForParentProcess(CommandLine::ForCurrentProcess());
#ifndef QUASAR_APP_PARENT_PROCESS_WAIT_WIN_H_
#define QUASAR_APP_PARENT_PROCESS_WAIT_WIN_H_

#include <stdint.h>

#include <string_view>

#include "base/command_line.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"

namespace quasar {

// How long the browser waits for its parent at most.
inline constexpr uint32_t kParentWaitTimeoutMs = 60000;

// When `command_line` has "wait-for-parent-handle": removes the switch and, if its
// value is a non-zero unsigned 32-bit decimal number naming a process handle of this
// process, waits (at most `timeout_ms`) for that process to end and closes the handle.
// Any other value is ignored. Returns true when a wait took place.
[[nodiscard]] bool WaitForParentProcess(CommandLine* command_line,
                                        uint32_t timeout_ms = kParentWaitTimeoutMs);

// Adopts `value` as an owned handle if it names a process object of this process
// (queried with NtQueryObject: values 0 and the pseudo handles are refused at once);
// otherwise returns an empty wrapper and leaves the value alone.
[[nodiscard]] base::win::ScopedHandle TakeProcessHandle(uint32_t value);

// The object type name of `handle` ("Process", "Event", ...); false when the query
// fails or the name does not fit the 168-byte answer buffer.
[[nodiscard]] bool QueryObjectTypeName(HANDLE handle, std::wstring* type_name);

}  // namespace quasar

#endif  // QUASAR_APP_PARENT_PROCESS_WAIT_WIN_H_
