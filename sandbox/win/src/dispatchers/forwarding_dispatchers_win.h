// The dispatchers of the calls a target forwards to its broker, added to the router
// the broker builds for each target: the file-system dispatcher for IPC tags 3 to 7
// (definitions only for the tags the rules have a list for) and the process-thread
// dispatcher for tags 8, 9 and 13 (always).
//
//   auto router = std::make_unique<IpcRouter>();
//   AddForwardingDispatchers(router.get(), config.compiled_rules(), delegate);
#ifndef SANDBOX_WIN_SRC_DISPATCHERS_FORWARDING_DISPATCHERS_WIN_H_
#define SANDBOX_WIN_SRC_DISPATCHERS_FORWARDING_DISPATCHERS_WIN_H_

#include <stdint.h>

#include "sandbox/win/src/ipc/ipc_router.h"
#include "sandbox/win/src/sandbox_api.h"

namespace sandbox {

// `compiled_rules` (the broker's form, or null) and `delegate` (may be null) are
// borrowed and outlive the router.
void AddForwardingDispatchers(IpcRouter* router, const uint8_t* compiled_rules,
                              BrokerDelegate* delegate);

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_DISPATCHERS_FORWARDING_DISPATCHERS_WIN_H_
