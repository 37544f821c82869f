// WaitPool: the thread-pool waits of a broker's IPC servers, kept as {owner, wait}
// pairs so that all waits of one server (one target) can be removed together.
//
//   WaitPool pool;
//   if (!pool.Register(server, ping_event, &OnPing, context)) ...
//   ...
//   pool.UnregisterAll(server);  // no callback of `server` runs after this returns
//
// Callbacks run on system thread-pool threads, in parallel with each other.
// Thread-safe: the list is guarded by an SRW lock, which is never held while a wait is
// unregistered (that waits for a running callback, which may itself use the pool).
#ifndef SANDBOX_WIN_SRC_IPC_WAIT_POOL_WIN_H_
#define SANDBOX_WIN_SRC_IPC_WAIT_POOL_WIN_H_

#include <vector>

#include "absl/base/thread_annotations.h"
#include "base/win/scoped_srw_lock_win.h"
#include "base/win/scoped_wait_registration_win.h"
#include "base/win/windows_include.h"

namespace sandbox {

class WaitPool {
 public:
  WaitPool() = default;
  // Unregisters every wait that is left.
  ~WaitPool();
  WaitPool(const WaitPool&) = delete;
  WaitPool& operator=(const WaitPool&) = delete;

  // Registers a wait on `object` with no time-out: `callback(context, FALSE)` runs on a
  // pool thread each time the object is signalled, until the owner's waits are
  // unregistered. False, with a log line, when RegisterWaitForSingleObject fails.
  [[nodiscard]] bool Register(const void* owner, HANDLE object, WAITORTIMERCALLBACK callback,
                              void* context);

  // Removes every wait registered for `owner` (UnregisterWaitEx with
  // INVALID_HANDLE_VALUE), returning once their running callbacks have finished. Must
  // not be called from one of those callbacks.
  void UnregisterAll(const void* owner);

  // Number of waits registered for `owner`.
  size_t CountFor(const void* owner);

 private:
  struct Entry {
    const void* owner;
    base::win::ScopedWaitRegistration wait;
  };
  base::win::SrwLock lock_;
  std::vector<Entry> waits_ ABSL_GUARDED_BY(lock_);
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_IPC_WAIT_POOL_WIN_H_
