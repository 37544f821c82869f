// The executable's own broker delegate: tasks run in order on one creation thread,
// replies only on the thread that runs them, and replies nobody ran are still deleted.
#include "sandbox/win/src/broker/broker_delegate_win.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace sandbox {
namespace {

// Adapts closures to SandboxTask. `run_` is the body and must be set; `destroyed_` may be empty
// and fires from the destructor whether or not Run was called, which lets a test observe the
// deletion of a reply that nobody ran.
class FunctionTask : public SandboxTask {
 public:
  FunctionTask(std::function<void()> run, std::function<void()> destroyed = nullptr)
      : run_(std::move(run)), destroyed_(std::move(destroyed)) {}
  ~FunctionTask() override {
    if (destroyed_) destroyed_();
  }
  void Run() override { run_(); }

 private:
  std::function<void()> run_;
  std::function<void()> destroyed_;
};

// Task and reply bodies run on two threads and share `order`, so both take `lock`. They capture
// `i` by value because the loop moves on before they run.
TEST(ThreadBrokerDelegateTest, TasksOnTheCreationThreadRepliesOnTheCaller) {
  ThreadBrokerDelegate delegate;
  std::vector<int> order;  // tasks append from the creation thread, replies from here
  std::vector<DWORD> task_threads;
  std::vector<DWORD> reply_threads;
  absl::Mutex lock;
  constexpr int kCount = 5;
  for (int i = 0; i < kCount; ++i) {
    delegate.PostTaskAndReply(
        "Test", __FILE__, __LINE__, new FunctionTask([&, i] {
          absl::MutexLock hold(&lock);
          order.push_back(i);
          task_threads.push_back(GetCurrentThreadId());
          delegate.BeforeTargetProcessCreateOnCreationThread();
        }),
        new FunctionTask([&, i] {
          absl::MutexLock hold(&lock);
          order.push_back(100 + i);
          reply_threads.push_back(GetCurrentThreadId());
        }));
  }
  int ran = 0;
  // One RunReplies call may find fewer than five replies ready, so the counts are summed; the
  // deadline keeps a lost reply from hanging the test.
  const ULONGLONG deadline = GetTickCount64() + 10000;
  while (ran < kCount && GetTickCount64() < deadline) ran += delegate.RunReplies(1000);
  ASSERT_EQ(ran, kCount);
  EXPECT_EQ(delegate.before_create_calls(), kCount);
  // Taken only once the replies have run: their bodies lock the same mutex, so holding it across
  // RunReplies would deadlock.
  absl::MutexLock hold(&lock);
  // Every task before its own reply; tasks in order; replies in order.
  std::vector<int> tasks, replies;
  for (size_t at = 0; at < order.size(); ++at) {
    (order[at] < 100 ? tasks : replies).push_back(order[at]);
    if (order[at] >= 100) {
      // Entry 102 is the reply of task 2, so 2 must stand at a smaller index. If the task is
      // missing, find returns end(), whose index is order.size(), and the check fails as well.
      auto task_at = std::find(order.begin(), order.end(), order[at] - 100);
      EXPECT_LT(task_at - order.begin(), static_cast<long>(at));
    }
  }
  EXPECT_EQ(tasks, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(replies, (std::vector<int>{100, 101, 102, 103, 104}));
  for (DWORD id : task_threads) EXPECT_EQ(id, delegate.creation_thread_id());
  for (DWORD id : reply_threads) EXPECT_EQ(id, GetCurrentThreadId());
  EXPECT_NE(delegate.creation_thread_id(), GetCurrentThreadId());
}

TEST(ThreadBrokerDelegateTest, NoReplyRunsWithoutRunReplies) {
  ThreadBrokerDelegate delegate;
  bool replied = false;
  bool reply_destroyed = false;
  base::win::ScopedHandle task_done(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  delegate.PostTaskAndReply("Test", __FILE__, __LINE__,
                            new FunctionTask([&] { SetEvent(task_done.get()); }),
                            new FunctionTask([&] { replied = true; },
                                             [&] { reply_destroyed = true; }));
  // The event marks the end of the task's body, not the queueing of its reply, hence the timeout
  // in the RunReplies call below.
  ASSERT_EQ(WaitForSingleObject(task_done.get(), 10000), WAIT_OBJECT_0);
  EXPECT_FALSE(replied);
  EXPECT_EQ(delegate.RunReplies(10000), 1);
  EXPECT_TRUE(replied);
  EXPECT_TRUE(reply_destroyed);
  EXPECT_EQ(delegate.RunReplies(0), 0) << "nothing left";
}

TEST(ThreadBrokerDelegateTest, DestructionRunsPostedTasksAndDeletesUnrunReplies) {
  bool task_ran = false;
  bool replied = false;
  bool reply_destroyed = false;
  {
    // The inner scope ends the delegate's life before the checks. The flags live outside it
    // because closures still write to them during destruction.
    ThreadBrokerDelegate delegate;
    delegate.PostTaskAndReply("Test", __FILE__, __LINE__,
                              new FunctionTask([&] { task_ran = true; }),
                              new FunctionTask([&] { replied = true; },
                                               [&] { reply_destroyed = true; }));
  }
  EXPECT_TRUE(task_ran);
  EXPECT_FALSE(replied);
  EXPECT_TRUE(reply_destroyed);
}

}  // namespace
}  // namespace sandbox
