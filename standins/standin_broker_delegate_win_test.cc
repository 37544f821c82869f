// StandinBrokerDelegate: tasks on its creation thread, replies on the thread that
// waits for them, in order, and nothing run or leaked after the delegate is gone.
#include "standins/standin_broker_delegate_win.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "base/win/windows_include.h"

namespace standins {
namespace {

struct Journal {
  std::atomic<int> runs{0};
  std::atomic<int> deletions{0};
  std::vector<DWORD> task_threads;   // written by tasks (creation thread only)
  std::vector<int> reply_order;      // written by replies (waiting thread only)
  std::vector<DWORD> reply_threads;
};

class RecordingTask : public sandbox::SandboxTask {
 public:
  RecordingTask(Journal* journal, int id, bool is_reply, HANDLE gate = nullptr)
      : journal_(journal), id_(id), is_reply_(is_reply), gate_(gate) {}
  ~RecordingTask() override { ++journal_->deletions; }
  void Run() override {
    ++journal_->runs;
    if (gate_ != nullptr) WaitForSingleObject(gate_, INFINITE);
    if (is_reply_) {
      journal_->reply_order.push_back(id_);
      journal_->reply_threads.push_back(GetCurrentThreadId());
    } else {
      journal_->task_threads.push_back(GetCurrentThreadId());
    }
  }

 private:
  Journal* journal_;
  int id_;
  bool is_reply_;
  HANDLE gate_;
};

TEST(StandinBrokerDelegateTest, TasksOnTheCreationThreadRepliesOnTheWaiter) {
  Journal journal;
  {
    std::unique_ptr<StandinBrokerDelegate> delegate = StandinBrokerDelegate::Create();
    ASSERT_TRUE(delegate);
    ASSERT_NE(delegate->creation_thread_id(), 0u);
    ASSERT_NE(delegate->creation_thread_id(), GetCurrentThreadId());
    for (int id = 1; id <= 3; ++id) {
      delegate->PostTaskAndReply("Test", __FILE__, __LINE__,
                                 new RecordingTask(&journal, id, false),
                                 new RecordingTask(&journal, id, true));
    }
    EXPECT_TRUE(delegate->RunRepliesUntil([&] { return journal.reply_order.size() == 3; },
                                          30000));
    EXPECT_EQ(journal.reply_order, (std::vector<int>{1, 2, 3}));
    for (DWORD thread : journal.task_threads) EXPECT_EQ(thread, delegate->creation_thread_id());
    for (DWORD thread : journal.reply_threads) EXPECT_EQ(thread, GetCurrentThreadId());
    EXPECT_EQ(journal.runs.load(), 6);
    // Each ran once and was deleted right after.
    EXPECT_EQ(journal.deletions.load(), 6);

    // The broker's hook and failure reports are kept for the module's report.
    EXPECT_EQ(delegate->before_create_calls(), 0);
    delegate->BeforeTargetProcessCreateOnCreationThread();
    delegate->BeforeTargetProcessCreateOnCreationThread();
    EXPECT_EQ(delegate->before_create_calls(), 2);
    EXPECT_EQ(delegate->last_thread_failure(), 0u);
    delegate->OnCreateThreadActionCreateFailure(8);
    EXPECT_EQ(delegate->last_thread_failure(), 8u);
    delegate->OnCreateThreadActionDuplicateFailure(6);
    EXPECT_EQ(delegate->last_thread_failure(), 6u);
  }
}

TEST(StandinBrokerDelegateTest, WaitEndsAtItsDeadlineOrWhenAlreadyDone) {
  std::unique_ptr<StandinBrokerDelegate> delegate = StandinBrokerDelegate::Create();
  ASSERT_TRUE(delegate);
  // Done before anything runs (a broker that called back at once).
  EXPECT_TRUE(delegate->RunRepliesUntil([] { return true; }, 0));
  // Nothing ever makes it done: it waits out the whole time on the tick count.
  const ULONGLONG start = GetTickCount64();
  EXPECT_FALSE(delegate->RunRepliesUntil([] { return false; }, 200));
  EXPECT_GE(GetTickCount64() - start, 200u);
}

TEST(StandinBrokerDelegateTest, DestructionDeletesWhatNeverRan) {
  Journal journal;
  base::win::ScopedHandle gate(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(gate.is_valid());
  {
    std::unique_ptr<StandinBrokerDelegate> delegate = StandinBrokerDelegate::Create();
    ASSERT_TRUE(delegate);
    // The first task holds the creation thread until the gate opens, so that the
    // second task and both replies are still queued when the delegate is destroyed
    // (the second task may still run before the thread sees the stop).
    delegate->PostTaskAndReply("Test", __FILE__, __LINE__,
                               new RecordingTask(&journal, 1, false, gate.get()),
                               new RecordingTask(&journal, 1, true));
    delegate->PostTaskAndReply("Test", __FILE__, __LINE__, new RecordingTask(&journal, 2, false),
                               new RecordingTask(&journal, 2, true));
    // Polls, with a deadline, until the creation thread is inside the first task.
    const ULONGLONG deadline = GetTickCount64() + 30000;
    while (journal.runs.load() == 0 && GetTickCount64() < deadline) Sleep(1);
    ASSERT_EQ(journal.runs.load(), 1);
    // Let the running task finish while the destructor waits for the thread.
    ASSERT_TRUE(SetEvent(gate.get()));
  }
  // No reply runs without a thread waiting for it, and every task and reply was
  // deleted exactly once, whether it ran or not.
  EXPECT_GE(journal.task_threads.size(), 1u);
  EXPECT_LE(journal.task_threads.size(), 2u);
  EXPECT_TRUE(journal.reply_order.empty());
  EXPECT_EQ(journal.deletions.load(), 4);
}

}  // namespace
}  // namespace standins
