// JobEventsThread: the broker's one thread that owns every tracked target. It waits on
// the broker's I/O completion port, where three kinds of completion arrive:
//
//   key 1 (kJobEventsNewTarget)   a new TrackedTarget (the overlapped pointer) to keep
//   key 2 (kJobEventsDiagnostics) a DiagnosticsReceiver to answer with the policies of
//                                 all tracked targets
//   key 3 (kJobEventsStop)        leave the loop
//   any other key                 a job notification; the key is the TrackedTarget of
//                                 that job, the byte count the JOB_OBJECT_MSG_* number
//
// Keys 0 and 4, unknown job messages and an "active processes zero" message for a key
// that is not tracked are inconsistent states of the broker and end the process.
// When the loop ends (key 3, or the port closed) every remaining target is destroyed
// (its job terminated with exit code 0), then the record: the tracker and the
// wait pool.
//
// Hand-over is only by ownership transfer through the port; nothing of the thread's
// state is shared with other threads.
#ifndef SANDBOX_WIN_SRC_BROKER_JOB_EVENTS_THREAD_WIN_H_
#define SANDBOX_WIN_SRC_BROKER_JOB_EVENTS_THREAD_WIN_H_

#include <stdint.h>

#include <memory>
#include <vector>

#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "sandbox/win/src/broker/tracked_target_win.h"
#include "sandbox/win/src/ipc/wait_pool_win.h"
#include "sandbox/win/src/sandbox_api.h"

namespace sandbox {

inline constexpr ULONG_PTR kJobEventsNewTarget = 1;
inline constexpr ULONG_PTR kJobEventsDiagnostics = 2;
inline constexpr ULONG_PTR kJobEventsStop = 3;

// The exit code of a target whose process went over the job's memory limit.
inline constexpr UINT kTargetMemoryLimitExitCode = 7012;

// What the thread is given; owned by the thread once it runs.
struct JobEventsRecord {
  HANDLE port = nullptr;  // the broker's completion port (the broker owns it)
  std::unique_ptr<TargetTracker> tracker;  // may be null
  // The waits of every target's IPC server; destroyed after the last target.
  std::unique_ptr<WaitPool> wait_pool;
};

class JobEventsThread {
 public:
  // Starts the thread with `record`. Returns the thread handle, or an empty handle
  // (logged, last error kept) when the thread cannot be created; the record is then
  // destroyed here.
  [[nodiscard]] static base::win::ScopedHandle Start(std::unique_ptr<JobEventsRecord> record);

 private:
  explicit JobEventsThread(std::unique_ptr<JobEventsRecord> record);
  ~JobEventsThread();
  static DWORD WINAPI ThreadMain(void* self);
  void Run();
  void OnDiagnostics(DiagnosticsReceiver* receiver);
  void OnJobMessage(ULONG_PTR key, DWORD message);
  std::vector<std::unique_ptr<TrackedTarget>>::iterator Find(ULONG_PTR key);

  std::unique_ptr<JobEventsRecord> record_;
  std::vector<std::unique_ptr<TrackedTarget>> targets_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_JOB_EVENTS_THREAD_WIN_H_
