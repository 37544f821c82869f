// The two ping calls every target may make, served by the router itself:
//   Ping1 (uint32 x): extended count 2, extended[0] = GetTickCount(), extended[1] = 2x.
//   Ping2 (in-out buffer): a 4-byte buffer's uint32 is multiplied by 3 (and copied
//   back to the target); any other size is refused.
#ifndef SANDBOX_WIN_SRC_IPC_PING_DISPATCHER_WIN_H_
#define SANDBOX_WIN_SRC_IPC_PING_DISPATCHER_WIN_H_

#include <memory>

#include "sandbox/win/src/ipc/dispatcher.h"

namespace sandbox {

std::unique_ptr<Dispatcher> MakePingDispatcher();

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_IPC_PING_DISPATCHER_WIN_H_
