// The executable's own broker delegate: a creation thread and a reply queue.
#include "sandbox/win/src/broker/broker_delegate_win.h"

#include "base/logging.h"

namespace sandbox {

ThreadBrokerDelegate::ThreadBrokerDelegate()
    : task_ready_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      reply_ready_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  CHECK(task_ready_.is_valid() && reply_ready_.is_valid())
      << "CreateEventW: " << logging::ErrorCodeText(GetLastError());
  creation_thread_.Set(CreateThread(nullptr, 0, &CreationThreadMain, this, 0, &creation_thread_id_));
  CHECK(creation_thread_.is_valid())
      << "CreateThread(creation thread): " << logging::ErrorCodeText(GetLastError());
}

ThreadBrokerDelegate::~ThreadBrokerDelegate() {
  {
    absl::MutexLock hold(&lock_);
    stopping_ = true;
  }
  SetEvent(task_ready_.get());
  CHECK_EQ(WaitForSingleObject(creation_thread_.get(), INFINITE), WAIT_OBJECT_0);
  std::deque<std::unique_ptr<SandboxTask>> left;
  {
    absl::MutexLock hold(&lock_);
    left.swap(replies_);
  }
  // Destroyed outside the lock: a reply's destructor may do real work.
  left.clear();
}

DWORD WINAPI ThreadBrokerDelegate::CreationThreadMain(void* self) {
  static_cast<ThreadBrokerDelegate*>(self)->RunCreationThread();
  return 0;
}

void ThreadBrokerDelegate::RunCreationThread() {
  for (;;) {
    Work work;
    {
      absl::MutexLock hold(&lock_);
      if (!tasks_.empty()) {
        work = std::move(tasks_.front());
        tasks_.pop_front();
      } else if (stopping_) {
        return;
      }
    }
    if (!work.task) {
      WaitForSingleObject(task_ready_.get(), INFINITE);
      continue;
    }
    work.task->Run();
    work.task.reset();
    {
      absl::MutexLock hold(&lock_);
      replies_.push_back(std::move(work.reply));
    }
    SetEvent(reply_ready_.get());
  }
}

void ThreadBrokerDelegate::PostTaskAndReply(const char* function, const char* file, int line,
                                            SandboxTask* task, SandboxTask* reply) {
  CHECK(task && reply) << "PostTaskAndReply from " << function;
  VLOG(2) << "creation task posted by " << function << " (" << file << ":" << line << ")";
  {
    absl::MutexLock hold(&lock_);
    tasks_.push_back(Work{std::unique_ptr<SandboxTask>(task), std::unique_ptr<SandboxTask>(reply)});
  }
  SetEvent(task_ready_.get());
}

void ThreadBrokerDelegate::BeforeTargetProcessCreateOnCreationThread() {
  CHECK_EQ(GetCurrentThreadId(), creation_thread_id_) << "not on the creation thread";
  before_create_calls_.fetch_add(1);
}

void ThreadBrokerDelegate::OnCreateThreadActionCreateFailure(uint32_t windows_error) {
  LOG_CODE(ERROR, windows_error) << "a thread a target asked for could not be created";
}

void ThreadBrokerDelegate::OnCreateThreadActionDuplicateFailure(uint32_t windows_error) {
  LOG_CODE(ERROR, windows_error) << "a thread a target asked for could not be handed to it";
}

int ThreadBrokerDelegate::RunReplies(DWORD timeout_ms) {
  if (WaitForSingleObject(reply_ready_.get(), timeout_ms) != WAIT_OBJECT_0) return 0;
  std::deque<std::unique_ptr<SandboxTask>> ready;
  {
    absl::MutexLock hold(&lock_);
    ready.swap(replies_);
    ResetEvent(reply_ready_.get());
  }
  for (std::unique_ptr<SandboxTask>& reply : ready) {
    reply->Run();
    reply.reset();
  }
  return static_cast<int>(ready.size());
}

}  // namespace sandbox
