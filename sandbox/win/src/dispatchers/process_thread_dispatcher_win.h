// ProcessThreadDispatcher: the broker's handlers of the thread, token and thread-
// creation calls a target forwards (IPC tags 8, 9 and 13), which every target may make
// whatever its rules.
//
//   8  NtOpenThread (desired access, thread id): opens the thread with the client id
//      {the target's process id, the thread id} and hands it over only when it belongs
//      to the target, so that a target reaches no thread but its own.
//   9  NtOpenProcessTokenEx (desired access, attributes): opens the target's own
//      primary token, with the target's attributes less OBJ_INHERIT and
//      OBJ_KERNEL_HANDLE (as the file handlers take them).
//   13 CreateThread (stack size, start address, parameter, creation flags): creates
//      the thread in the target (CreateRemoteThread); a null start address is refused.
//      A thread that cannot be created, or not handed over, is reported to the
//      BrokerDelegate; the answer carries 0, the creation's Windows error, or
//      ERROR_ACCESS_DENIED (5) when the hand-over failed, and extended[0] = the new
//      thread's id.
// Opened handles are duplicated into the target with their own access and closed here.
// Tags 8 and 9 answer an NTSTATUS, 13 a Windows error.
//
// The interceptions of these tags are part of every target's basic set, so
// SetupService has nothing to add.
//
// Handlers run on wait-pool threads, several at once, and keep no state.
#ifndef SANDBOX_WIN_SRC_DISPATCHERS_PROCESS_THREAD_DISPATCHER_WIN_H_
#define SANDBOX_WIN_SRC_DISPATCHERS_PROCESS_THREAD_DISPATCHER_WIN_H_

#include "sandbox/win/src/ipc/dispatcher.h"
#include "sandbox/win/src/sandbox_api.h"
#include "sandbox/win/src/target/process_thread_interceptors_win.h"

namespace sandbox {

class ProcessThreadDispatcher final : public Dispatcher {
 public:
  // `delegate` (borrowed, may be null) hears of failed thread creations; it outlives
  // every target.
  explicit ProcessThreadDispatcher(BrokerDelegate* delegate);

  // For tests: the token handler calls `function` instead of the system's
  // NtOpenProcessTokenEx (null: the system's again). Thread-safe.
  static void SetOpenProcessTokenForTesting(NtOpenProcessTokenExFunction function);

 private:
  static bool OnOpenThread(Dispatcher* self, IpcInfo* info, const IpcParams& params);
  static bool OnOpenProcessToken(Dispatcher* self, IpcInfo* info, const IpcParams& params);
  static bool OnCreateThread(Dispatcher* self, IpcInfo* info, const IpcParams& params);

  BrokerDelegate* delegate_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_DISPATCHERS_PROCESS_THREAD_DISPATCHER_WIN_H_
