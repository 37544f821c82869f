// The stand-in main module's BrokerDelegate: one creation thread, replies queued for
// the module's main thread.
#include "standins/standin_broker_delegate_win.h"

#include "base/logging.h"
#include "base/win/windows_include.h"

namespace standins {

// The thread gets a raw pointer to the delegate, which stays valid because the destructor waits
// for the thread. When the thread cannot be created, the delegate is destroyed on return and its
// destructor skips that wait, as the handle is invalid.
std::unique_ptr<StandinBrokerDelegate> StandinBrokerDelegate::Create() {
  std::unique_ptr<StandinBrokerDelegate> delegate(new StandinBrokerDelegate());
  DWORD thread_id = 0;
  delegate->creation_thread_.Set(
      CreateThread(nullptr, 0, &CreationThreadMain, delegate.get(), 0, &thread_id));
  if (!delegate->creation_thread_.is_valid()) {
    PLOG(ERROR) << "CreateThread (creation thread)";
    return nullptr;
  }
  // The new thread may already be running, but RunCreationTasks does not read this field.
  delegate->creation_thread_id_ = thread_id;
  return delegate;
}

StandinBrokerDelegate::~StandinBrokerDelegate() {
  {
    // Releasing the lock makes the waiting thread check its condition again. It must be released
    // before the wait below, because the creation thread needs it to see the stop or to queue its
    // last reply.
    absl::MutexLock hold(&lock_);
    stopping_ = true;
  }
  if (creation_thread_.is_valid() &&
      WaitForSingleObject(creation_thread_.get(), INFINITE) != WAIT_OBJECT_0) {
    PLOG(ERROR) << "WaitForSingleObject (creation thread)";
  }
  // Tasks and replies that never ran are deleted with the queues.
}

bool StandinBrokerDelegate::HasTaskOrStop() const { return stopping_ || !tasks_.empty(); }

bool StandinBrokerDelegate::HasReply() const { return !replies_.empty(); }

unsigned long __stdcall StandinBrokerDelegate::CreationThreadMain(void* self) {
  static_cast<StandinBrokerDelegate*>(self)->RunCreationTasks();
  return 0;
}

// Stop is checked before the queue, so tasks still waiting are abandoned. A task runs without the
// lock, since it may call BeforeTargetProcessCreateOnCreationThread, which takes the same
// non-recursive mutex.
void StandinBrokerDelegate::RunCreationTasks() {
  while (true) {
    TaskPair next;
    {
      absl::MutexLock hold(&lock_);
      lock_.Await(absl::Condition(this, &StandinBrokerDelegate::HasTaskOrStop));
      if (stopping_) return;
      next = std::move(tasks_.front());
      tasks_.pop_front();
    }
    if (next.first) next.first->Run();
    // The task is deleted here, on the creation thread, before its reply is queued, so a reply can
    // count on its task being finished and gone.
    next.first.reset();
    absl::MutexLock hold(&lock_);
    if (next.second) replies_.push_back(std::move(next.second));
  }
}

void StandinBrokerDelegate::PostTaskAndReply(const char* function, const char* file, int line,
                                             sandbox::SandboxTask* task,
                                             sandbox::SandboxTask* reply) {
  VLOG(1) << "task from " << (function ? function : "?") << " at " << (file ? file : "?")
          << ":" << line;
  absl::MutexLock hold(&lock_);
  // Both pointers are owned from here on. No signal is needed: absl::Mutex evaluates the waiters'
  // conditions again when it is released.
  tasks_.emplace_back(std::unique_ptr<sandbox::SandboxTask>(task),
                      std::unique_ptr<sandbox::SandboxTask>(reply));
}

void StandinBrokerDelegate::BeforeTargetProcessCreateOnCreationThread() {
  absl::MutexLock hold(&lock_);
  ++before_create_calls_;
}

void StandinBrokerDelegate::OnCreateThreadActionCreateFailure(uint32_t windows_error) {
  LOG(ERROR) << "a thread a target asked for could not be created, error " << windows_error;
  absl::MutexLock hold(&lock_);
  last_thread_failure_ = windows_error;
}

void StandinBrokerDelegate::OnCreateThreadActionDuplicateFailure(uint32_t windows_error) {
  LOG(ERROR) << "a thread a target asked for could not be handed to it, error "
             << windows_error;
  absl::MutexLock hold(&lock_);
  last_thread_failure_ = windows_error;
}

int StandinBrokerDelegate::before_create_calls() const {
  absl::MutexLock hold(&lock_);
  return before_create_calls_;
}

uint32_t StandinBrokerDelegate::last_thread_failure() const {
  absl::MutexLock hold(&lock_);
  return last_thread_failure_;
}

bool StandinBrokerDelegate::RunRepliesUntil(const std::function<bool()>& done,
                                            uint32_t timeout_ms) {
  // The deadline is kept on the tick count, the clock callers measure waits with; the
  // mutex's own deadlines follow the wall clock, which may step.
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  // The timeout limits only the waiting: a reply already queued still runs after the deadline, and
  // one that is running is not interrupted.
  while (!done()) {
    std::unique_ptr<sandbox::SandboxTask> reply;
    {
      absl::MutexLock hold(&lock_);
      // A reply, or the deadline; `done` may also turn true without a reply (a broker
      // that calls back at once), which the next round sees.
      while (replies_.empty()) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) break;
        (void)lock_.AwaitWithTimeout(absl::Condition(this, &StandinBrokerDelegate::HasReply),
                                     absl::Milliseconds(deadline - now));
      }
      // `done` is called with lock_ held here, so it must not call delegate methods that take the
      // lock.
      if (replies_.empty()) return done();
      reply = std::move(replies_.front());
      replies_.pop_front();
    }
    // Runs without the lock, so a reply may post further tasks.
    reply->Run();
  }
  return true;
}

}  // namespace standins
