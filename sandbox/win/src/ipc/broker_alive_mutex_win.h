// The broker-alive mutex: one unnamed mutex per broker process, owned by the thread
// that first asks for it and never released. Each target gets a duplicate of it in its
// control block; when the broker process dies the mutex is abandoned, and a target
// waiting for an answer sees the abandonment and stops waiting.
//
// Because a mutex is abandoned also when its owning thread ends, the first call must
// come from a thread that lives as long as the broker (the browser's main thread).
#ifndef SANDBOX_WIN_SRC_IPC_BROKER_ALIVE_MUTEX_WIN_H_
#define SANDBOX_WIN_SRC_IPC_BROKER_ALIVE_MUTEX_WIN_H_

#include "base/win/windows_include.h"

namespace sandbox {

// The process-wide mutex, created (initially owned by the calling thread) on the first
// call; null, with a log line, when CreateMutexW failed (a later call tries again).
// Thread-safe. The handle stays open until the process ends.
HANDLE BrokerAliveMutex();

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_IPC_BROKER_ALIVE_MUTEX_WIN_H_
