// BrokerServicesBase: the browser process's BrokerServices. It spawns targets (child
// processes of this executable, created suspended under a restricted token, in a job,
// optionally on an alternate desktop, with the policy applied to them before they
// run), keeps one shared PolicyConfig per tag, and tracks every target on its
// job-events thread until the target's job runs empty.
//
//   BrokerServices* broker = BrokerServicesBase::GetInstance();
//   auto* delegate = new ThreadBrokerDelegate();
//   if (broker->Initialize(delegate) != 0) ...
//   SandboxPolicy* policy = broker->NewPolicy("renderer");
//   policy->Config()->SetTokenLevels(kTokenRestrictedSameAccess, kTokenLockdown);
//   broker->StartTarget(command_line, policy, OnSpawned, context);
//   ... delegate->RunReplies(...) runs OnSpawned with the suspended process ...
//
// Three contexts meet here: the caller's sequence (every call but the destructor's
// wait, the spawn's reply and its callback), the delegate's creation thread (only the
// process creation and the token checks) and the job-events thread (which alone owns
// the tracked targets). Hand-over between them is by ownership transfer only.
#ifndef SANDBOX_WIN_SRC_BROKER_BROKER_SERVICES_WIN_H_
#define SANDBOX_WIN_SRC_BROKER_BROKER_SERVICES_WIN_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/win/scoped_desktop_win.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "sandbox/win/src/ipc/wait_pool_win.h"
#include "sandbox/win/src/policy/policy_config_base_win.h"
#include "sandbox/win/src/policy/sandbox_policy_base_win.h"
#include "sandbox/win/src/sandbox_api.h"

namespace sandbox {

// DesktopKind.
enum DesktopKind : int {
  kDesktopDefault = 0,            // the caller's own desktop
  kDesktopAlternate = 1,          // an alternate desktop on the caller's window station
  kDesktopAlternateWinstation = 2,  // an alternate desktop on a private window station
};

// The exit code of a browser whose job-events thread did not stop when the broker
// went away.
inline constexpr UINT kBrokerEventsThreadHungExitCode = 7014;
// How long the destructor waits for the job-events thread.
inline constexpr DWORD kBrokerEventsThreadStopWaitMs = 5000;

// One alternate desktop the broker made.
struct DesktopRecord {
  base::win::ScopedDesktop desktop;
  base::win::ScopedWindowStation window_station;  // null for kDesktopAlternate
  int integrity_level = 0;  // IntegrityLabel last written into the desktop's label
  std::wstring name;        // "station\desktop"
};

class BrokerServicesBase final : public BrokerServices {
 public:
  BrokerServicesBase();
  // Stops the job-events thread (ending the process with 7014 when it does not stop
  // within 5 s), then destroys the delegate, the configs, the desktops, and closes
  // the thread and the port.
  ~BrokerServicesBase() override;
  BrokerServicesBase(const BrokerServicesBase&) = delete;
  BrokerServicesBase& operator=(const BrokerServicesBase&) = delete;

  // The process-wide broker, made on first use and destroyed at process exit.
  static BrokerServicesBase* GetInstance();

  // BrokerServices, in its slot order.
  // 0; 8 when already initialised; 59 when the port or the thread cannot be made. The
  // delegate (and the tracker) are owned by the broker from here on, also on failure.
  int Initialize(BrokerDelegate* delegate) override;
  int InitializeWithTracker(BrokerDelegate* delegate, TargetTracker* tracker) override;
  // 0 for kind 0 and for a desktop that exists; else the creation's SandboxResult.
  int PrepareDesktop(int desktop_kind) override;
  void CloseDesktops() override;
  const wchar_t* DesktopName(int desktop_kind) override;
  SandboxPolicy* NewPolicy(const char* tag) override;
  SandboxPolicy* NewPolicy() override;
  void StartTarget(const wchar_t* command_line, SandboxPolicy* policy, SpawnCallback callback,
                   void* callback_context) override;
  int RequestDiagnostics(DiagnosticsReceiver* receiver) override;
  void RecordStartingMitigations(uint64_t flags) override;
  bool TightenMitigations(uint64_t flags) override;

  // The shared config of `tag`, or null when no policy of that tag was made yet.
  PolicyConfigBase* ConfigForTag(const std::string& tag) const;
  size_t config_count() const { return configs_.size(); }
  // The tags of the shared configs, in their stored order.
  std::vector<std::string> config_tags() const;
  BrokerDelegate* delegate() const { return delegate_.get(); }

  // Test seams.
  // Where "the module that holds the sandbox code" is looked up; null restores the
  // real look-up. Spawning fails with 64 when it differs from the main executable.
  using CodeModuleLookup = HMODULE (*)();
  static void SetCodeModuleLookupForTesting(CodeModuleLookup lookup);
  // Forgets that the spawning thread's dynamic-code opt-out was applied.
  static void ResetSpawnStateForTesting();
  HANDLE completion_port_for_testing() const { return port_.get(); }
  // The completion key of the last target this broker started tracking (never
  // dereferenced outside the events thread), 0 when none.
  ULONG_PTR last_tracker_key_for_testing() const { return last_tracker_key_; }

 private:
  class CreationTask;
  class CreationReply;
  struct SpawnState;

  DesktopRecord* Desktop(int desktop_kind);
  void FailSpawn(SpawnCallback callback, void* context, int result);
  // The reply half of a spawn: applies the policy, hands the target to the events
  // thread and calls the callback.
  void FinishSpawn(SpawnState* state);

  base::win::ScopedHandle port_;
  base::win::ScopedHandle events_thread_;
  // Owned by the events thread, which destroys it after the last target; the broker
  // lends it to the IPC servers of the targets it spawns.
  WaitPool* wait_pool_ = nullptr;
  std::unique_ptr<DesktopRecord> alternate_winstation_desktop_;
  std::unique_ptr<DesktopRecord> alternate_desktop_;
  // Sorted by tag (byte-wise; a prefix sorts first).
  std::vector<std::pair<std::string, std::unique_ptr<PolicyConfigBase>>> configs_;
  std::unique_ptr<BrokerDelegate> delegate_;
  ULONG_PTR last_tracker_key_ = 0;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_BROKER_BROKER_SERVICES_WIN_H_
