// IntervalWorker on a Win32 thread and semaphore.
#include "faultbay/util/thread/interval_worker_win.h"

#include <cmath>

#include "base/logging.h"
#include "base/win/windows_include.h"

namespace faultbay {

namespace internal {

unsigned long WaitMilliseconds(double seconds) {
  if (std::isinf(seconds) && seconds > 0) return INFINITE;
  const double ms = seconds * 1000.0;
  // Written this way round so that NaN also gives 0, as zero and negative values do.
  if (!(ms > 0)) return 0;
  // A finite interval must not turn into INFINITE by rounding.
  if (ms >= static_cast<double>(INFINITE - 1)) return INFINITE - 1;
  return static_cast<unsigned long>(ms);
}

}  // namespace internal

IntervalWorker::IntervalWorker(Delegate* delegate, double work_interval)
    : delegate_(delegate), work_interval_(work_interval) {}

IntervalWorker::~IntervalWorker() { Stop(); }

void IntervalWorker::Start(double initial_delay) {
  CHECK(!running_.load());
  initial_delay_ = initial_delay;
  // Set before the thread exists: Run tests it and could otherwise end without a pass.
  running_.store(true);
  {
    absl::MutexLock lock(&semaphore_lock_);
    semaphore_.Set(CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr));
    if (!semaphore_.is_valid()) PLOG(FATAL) << "CreateSemaphore";
  }
  thread_.Set(CreateThread(nullptr, 0, &IntervalWorker::ThreadMain, this, 0, nullptr));
  if (!thread_.is_valid()) PLOG(FATAL) << "CreateThread";
}

void IntervalWorker::WakeNow() {
  do_work_now_.store(true);
  absl::MutexLock lock(&semaphore_lock_);
  if (semaphore_.is_valid() && !ReleaseSemaphore(semaphore_.get(), 1, nullptr)) {
    PLOG(ERROR) << "ReleaseSemaphore";
  }
}

void IntervalWorker::Stop() {
  // Also returns here for a worker that was never started.
  if (!running_.exchange(false)) return;
  {
    absl::MutexLock lock(&semaphore_lock_);
    if (!ReleaseSemaphore(semaphore_.get(), 1, nullptr)) PLOG(ERROR) << "ReleaseSemaphore";
  }
  // Waits without the lock, so that a pass calling WakeNow can finish. A pass must not call Stop,
  // as it would wait for its own thread.
  if (WaitForSingleObject(thread_.get(), INFINITE) != WAIT_OBJECT_0) {
    PLOG(FATAL) << "WaitForSingleObject";
  }
  thread_.Close();
  absl::MutexLock lock(&semaphore_lock_);
  semaphore_.Close();
}

unsigned long __stdcall IntervalWorker::ThreadMain(void* self) {
  static_cast<IntervalWorker*>(self)->Run();
  return 0;
}

void IntervalWorker::Wait(double seconds) {
  DWORD result = WaitForSingleObject(semaphore_.get(), internal::WaitMilliseconds(seconds));
  if (result != WAIT_OBJECT_0 && result != WAIT_TIMEOUT) PLOG(FATAL) << "WaitForSingleObject";
}

void IntervalWorker::Run() {
  if (initial_delay_ > 0) Wait(initial_delay_);
  // Tested after each wait, so a Stop during a delay ends the thread without a pass unless a
  // wake-up is pending.
  while (running_.load() || do_work_now_.load()) {
    delegate_->DoPass();
    // Clearing the flag loses no wake-up while the worker runs: WakeNow also releases the
    // semaphore, which ends the next wait.
    do_work_now_.store(false);
    // The interval counts from the end of a pass: with 900 s and a 20 s pass, starts lie 920 s
    // apart.
    Wait(work_interval_);
  }
}

}  // namespace faultbay
