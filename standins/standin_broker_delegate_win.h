// StandinBrokerDelegate: the stand-in main module's BrokerDelegate. The broker's
// creation tasks run on one thread of the delegate's own ("creation thread"); each
// task's reply is queued for the module's main thread, which runs the queued replies
// while it waits for what it asked the broker for.
//
//   auto delegate = StandinBrokerDelegate::Create();
//   StandinBrokerDelegate* replies = delegate.get();
//   broker->Initialize(delegate.release());            // the broker owns it now
//   broker->StartTarget(command_line, policy, &OnSpawned, &state);
//   if (!replies->RunRepliesUntil([&] { return state.done.load(); }, 60000)) ...
//
// Threading: PostTaskAndReply may be called from any thread; RunRepliesUntil only on
// the thread that owns the replies (the one the module runs on). The destructor stops
// the creation thread after the task it is running, and deletes tasks and replies
// that never ran.
#ifndef STANDINS_STANDIN_BROKER_DELEGATE_WIN_H_
#define STANDINS_STANDIN_BROKER_DELEGATE_WIN_H_

#include <stdint.h>

#include <deque>
#include <functional>
#include <memory>
#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/win/scoped_handle_win.h"
#include "sandbox/win/src/sandbox_api.h"

namespace standins {

class StandinBrokerDelegate final : public sandbox::BrokerDelegate {
 public:
  // Starts the creation thread; null (with a log line) when it cannot be created.
  [[nodiscard]] static std::unique_ptr<StandinBrokerDelegate> Create();
  ~StandinBrokerDelegate() override;
  StandinBrokerDelegate(const StandinBrokerDelegate&) = delete;
  StandinBrokerDelegate& operator=(const StandinBrokerDelegate&) = delete;

  void PostTaskAndReply(const char* function, const char* file, int line,
                        sandbox::SandboxTask* task, sandbox::SandboxTask* reply) override;
  void BeforeTargetProcessCreateOnCreationThread() override;
  void OnCreateThreadActionCreateFailure(uint32_t windows_error) override;
  void OnCreateThreadActionDuplicateFailure(uint32_t windows_error) override;

  // Runs queued replies on the calling thread, in the order their tasks finished,
  // until `done` returns true (checked before and after every reply). False when
  // `timeout_ms` passed first.
  [[nodiscard]] bool RunRepliesUntil(const std::function<bool()>& done, uint32_t timeout_ms);

  // What the broker told the delegate, for the module's report.
  uint32_t creation_thread_id() const { return creation_thread_id_; }
  int before_create_calls() const;
  // The last error given to one of the two thread-failure operations, 0 when none.
  uint32_t last_thread_failure() const;

 private:
  using TaskPair =
      std::pair<std::unique_ptr<sandbox::SandboxTask>, std::unique_ptr<sandbox::SandboxTask>>;

  StandinBrokerDelegate() = default;
  static unsigned long __stdcall CreationThreadMain(void* self);
  void RunCreationTasks();
  bool HasTaskOrStop() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_);
  bool HasReply() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock_);

  mutable absl::Mutex lock_;
  std::deque<TaskPair> tasks_ ABSL_GUARDED_BY(lock_);
  std::deque<std::unique_ptr<sandbox::SandboxTask>> replies_ ABSL_GUARDED_BY(lock_);
  bool stopping_ ABSL_GUARDED_BY(lock_) = false;
  int before_create_calls_ ABSL_GUARDED_BY(lock_) = 0;
  uint32_t last_thread_failure_ ABSL_GUARDED_BY(lock_) = 0;
  base::win::ScopedHandle creation_thread_;
  uint32_t creation_thread_id_ = 0;
};

}  // namespace standins

#endif  // STANDINS_STANDIN_BROKER_DELEGATE_WIN_H_
