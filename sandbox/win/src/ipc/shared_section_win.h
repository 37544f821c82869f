// The shared section of one target: created by the broker, filled, and announced to the
// target by writing its sizes and its handle into the target's globals
// (target_variables_win.h).
//
//   offset 0                 IPC area (control block and channels), `ipc_size` bytes
//   offset ipc_size          compiled rules (24,576 bytes), only with rules; the per-tag
//                            entries at their start are offsets from the rules' start
//   after the rules          the policy's delegate data, only with delegate data
//
//   SharedSection section;
//   if (SandboxResult r = SetUpSharedSection(process, rules, delegate, &section); r != 0)
//     return r;
//   IpcServer server(...);
//   r = server.Start(std::move(section.view), kIpcAreaSize, kIpcChannelSize);
#ifndef SANDBOX_WIN_SRC_IPC_SHARED_SECTION_WIN_H_
#define SANDBOX_WIN_SRC_IPC_SHARED_SECTION_WIN_H_

#include <stddef.h>
#include <stdint.h>

#include "base/win/scoped_handle_win.h"
#include "base/win/scoped_mapped_view_win.h"
#include "base/win/windows_include.h"
#include "sandbox/win/src/sandbox_result.h"

namespace sandbox {

struct SharedSection {
  base::win::ScopedHandle section;  // the broker's handle
  base::win::ScopedMappedView view;  // the broker's view of the whole section
  uint64_t ipc_size = 0;
  uint64_t policy_size = 0;
  uint64_t delegate_size = 0;
  uint64_t target_handle = 0;  // the handle value in the target
};

// In this order: checks the target's image markers (66, 67, 68); creates the section
// (page file, PAGE_READWRITE | SEC_COMMIT; 25) of ipc_size (8192) + 24,576 when
// `compiled_rules` is given + `delegate_size`, a total that must fit 32 bits (fatal
// otherwise); maps it (27); writes the target's copy of the rules (2 when they do not
// convert) and the delegate data; writes into the target the IPC size, the policy size
// (with rules) and the delegate size (with data) (57, 58); duplicates the section
// handle into it with access 7 (26); writes that handle into its g_shared_section (57,
// 58). `compiled_rules` is the broker's compiled-rules buffer (compiled_rules.h) or null.
[[nodiscard]] SandboxResult SetUpSharedSection(HANDLE target_process,
                                               const uint8_t* compiled_rules,
                                               const uint8_t* delegate_data,
                                               size_t delegate_size, SharedSection* out);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_IPC_SHARED_SECTION_WIN_H_
