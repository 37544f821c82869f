// The broker-alive mutex: one unnamed mutex per broker process, never released. Each
// target gets a duplicate of it in its control block; when the broker process dies the
// mutex is abandoned, and a target waiting for an answer sees the abandonment and
// stops waiting.
//
// A mutex is abandoned also when its owning thread ends, so it is owned by a thread of
// its own that lives exactly as long as the broker process: the first call starts that
// thread, which makes the mutex and then holds it until the process ends. Whichever
// thread starts a target's IPC first (a pool thread that later ends, for one) does not
// matter.
#ifndef SANDBOX_WIN_SRC_IPC_BROKER_ALIVE_MUTEX_WIN_H_
#define SANDBOX_WIN_SRC_IPC_BROKER_ALIVE_MUTEX_WIN_H_

#include "base/win/windows_include.h"

namespace sandbox {

// The process-wide mutex, created (owned by its holder thread) on the first call; null,
// with a log line, when the thread or the mutex cannot be made (a later call tries
// again). Thread-safe. The handle stays open until the process ends.
HANDLE BrokerAliveMutex();

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_IPC_BROKER_ALIVE_MUTEX_WIN_H_
