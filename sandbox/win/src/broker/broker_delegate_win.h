// ThreadBrokerDelegate: the BrokerDelegate this executable uses itself (and its tests):
// one creation thread that runs the broker's creation tasks in order, and a reply
// queue that the caller drains on its own thread with RunReplies. A main module brings
// its own delegate with its own task runners; this one only has to keep the broker's
// three contexts apart (caller, creation thread, job-events thread).
//
//   auto* delegate = new ThreadBrokerDelegate();
//   broker->Initialize(delegate);             // the broker owns the delegate
//   broker->StartTarget(command_line, policy, OnSpawned, &state);
//   while (!state.done) delegate->RunReplies(INFINITE);   // OnSpawned runs here
//
// Replies run only inside RunReplies, on the thread that calls it; spawns must come
// from that same thread.
#ifndef SANDBOX_WIN_SRC_BROKER_BROKER_DELEGATE_WIN_H_
#define SANDBOX_WIN_SRC_BROKER_BROKER_DELEGATE_WIN_H_

#include <stdint.h>

#include <atomic>
#include <deque>
#include <memory>

#include "absl/synchronization/mutex.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "sandbox/win/src/sandbox_api.h"

namespace sandbox {

class ThreadBrokerDelegate : public BrokerDelegate {
 public:
  // Starts the creation thread (fatal when it cannot be created).
  ThreadBrokerDelegate();
  // Runs the tasks already posted, stops the creation thread and deletes the replies
  // that nobody ran (each reply's destructor cleans up what it holds).
  ~ThreadBrokerDelegate() override;
  ThreadBrokerDelegate(const ThreadBrokerDelegate&) = delete;
  ThreadBrokerDelegate& operator=(const ThreadBrokerDelegate&) = delete;

  void PostTaskAndReply(const char* function, const char* file, int line, SandboxTask* task,
                        SandboxTask* reply) override;
  void BeforeTargetProcessCreateOnCreationThread() override;
  void OnCreateThreadActionCreateFailure(uint32_t windows_error) override;
  void OnCreateThreadActionDuplicateFailure(uint32_t windows_error) override;

  // Waits up to `timeout_ms` for a reply to be ready, then runs every ready reply on
  // the calling thread (each once, then deleted). Returns how many ran.
  int RunReplies(DWORD timeout_ms);

  DWORD creation_thread_id() const { return creation_thread_id_; }
  int before_create_calls() const { return before_create_calls_.load(); }

 private:
  struct Work {
    std::unique_ptr<SandboxTask> task;
    std::unique_ptr<SandboxTask> reply;
  };
  static DWORD WINAPI CreationThreadMain(void* self);
  void RunCreationThread();

  absl::Mutex lock_;
  std::deque<Work> tasks_ ABSL_GUARDED_BY(lock_);
  std::deque<std::unique_ptr<SandboxTask>> replies_ ABSL_GUARDED_BY(lock_);
  bool stopping_ ABSL_GUARDED_BY(lock_) = false;
  base::win::ScopedHandle task_ready_;   // auto-reset: a task or the stop was posted
  base::win::ScopedHandle reply_ready_;  // manual-reset: set while replies wait
  base::win::ScopedHandle creation_thread_;
  DWORD creation_thread_id_ = 0;
  std::atomic<int> before_create_calls_{0};
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_BROKER_DELEGATE_WIN_H_
