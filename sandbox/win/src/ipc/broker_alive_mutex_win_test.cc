// The broker-alive mutex outlives the thread that first started a target's IPC: a
// broker (a child of the test, so that the mutex is made afresh) starts its first
// target from a thread that then ends, and a target started afterwards still gets the
// answer to a call that takes longer than its one-second look at the mutex.
#include "sandbox/win/src/ipc/broker_alive_mutex_win.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/win/scoped_handle_win.h"
#include "sandbox/win/src/ipc/ipc_router.h"
#include "sandbox/win/src/ipc/wait_pool_win.h"
#include "sandbox/win/src/target/ipc_client_win.h"
#include "sandbox/win/src/target/target_shared_memory_win.h"
#include "sandbox/win/src/test/ipc_test_target_win.h"
#include "test/child_process.h"

namespace sandbox {
namespace {

constexpr uint32_t kSlowAnswer = 77;

// Tag 8 {uint32}: answers after 1.5 s, past the target's first look at the mutex.
class SlowDispatcher : public Dispatcher {
 public:
  SlowDispatcher() { AddDefinition({IpcTag::kNtOpenThread, {kIpcParamUint32}, &Handle}); }

 private:
  static bool Handle(Dispatcher*, IpcInfo* info, const IpcParams&) {
    Sleep(1500);  // the answer is late on purpose
    info->answer.extended_count = 1;
    info->answer.extended[0] = kSlowAnswer;
    return true;
  }
};

enum MutexExit : int {
  kMutexOk = 0,
  kMutexNoArea = 220,
  kMutexCallFailed = 221,
  kMutexWrongAnswer = 222,
  kMutexFirstTargetFailed = 223,
  kMutexSecondTargetFailed = 224,
  kMutexNoThread = 225,
  kMutexTargetDidNotEnd = 226,
};

// A target with no call of its own.
KESTREL_CHILD_MAIN(BrokerAliveQuietTarget) { return kMutexOk; }

// A target whose one call is answered late.
KESTREL_CHILD_MAIN(BrokerAliveSlowCallTarget) {
  void* area = TargetIpcArea();
  if (!area) return kMutexNoArea;
  const IpcArg arg = IpcArg::Uint32(1);
  IpcAnswer answer = {};
  if (ForwardCall(area, IpcTag::kNtOpenThread, &arg, 1, &answer) != kSandboxOk) {
    return kMutexCallFailed;
  }
  return answer.extended_count == 1 && answer.extended[0] == kSlowAnswer ? kMutexOk
                                                                         : kMutexWrongAnswer;
}

struct FirstTarget {
  WaitPool* pool;
  IpcRouter* router;
  std::optional<test::IpcTestTarget> target;
};

DWORD WINAPI StartFirstTarget(void* parameter) {
  auto* first = static_cast<FirstTarget*>(parameter);
  auto target = test::StartIpcTarget("BrokerAliveQuietTarget", {}, first->pool, first->router);
  if (target) first->target.emplace(std::move(*target));
  return 0;
}

// The broker: the first target's IPC starts on a thread that ends at once; the second
// target, started after that thread has gone, must still be answered. Returns the
// second target's exit code.
KESTREL_CHILD_MAIN(BrokerAliveMutexBrokerChild) {
  WaitPool pool;
  IpcRouter router;
  router.AddDispatcher(std::make_unique<SlowDispatcher>(), {IpcTag::kNtOpenThread});
  FirstTarget first{&pool, &router, std::nullopt};
  {
    base::win::ScopedHandle thread(CreateThread(nullptr, 0, &StartFirstTarget, &first, 0, nullptr));
    if (!thread.is_valid()) return kMutexNoThread;
    WaitForSingleObject(thread.get(), INFINITE);
  }
  if (!first.target) return kMutexFirstTargetFailed;
  auto second = test::StartIpcTarget("BrokerAliveSlowCallTarget", {}, &pool, &router);
  if (!second) return kMutexSecondTargetFailed;
  const std::optional<DWORD> code = second->child.WaitForExit(20000);
  if (!code) return kMutexTargetDidNotEnd;
  return static_cast<int>(*code);
}

TEST(BrokerAliveMutexTest, OutlivesTheThreadThatFirstStartedATarget) {
  auto broker = kestrel_test::SpawnChild("BrokerAliveMutexBrokerChild", {});
  ASSERT_TRUE(broker);
  EXPECT_EQ(broker->WaitForExit(40000).value_or(1), uint32_t{kMutexOk})
      << "221: the target took the broker for dead";
}

// In this process: the mutex is one, whichever thread asks, and it is held (a wait on
// it from here, another thread than its holder, times out).
TEST(BrokerAliveMutexTest, OneMutexHeldByItsOwnThread) {
  HANDLE mutex = nullptr;
  base::win::ScopedHandle thread(CreateThread(
      nullptr, 0,
      [](void* out) -> DWORD {
        *static_cast<HANDLE*>(out) = BrokerAliveMutex();
        return 0;
      },
      &mutex, 0, nullptr));
  ASSERT_TRUE(thread.is_valid());
  ASSERT_EQ(WaitForSingleObject(thread.get(), 10000), WAIT_OBJECT_0);
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(BrokerAliveMutex(), mutex);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "owned by nobody, or abandoned";
}

}  // namespace
}  // namespace sandbox
