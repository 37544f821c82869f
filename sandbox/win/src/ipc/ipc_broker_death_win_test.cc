// A target whose broker dies while it waits for an answer: the broker is itself a child
// of the test (so that it can be killed), and starts the target as a grandchild. The
// target must give up within about a second, mark its channel abandoned and clear the
// control block's mutex handle.
#include <gtest/gtest.h>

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

// Tag 8 {uint32}: sets `entered` and never answers.
class StuckDispatcher : public Dispatcher {
 public:
  StuckDispatcher() { AddDefinition({IpcTag::kNtOpenThread, {kIpcParamUint32}, &Handle}); }
  HANDLE entered = nullptr;

 private:
  static bool Handle(Dispatcher* self, IpcInfo*, const IpcParams&) {
    SetEvent(static_cast<StuckDispatcher*>(self)->entered);
    Sleep(INFINITE);  // the broker is killed while this call is stuck
    return true;
  }
};

enum DeathExit : int {
  kDeathOk = 0,
  kDeathNoArea = 210,
  kDeathWrongResult = 211,
  kDeathChannelNotAbandoned = 212,
  kDeathMutexKept = 213,
  kDeathBadArgs = 214,
  kDeathSetupFailed = 215,
  kDeathPidFile = 216,
};

// The target: one call that the broker never answers.
KESTREL_CHILD_MAIN(IpcDeathTargetChild) {
  void* area = TargetIpcArea();
  if (!area) return kDeathNoArea;
  const IpcArg arg = IpcArg::Uint32(21);
  IpcAnswer answer = {};
  if (ForwardCall(area, IpcTag::kNtOpenThread, &arg, 1, &answer) != kSandboxIpcChannelError) {
    return kDeathWrongResult;
  }
  auto* block = static_cast<ChannelControlBlock*>(area);
  int abandoned = 0;
  for (uint64_t i = 0; i < block->channel_count; ++i) {
    abandoned += block->channels[i].state == kChannelAbandoned;
  }
  if (abandoned != 1) return kDeathChannelNotAbandoned;
  if (block->broker_alive_mutex != 0) return kDeathMutexKept;
  return kDeathOk;
}

// The broker: args are the inherited "entered" event's value and a file for the
// target's process id. Serves until it is killed.
KESTREL_CHILD_MAIN(IpcDeathBrokerChild) {
  if (args.size() != 2) return kDeathBadArgs;
  WaitPool pool;
  IpcRouter router;
  auto* stuck = static_cast<StuckDispatcher*>(
      router.AddDispatcher(std::make_unique<StuckDispatcher>(), {IpcTag::kNtOpenThread}));
  stuck->entered = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(args[0])));
  auto target = test::StartIpcTarget("IpcDeathTargetChild", {}, &pool, &router);
  if (!target) return kDeathSetupFailed;
  if (!kestrel_test::WriteFileBytes(args[1], std::to_string(target->child.pid()))) {
    return kDeathPidFile;
  }
  Sleep(INFINITE);
  return kDeathOk;
}

TEST(IpcBrokerDeathTest, WaitingTargetStopsWithinAboutOneSecond) {
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  base::win::ScopedHandle entered(CreateEventW(&inheritable, TRUE, FALSE, nullptr));
  ASSERT_TRUE(entered.is_valid());
  kestrel_test::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::wstring pid_file = dir.path() + L"\\target.pid";
  kestrel_test::SpawnOptions options;
  options.inherit = {entered.get()};
  auto broker = kestrel_test::SpawnChild(
      "IpcDeathBrokerChild",
      {std::to_wstring(reinterpret_cast<uintptr_t>(entered.get())), pid_file}, options);
  ASSERT_TRUE(broker);
  // The target's call is in the broker's handler, so the target is waiting.
  HANDLE waits[] = {entered.get(), broker->process()};
  ASSERT_EQ(WaitForMultipleObjects(2, waits, FALSE, 20000), WAIT_OBJECT_0)
      << "broker exit code " << broker->WaitForExit(0).value_or(0);
  auto pid_text = kestrel_test::ReadFileBytes(pid_file);
  ASSERT_TRUE(pid_text);
  base::win::ScopedHandle target(
      OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                  static_cast<DWORD>(std::stoul(*pid_text))));
  ASSERT_TRUE(target.is_valid());

  const ULONGLONG killed_at = GetTickCount64();
  broker->Terminate(1);
  const DWORD wait = WaitForSingleObject(target.get(), 10000);
  const ULONGLONG stopped_after = GetTickCount64() - killed_at;
  if (wait != WAIT_OBJECT_0) TerminateProcess(target.get(), 1);
  ASSERT_EQ(wait, WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(target.get(), &code));
  EXPECT_EQ(code, uint32_t{kDeathOk});
  // One answer time-out (1 s) at most, plus the target's exit.
  EXPECT_LE(stopped_after, 2500u);
  RecordProperty("stopped_after_ms", static_cast<int>(stopped_after));
}

}  // namespace
}  // namespace sandbox
