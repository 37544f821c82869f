// IntervalWorker: a thread that runs a delegate's pass after an initial delay and then
// once per work interval, and that can be woken early or stopped.
//
//   class Uploader : public IntervalWorker::Delegate {
//     void DoPass() override { ... }
//   };
//   Uploader uploader;
//   IntervalWorker worker(&uploader, 900.0);   // infinity: only when woken
//   worker.Start(0.0);                         // first pass at once
//   worker.WakeNow();                          // another pass soon
//   worker.Stop();                             // waits for a pass in progress
//
// The thread sleeps on a semaphore between passes; a wake-up and a time-out both
// lead to the next pass. A wake-up during a pass leads to one more pass right after
// it, so news delivered while a pass runs is never missed.
#ifndef FAULTBAY_UTIL_THREAD_INTERVAL_WORKER_WIN_H_
#define FAULTBAY_UTIL_THREAD_INTERVAL_WORKER_WIN_H_

#include <atomic>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/win/scoped_handle_win.h"
#include "faultbay/util/thread/interval_worker_delegate.h"

namespace faultbay {

class IntervalWorker {
 public:
  using Delegate = IntervalWorkerDelegate;

  // `work_interval` in seconds; infinity means that passes after the first happen only
  // when woken. The delegate must outlive the worker's thread.
  IntervalWorker(Delegate* delegate, double work_interval);
  IntervalWorker(const IntervalWorker&) = delete;
  IntervalWorker& operator=(const IntervalWorker&) = delete;
  // Stops the thread if it still runs.
  ~IntervalWorker();

  // Starts the thread; its first pass follows after `initial_delay` seconds (infinity:
  // only when woken). Failing to create the semaphore or the thread is fatal.
  void Start(double initial_delay) ABSL_LOCKS_EXCLUDED(semaphore_lock_);
  // Asks for a pass as soon as the thread is free. Any thread may call it.
  void WakeNow() ABSL_LOCKS_EXCLUDED(semaphore_lock_);
  // Ends the thread after the pass in progress, if any, and waits for it.
  void Stop() ABSL_LOCKS_EXCLUDED(semaphore_lock_);

  // False from Stop on; a long pass checks it to end early.
  bool is_running() const { return running_.load(); }

 private:
  static unsigned long __stdcall ThreadMain(void* self);
  void Run();
  // Waits on the semaphore for `seconds`; a time-out and a signal both return.
  // The handle stays open until Stop has seen this thread end, so the read needs no
  // lock.
  void Wait(double seconds) ABSL_NO_THREAD_SAFETY_ANALYSIS;

  Delegate* const delegate_;
  const double work_interval_;
  double initial_delay_ = 0.0;
  std::atomic<bool> running_{false};
  std::atomic<bool> do_work_now_{false};
  // Guards the semaphore handle between WakeNow on other threads and Stop, which
  // closes it.
  absl::Mutex semaphore_lock_;
  base::win::ScopedHandle semaphore_ ABSL_GUARDED_BY(semaphore_lock_);
  base::win::ScopedHandle thread_;
};

namespace internal {
// Seconds to a wait time-out in whole milliseconds; infinity is INFINITE.
unsigned long WaitMilliseconds(double seconds);
}  // namespace internal

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_THREAD_INTERVAL_WORKER_WIN_H_
