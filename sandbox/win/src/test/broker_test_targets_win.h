// Real targets of this test executable spawned through a broker, for the tests of
// what a target forwards: a broker with a recording delegate, lockdown policies, and a
// spawn that leaves the target suspended so that the test can write into it first.
//
//   BrokerTestTargets targets;
//   SandboxPolicy* policy = targets.LockdownPolicy();
//   policy->Config()->AddFileRule(1, L"C:\\data\\*");
//   SpawnedTarget target = targets.Spawn(policy, L"MyChild", {L"arg"});
//   ASSERT_EQ(target.result, 0);
//   EXPECT_EQ(targets.RunToExit(target), 0u);
#ifndef SANDBOX_WIN_SRC_TEST_BROKER_TEST_TARGETS_WIN_H_
#define SANDBOX_WIN_SRC_TEST_BROKER_TEST_TARGETS_WIN_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "sandbox/win/src/broker/broker_delegate_win.h"
#include "sandbox/win/src/broker/broker_services_win.h"

namespace sandbox::test {

// The executable's delegate, counting the failed thread creations it is told of.
class RecordingBrokerDelegate : public ThreadBrokerDelegate {
 public:
  void OnCreateThreadActionCreateFailure(uint32_t windows_error) override;
  void OnCreateThreadActionDuplicateFailure(uint32_t windows_error) override;

  int create_failures() const { return create_failures_.load(); }
  int duplicate_failures() const { return duplicate_failures_.load(); }
  uint32_t last_error() const { return last_error_.load(); }

 private:
  std::atomic<int> create_failures_{0};
  std::atomic<int> duplicate_failures_{0};
  std::atomic<uint32_t> last_error_{0};
};

struct SpawnedTarget {
  int result = -1;  // the spawn's SandboxResult
  uint32_t last_error = 0;
  uint32_t process_id = 0;
  base::win::ScopedHandle process;
  base::win::ScopedHandle thread;  // suspended
};

class BrokerTestTargets {
 public:
  // Makes and initialises a broker of its own (fatal on failure).
  BrokerTestTargets();
  ~BrokerTestTargets();
  BrokerTestTargets(const BrokerTestTargets&) = delete;
  BrokerTestTargets& operator=(const BrokerTestTargets&) = delete;

  // A policy of the tightest presets: lockdown primary token (every group but the
  // logon and integrity ones deny-only), an impersonation token of the browser's
  // access on the main thread, a lockdown job. Owned by the caller until Spawn.
  SandboxPolicy* LockdownPolicy();

  // Starts the registered child `child` (KESTREL_CHILD_MAIN) with `args` under
  // `policy` and waits up to 30 s for the spawn's reply.
  SpawnedTarget Spawn(SandboxPolicy* policy, const std::wstring& child,
                      const std::vector<std::wstring>& args = {});

  // Resumes the target and waits up to `timeout_ms` for its exit code.
  std::optional<DWORD> RunToExit(SpawnedTarget& target, DWORD timeout_ms = 30000);

  BrokerServicesBase* broker() const { return broker_.get(); }
  RecordingBrokerDelegate* delegate() const { return delegate_; }

 private:
  std::unique_ptr<BrokerServicesBase> broker_;
  RecordingBrokerDelegate* delegate_ = nullptr;  // owned by the broker
};

}  // namespace sandbox::test

#endif  // SANDBOX_WIN_SRC_TEST_BROKER_TEST_TARGETS_WIN_H_
