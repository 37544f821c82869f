// The sandbox's objects as a main module sees them: the broker services (browser),
// the policy and its configuration, the target services (sandboxed child) and the
// callbacks a main module implements for the broker.
//
// A main module is built separately from this executable and calls these objects
// through their virtual tables, so the order of the virtual operations below is an
// interface: never reorder, insert or remove one; add new ones at the end of a class
// only. Arguments are plain: pointers, fixed-width integers, NUL-terminated strings
// (8-bit tags, UTF-16 paths and names) and handles as `void*`. Results are ints with
// the values of SandboxResult (0 = success) unless a bool is named.
//
// Ownership crosses the boundary only where a comment says so; an owned object is
// released by deleting it through its virtual destructor, whose code lives on the side
// that made it.
#ifndef SANDBOX_WIN_SRC_SANDBOX_API_H_
#define SANDBOX_WIN_SRC_SANDBOX_API_H_

#include <stddef.h>
#include <stdint.h>

namespace sandbox {

class AppContainer;

// What a spawn produced: the process record (handles owned by the receiver, both
// null on failure), the thread's last error and the SandboxResult of the spawn.
#pragma pack(push, 1)
struct SpawnResult {
  void* process = nullptr;
  void* thread = nullptr;
  uint32_t process_id = 0;
  uint32_t thread_id = 0;
  uint32_t last_error = 0;
  int32_t result = 0;
};
#pragma pack(pop)
static_assert(sizeof(SpawnResult) == 32);
static_assert(offsetof(SpawnResult, process_id) == 16);
static_assert(offsetof(SpawnResult, last_error) == 24);
static_assert(offsetof(SpawnResult, result) == 28);

// Receives the result of one StartTarget call, exactly once, on the caller's sequence.
using SpawnCallback = void (*)(void* context, const SpawnResult* result);

// What decides how restricted a child is. Shared by every policy of one tag.
class PolicyConfig {
 public:
  virtual ~PolicyConfig() = default;
  virtual bool IsFrozen() const = 0;
  virtual int SetTokenLevels(int initial, int lockdown) = 0;
  virtual int InitialTokenLevel() const = 0;
  virtual int LockdownTokenLevel() const = 0;
  virtual int ConfigureJob(int job_level, uint32_t ui_exceptions) = 0;
  virtual int CurrentJobLevel() const = 0;
  virtual void LimitJobMemory(uint64_t bytes) = 0;
  // semantics: 0 any access, 1 read-only.
  virtual int AddFileRule(int semantics, const wchar_t* pattern) = 0;
  virtual int PermitDllFile(const wchar_t* path) = 0;
  virtual int FakeGdiStartup() = 0;
  virtual void UnloadDllEarly(const wchar_t* module_name) = 0;
  virtual int SetIntegrity(int integrity_level) = 0;
  virtual int Integrity() const = 0;
  virtual void SetDelayedIntegrity(int integrity_level) = 0;
  virtual int UseLowboxSid(const wchar_t* sid_string) = 0;
  virtual int SetMitigations(uint64_t flags) = 0;
  virtual uint64_t Mitigations() const = 0;
  virtual int SetDelayedMitigations(uint64_t flags) = 0;
  virtual uint64_t DelayedMitigations() const = 0;
  virtual void UseRandomRestrictingSid() = 0;
  virtual void LockDownDefaultDacl() = 0;
  virtual int UseAppContainerProfile(const wchar_t* package_name) = 0;
  // Owned by the config; null without an app container.
  virtual AppContainer* GetAppContainer() const = 0;
  // kind 0..3: shell counters sections, "\Device\DeviceApi", "\Device\KsecDD", ALPC ports.
  virtual void CloseKernelObjectKind(int kind) = 0;
  virtual void DisconnectCsrss() = 0;
  virtual void ChooseDesktop(int desktop_kind) = 0;
  virtual void FilterEnvironment(bool filter) = 0;
  virtual bool IsEnvironmentFiltered() const = 0;
  virtual void ClearAppShim() = 0;
  virtual void SetTokenDaclCondition(const wchar_t* condition) = 0;
};

// What is particular to one spawn; points at its PolicyConfig.
class SandboxPolicy {
 public:
  virtual ~SandboxPolicy() = default;
  // Owned by the policy (or by the broker for a tagged config).
  virtual PolicyConfig* Config() = 0;
  virtual int RedirectStdout(void* handle) = 0;
  virtual int RedirectStderr(void* handle) = 0;
  // The handle stays the caller's; it is made inheritable and passed to the child.
  virtual void ShareHandle(void* handle) = 0;
  virtual void AttachDelegateData(const uint8_t* data, size_t size) = 0;
};

// One piece of work handed to the BrokerDelegate. Owned by whoever runs it: it is run
// once and then deleted.
class SandboxTask {
 public:
  virtual void Run() = 0;
  virtual ~SandboxTask() = default;
};

// Implemented by the main module: where the broker's work runs, and what it is told.
class BrokerDelegate {
 public:
  // Runs `task` on the creation thread, then `reply` on the caller's sequence, and
  // deletes both. `function`, `file` and `line` name the place that posted them.
  virtual void PostTaskAndReply(const char* function, const char* file, int line,
                                SandboxTask* task, SandboxTask* reply) = 0;
  // Called on the creation thread right before a target process is created.
  virtual void BeforeTargetProcessCreateOnCreationThread() = 0;
  // A thread that a target asked for could not be created / handed to the target.
  virtual void OnCreateThreadActionCreateFailure(uint32_t windows_error) = 0;
  virtual void OnCreateThreadActionDuplicateFailure(uint32_t windows_error) = 0;
  virtual ~BrokerDelegate() = default;
};

// Implemented by the main module: told when processes join and leave a target's job.
class TargetTracker {
 public:
  virtual void OnTargetAdded() = 0;
  virtual void OnTargetRemoved() = 0;
  virtual ~TargetTracker() = default;
};

// One live target's policy as JSON. Owned by the list that holds it.
class PolicyDiagnostic {
 public:
  // UTF-8 JSON text, valid while the record lives; computed on the first call.
  virtual const char* JsonString() = 0;
  virtual ~PolicyDiagnostic() = default;
};

// The diagnostics of every live target. Owned by the receiver it is handed to.
class PolicyDiagnosticList {
 public:
  virtual PolicyDiagnostic* const* begin() const = 0;
  virtual PolicyDiagnostic* const* end() const = 0;
  virtual size_t size() const = 0;
  virtual ~PolicyDiagnosticList() = default;
};

// Implemented by the main module; owned by the broker once handed to it.
class DiagnosticsReceiver {
 public:
  // Takes ownership of `list`.
  virtual void ReceiveDiagnostics(PolicyDiagnosticList* list) = 0;
  virtual void OnError(int result) = 0;
  virtual ~DiagnosticsReceiver() = default;
};

// The browser's side: spawns and tracks targets.
class BrokerServices {
 public:
  // Takes ownership of `delegate`.
  virtual int Initialize(BrokerDelegate* delegate) = 0;
  // Takes ownership of `delegate` and `tracker`.
  virtual int InitializeWithTracker(BrokerDelegate* delegate, TargetTracker* tracker) = 0;
  virtual int PrepareDesktop(int desktop_kind) = 0;
  virtual void CloseDesktops() = 0;
  // Full name of that desktop ("winsta\desktop"); empty for kind 0 or a missing one.
  // Valid until the next PrepareDesktop or CloseDesktops.
  virtual const wchar_t* DesktopName(int desktop_kind) = 0;
  // The caller owns the new policy until it hands it to StartTarget.
  virtual SandboxPolicy* NewPolicy(const char* tag) = 0;
  virtual SandboxPolicy* NewPolicy() = 0;
  // Takes ownership of `policy` (also on failure). `callback` is called exactly once.
  virtual void StartTarget(const wchar_t* command_line, SandboxPolicy* policy,
                           SpawnCallback callback, void* callback_context) = 0;
  // Takes ownership of `receiver`.
  virtual int RequestDiagnostics(DiagnosticsReceiver* receiver) = 0;
  virtual void RecordStartingMitigations(uint64_t flags) = 0;
  virtual bool TightenMitigations(uint64_t flags) = 0;
  virtual ~BrokerServices() = default;
};

// A sandboxed child's side.
class SandboxTarget {
 public:
  virtual int Initialize() = 0;
  // The policy's delegate data, or false when there is none (or it cannot be mapped).
  virtual bool DelegateData(const uint8_t** data, size_t* size) = 0;
  // Drops the main thread's impersonation token and applies the delayed hardening.
  // Ends the process on any failure.
  virtual void LowerRights() = 0;
  virtual int State() const = 0;
  virtual ~SandboxTarget() = default;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_SANDBOX_API_H_
