// The broker services of the browser process.
#include "sandbox/win/src/broker/broker_services_win.h"

#include <algorithm>
#include <atomic>

#include "base/command_line.h"
#include "base/logging.h"
#include "base/win/scoped_preserve_last_error_win.h"
#include "sandbox/win/src/broker/apply_policy_win.h"
#include "sandbox/win/src/broker/job_events_thread_win.h"
#include "sandbox/win/src/broker/startup_info_builder_win.h"
#include "sandbox/win/src/broker/tracked_target_win.h"
#include "sandbox/win/src/mitigations/process_mitigations_win.h"
#include "sandbox/win/src/platform/platform_calls_win.h"
#include "sandbox/win/src/sandbox_result.h"
#include "sandbox/win/src/security/acl_win.h"
#include "sandbox/win/src/security/alternate_desktop_win.h"
#include "sandbox/win/src/security/security_level.h"
#include "sandbox/win/src/security/target_tokens_win.h"

namespace sandbox {

namespace {

// The module this code was linked into.
HMODULE RealCodeModule() {
  // The address of this very function selects the module that contains it, be it an EXE or a DLL.
  // UNCHANGED_REFCOUNT means there is no reference to give back.
  HMODULE module = nullptr;
  CHECK(GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<const wchar_t*>(&RealCodeModule), &module))
      << "GetModuleHandleExW(this code): " << logging::ErrorCodeText(GetLastError());
  return module;
}

// Loaded and called by every StartTarget. It is never null, because the setter stores
// RealCodeModule in place of null.
std::atomic<BrokerServicesBase::CodeModuleLookup> g_code_module_lookup{&RealCodeModule};

// The thread that spawns opts out of the dynamic-code prohibition once per process,
// so that a broker under that mitigation can still make what a spawn needs.
std::atomic<bool> g_thread_opt_out_applied{false};

constexpr uint32_t kIdentificationLevelError = ERROR_BAD_IMPERSONATION_LEVEL;  // 1346

}  // namespace

// Everything one spawn carries from the caller to the creation thread and back.
struct BrokerServicesBase::SpawnState {
  // Not owned; the broker must outlive the spawn, since both the creation task and the reply call
  // through it.
  BrokerServicesBase* broker = nullptr;
  // Stays here while the process is created, which keeps the job and the other handles lent to the
  // start-up information open. FinishSpawn then moves it into the tracker or destroys it.
  std::unique_ptr<SandboxPolicyBase> policy;
  std::wstring command_line;
  SpawnCallback callback = nullptr;
  void* callback_context = nullptr;
  TargetTokens tokens;
  std::unique_ptr<StartupInfoBuilder> builder;
  // Filled on the creation thread.
  base::win::ScopedHandle process;
  base::win::ScopedHandle thread;
  uint32_t process_id = 0;
  uint32_t thread_id = 0;
  // Copied from GetLastError right at the failing call, because the value is per thread and the
  // callback runs on another thread than the creation.
  uint32_t last_error = 0;
  int result = kSandboxOk;
  bool replied = false;

  // A spawn whose reply never ran (its delegate went away first) leaves no process.
  ~SpawnState() {
    // After a failed creation or Fail() the handle is not valid, so nothing is ended here. Once
    // the reply has started, FinishSpawn is in charge of the process.
    if (!replied && process.is_valid()) TerminateProcess(process.get(), 0);
  }
};

// "TargetProcess::Create": runs on the delegate's creation thread.
class BrokerServicesBase::CreationTask final : public SandboxTask {
 public:
  explicit CreationTask(std::shared_ptr<SpawnState> state) : state_(std::move(state)) {}

  // Creates the process with the lockdown token, then gives its main thread the initial token and
  // checks that this took effect. Every outcome is left in the shared state for CreationReply;
  // nothing is reported from this thread. Each way out goes through Release.
  void Run() override {
    SpawnState& s = *state_;
    VLOG(1) << "trace event TargetProcess::Create";
    s.broker->delegate()->BeforeTargetProcessCreateOnCreationThread();

    // The image is passed explicitly as the application name, so CreateProcess does not have to
    // guess where the program ends in a command line with spaces.
    const std::wstring program = CommandLine::FromRawText(s.command_line).GetProgram();
    std::wstring command_line = s.command_line;  // CreateProcess may write into it
    PROCESS_INFORMATION info = {};
    if (!Platform().create_process_as_user(
            s.tokens.lockdown.get(), program.c_str(), command_line.data(), nullptr, nullptr,
            s.builder->inherit_handles(), s.builder->creation_flags(), s.builder->environment(),
            nullptr, s.builder->startup_info(), &info)) {
      // Saved before logging, which may overwrite the thread's last error.
      s.last_error = GetLastError();
      PLOG(ERROR) << "CreateProcessAsUserW(" << std::string(program.begin(), program.end())
                  << ")";
      s.result = kSandboxCreateProcessFailed;
      Release();
      return;
    }
    // From here the state owns both handles, so an exit from this point on cannot leak them, and
    // the state's destructor can end a process whose reply never runs.
    s.process.Set(info.hProcess);
    s.thread.Set(info.hThread);
    s.process_id = info.dwProcessId;
    s.thread_id = info.dwThreadId;

    // SetThreadToken takes a pointer to a thread handle, hence the local copy; the state keeps
    // ownership.
    HANDLE thread = s.thread.get();
    if (!Platform().set_thread_token(&thread, s.tokens.initial.get())) {
      s.last_error = GetLastError();
      PLOG(ERROR) << "SetThreadToken(target " << s.process_id << ")";
      Fail(kSandboxImpersonationTokenFailed);
      return;
    }
    // SetThreadToken can report success and still leave a token of identification level, which
    // Windows does when the caller may not impersonate it. Such a token fails access checks, so
    // the level is read back.
    if (!HasImpersonationToken()) {
      // One fixed code covers every way the check can fail, including a failed OpenThreadToken;
      // the underlying error is found only in the log.
      s.last_error = kIdentificationLevelError;
      Fail(kSandboxImpersonationTokenFailed);
      return;
    }
    VLOG(1) << "trace argument pid " << s.process_id;
    Release();
  }

 private:
  // Whether the main thread's token can be opened and is above identification level.
  bool HasImpersonationToken() const {
    HANDLE raw = nullptr;
    // TRUE opens the token with the access rights of this process rather than those of a token the
    // calling thread may be impersonating.
    if (!OpenThreadToken(state_->thread.get(), TOKEN_QUERY, TRUE, &raw)) {
      PLOG(ERROR) << "OpenThreadToken(target " << state_->process_id << ")";
      return false;
    }
    base::win::ScopedHandle token(raw);
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
    DWORD size = 0;
    if (!GetTokenInformation(token.get(), TokenImpersonationLevel, &level, sizeof(level),
                             &size)) {
      PLOG(ERROR) << "GetTokenInformation(TokenImpersonationLevel)";
      return false;
    }
    // The levels are ordered: anonymous 0, identification 1, impersonation 2, delegation 3. A
    // token at 1 is refused, one at 2 or 3 passes.
    if (level <= SecurityIdentification) {
      LOG(ERROR) << "target " << state_->process_id << ": main thread token at level " << level;
      return false;
    }
    return true;
  }

  // Ends the new process and records the result. Callers store `last_error` first, since the calls
  // in here may change the thread's value. Closing the process handle also keeps the state's
  // destructor from terminating a second time.
  void Fail(int result) {
    state_->result = result;
    if (!TerminateProcess(state_->process.get(), 0)) PLOG(ERROR) << "TerminateProcess";
    state_->process.Close();
    state_->thread.Close();
    Release();
  }

  // Both tokens and the start-up information are of no further use.
  void Release() {
    // Closed on the creation thread as soon as it is done with them, rather than held until the
    // reply runs, which may be much later or not at all.
    state_->tokens.lockdown.Close();
    state_->tokens.initial.Close();
    state_->builder.reset();
  }

  // Shared with the CreationReply of the same spawn; the state dies with whichever of the two is
  // deleted last.
  std::shared_ptr<SpawnState> state_;
};

class BrokerServicesBase::CreationReply final : public SandboxTask {
 public:
  explicit CreationReply(std::shared_ptr<SpawnState> state) : state_(std::move(state)) {}
  void Run() override {
    // Set before FinishSpawn, which from now on decides what happens to the process; the state's
    // destructor then leaves it alone.
    state_->replied = true;
    state_->broker->FinishSpawn(state_.get());
  }

 private:
  std::shared_ptr<SpawnState> state_;
};

BrokerServicesBase::BrokerServicesBase() = default;

// The events thread uses the port and owns the tracked targets, so it has to be gone before
// anything else is torn down.
BrokerServicesBase::~BrokerServicesBase() {
  if (events_thread_.is_valid()) {
    if (!PostQueuedCompletionStatus(port_.get(), 0, kJobEventsStop, nullptr)) {
      PLOG(ERROR) << "PostQueuedCompletionStatus(stop)";
    }
    if (WaitForSingleObject(events_thread_.get(), kBrokerEventsThreadStopWaitMs) !=
        WAIT_OBJECT_0) {
      LOG(ERROR) << "the job events thread did not stop; ending the process";
      // Going on would close the port and free configs under a thread that still uses them, so the
      // whole process ends instead.
      TerminateProcess(GetCurrentProcess(), kBrokerEventsThreadHungExitCode);
    }
  }
  // Queued spawns hold policies that point at shared configs, so the delegate goes before
  // `configs_`.
  delegate_.reset();
  configs_.clear();
  CloseDesktops();
  wait_pool_ = nullptr;  // gone with the events thread
  events_thread_.Close();
  port_.Close();
}

BrokerServicesBase* BrokerServicesBase::GetInstance() {
  static BrokerServicesBase instance;
  return &instance;
}

void BrokerServicesBase::SetCodeModuleLookupForTesting(CodeModuleLookup lookup) {
  g_code_module_lookup.store(lookup ? lookup : &RealCodeModule);
}

void BrokerServicesBase::ResetSpawnStateForTesting() { g_thread_opt_out_applied.store(false); }

int BrokerServicesBase::Initialize(BrokerDelegate* delegate) {
  return InitializeWithTracker(delegate, nullptr);
}

int BrokerServicesBase::InitializeWithTracker(BrokerDelegate* delegate, TargetTracker* tracker) {
  // Both arguments are owned from the first line, so every early return deletes them. A second
  // Initialize therefore destroys the delegate passed to it and keeps the first one.
  std::unique_ptr<BrokerDelegate> owned_delegate(delegate);
  std::unique_ptr<TargetTracker> owned_tracker(tracker);
  if (port_.is_valid() || events_thread_.is_valid()) {
    LOG(ERROR) << "the broker is initialised already";
    return kSandboxUnexpectedCall;
  }
  port_.Set(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0));
  if (!port_.is_valid()) {
    PLOG(ERROR) << "CreateIoCompletionPort";
    return kSandboxBrokerInitFailed;
  }
  auto record = std::make_unique<JobEventsRecord>();
  record->port = port_.get();
  record->tracker = std::move(owned_tracker);
  record->wait_pool = std::make_unique<WaitPool>();
  // Read before the record is moved into the thread; afterwards the broker has no other way to
  // reach the pool it lends out.
  WaitPool* wait_pool = record->wait_pool.get();
  events_thread_ = JobEventsThread::Start(std::move(record));
  if (!events_thread_.is_valid()) {
    // Closing the port could overwrite the error of the failed thread start, which the caller may
    // still want to read. With the port closed again, Initialize can be retried.
    base::win::ScopedPreserveLastError preserve;
    port_.Close();
    return kSandboxBrokerInitFailed;
  }
  wait_pool_ = wait_pool;
  delegate_ = std::move(owned_delegate);
  return kSandboxOk;
}

// Null both for a kind without a record (the default desktop, unknown values) and for an alternate
// desktop that has not been prepared or was closed.
DesktopRecord* BrokerServicesBase::Desktop(int desktop_kind) {
  if (desktop_kind == kDesktopAlternate) return alternate_desktop_.get();
  if (desktop_kind == kDesktopAlternateWinstation) return alternate_winstation_desktop_.get();
  return nullptr;
}

int BrokerServicesBase::PrepareDesktop(int desktop_kind) {
  if (desktop_kind != kDesktopAlternate && desktop_kind != kDesktopAlternateWinstation) {
    return kSandboxOk;
  }
  if (Desktop(desktop_kind)) return kSandboxOk;
  // The record is built aside and stored only when complete. If the desktop fails after the window
  // station was made, the record is dropped with it, and a later call starts afresh.
  auto record = std::make_unique<DesktopRecord>();
  if (desktop_kind == kDesktopAlternateWinstation) {
    if (int result = CreateWindowStationForSandbox(&record->window_station); result != 0) {
      return result;
    }
  }
  if (int result = CreateDesktopForSandbox(record->window_station.get(), &record->desktop);
      result != 0) {
    return result;
  }
  record->name = FullDesktopName(record->window_station.get(), record->desktop.get());
  (desktop_kind == kDesktopAlternate ? alternate_desktop_ : alternate_winstation_desktop_) =
      std::move(record);
  return kSandboxOk;
}

void BrokerServicesBase::CloseDesktops() {
  // Each record closes its desktop before its window station.
  for (std::unique_ptr<DesktopRecord>* record :
       {&alternate_winstation_desktop_, &alternate_desktop_}) {
    if (!*record) continue;
    (*record)->desktop.reset();
    (*record)->window_station.reset();
    record->reset();
  }
}

const wchar_t* BrokerServicesBase::DesktopName(int desktop_kind) {
  // The returned pointer refers to the record's own string, so it is valid only until
  // CloseDesktops.
  const DesktopRecord* record = Desktop(desktop_kind);
  return record ? record->name.c_str() : L"";
}

PolicyConfigBase* BrokerServicesBase::ConfigForTag(const std::string& tag) const {
  // Binary search for the first tag not less than `tag`, which must then be compared. With "gpu"
  // and "renderer" stored, "network" lands on "renderer" and yields null. The ordering has to
  // match the one NewPolicy inserts with.
  auto at = std::lower_bound(configs_.begin(), configs_.end(), tag,
                             [](const auto& entry, const std::string& key) {
                               return entry.first < key;
                             });
  return at != configs_.end() && at->first == tag ? at->second.get() : nullptr;
}

std::vector<std::string> BrokerServicesBase::config_tags() const {
  std::vector<std::string> tags;
  for (const auto& entry : configs_) tags.push_back(entry.first);
  return tags;
}

SandboxPolicy* BrokerServicesBase::NewPolicy(const char* tag) {
  const std::string key = tag ? tag : "";
  auto* policy = new SandboxPolicyBase(key);
  // A null or empty tag gets no shared config, so nothing is added to `configs_`.
  if (key.empty()) return policy;
  // std::string compares as unsigned bytes, a shorter string first on a common prefix.
  auto at = std::lower_bound(configs_.begin(), configs_.end(), key,
                             [](const auto& entry, const std::string& k) {
                               return entry.first < k;
                             });
  if (at == configs_.end() || at->first != key) {
    // Inserting at the lower bound keeps the vector sorted. It may move the entries, but the
    // configs live on the heap, so the pointers bound to earlier policies stay valid.
    at = configs_.emplace(at, key, std::make_unique<PolicyConfigBase>());
  }
  policy->BindSharedConfig(at->second.get());
  return policy;
}

SandboxPolicy* BrokerServicesBase::NewPolicy() { return NewPolicy(""); }

void BrokerServicesBase::FailSpawn(SpawnCallback callback, void* context, int result) {
  SpawnResult spawn;
  // Read first, before anything can change it. The callback runs synchronously, inside the
  // StartTarget call that failed.
  spawn.last_error = GetLastError();
  spawn.result = result;
  if (callback) callback(context, &spawn);
}

// Checks and prepares everything on the caller's thread, then posts the creation to the delegate.
// It owns the policy from the start, on failure too. A failure found here calls the callback
// before returning; later ones arrive through FinishSpawn, when the delegate runs the reply.
void BrokerServicesBase::StartTarget(const wchar_t* command_line, SandboxPolicy* policy,
                                     SpawnCallback callback, void* callback_context) {
  // Only policies of this broker exist in this process.
  std::unique_ptr<SandboxPolicyBase> owned(static_cast<SandboxPolicyBase*>(policy));
  // The callback sees the failing call's error, not what destroying the policy left.
  auto fail = [&](int result) {
    const DWORD error = GetLastError();
    owned.reset();
    SetLastError(error);
    FailSpawn(callback, callback_context, result);
  };

  // 1. The sandbox code must be the main executable's: the child runs that image, and
  //    the broker writes into it at this code's addresses.
  HMODULE exe = nullptr;
  CHECK(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, nullptr, &exe))
      << "GetModuleHandleExW(main executable): " << logging::ErrorCodeText(GetLastError());
  // Compared before the policy and delegate checks, so a mismatch is reported even on a broker
  // that was never initialised.
  if (exe != g_code_module_lookup.load()()) {
    LOG(ERROR) << "the sandbox code does not run from the main executable";
    return fail(kSandboxNotMainExecutable);
  }
  if (!owned) {
    LOG(ERROR) << "StartTarget without a policy";
    return fail(kSandboxBadParameters);
  }
  CHECK(delegate_) << "StartTarget before Initialize";
  if (!command_line || !*command_line) {
    LOG(ERROR) << "StartTarget without a command line";
    return fail(kSandboxBadParameters);
  }

  // 2. Freeze the config (a tagged one stays frozen for every later policy).
  if (int result = owned->FreezeConfig(); result != kSandboxOk) return fail(result);
  PolicyConfigBase& config = *owned->config();

  // 3. This thread's opt-out of the dynamic-code prohibition, once per process.
  if (!g_thread_opt_out_applied.exchange(true) &&
      !ApplyToCurrentThread(kMitigationDynamicCodeOptOutThisThread)) {
    // Not fatal, the spawn goes on. The exchange set the flag before the attempt, so a failed
    // opt-out is not tried again on later spawns.
    LOG(WARNING) << "the spawning thread could not opt out of the dynamic-code prohibition";
  }

  // 4. Tokens.
  auto state = std::make_shared<SpawnState>();
  state->tokens = owned->MakeTokens();
  if (state->tokens.result != kSandboxOk) return fail(state->tokens.result);

  // 5. The desktop's integrity label.
  const int integrity = config.Integrity();
  const int desktop_kind = config.desktop();
  if (integrity != kIntegrityNone && desktop_kind != kDesktopDefault) {
    // Preparing the desktop is the caller's job; a spawn does not create one on demand.
    DesktopRecord* record = Desktop(desktop_kind);
    if (!record || !record->desktop.is_valid()) {
      LOG(ERROR) << "desktop kind " << desktop_kind << " was not prepared";
      return fail(kSandboxDesktopFailed);
    }
    // The desktop is shared by all targets of its kind, and its label is rewritten only for a
    // larger value. The record starts at 0; after a spawn with 5, one with 3 leaves it at 5.
    if (record->integrity_level < integrity) {
      if (DWORD error = LabelObject(record->desktop.get(), SE_WINDOW_OBJECT, 0, integrity);
          error != ERROR_SUCCESS) {
        // LabelObject returns its error, while fail() reads the thread's last error, so it is
        // stored there first.
        SetLastError(error);
        return fail(kSandboxDesktopLabelFailed);
      }
      record->integrity_level = integrity;
    }
  }

  // 6. The job.
  if (int result = owned->MakeJob(); result != kSandboxOk) return fail(result);

  // 7. The start-up information.
  StartupInfoInputs inputs;
  if (desktop_kind != kDesktopDefault) inputs.desktop_name = DesktopName(desktop_kind);
  inputs.mitigations = config.Mitigations();
  inputs.filter_environment = config.IsEnvironmentFiltered();
  inputs.job_level = config.CurrentJobLevel();
  inputs.stdout_handle = owned->stdout_handle();
  inputs.stderr_handle = owned->stderr_handle();
  inputs.shared_handles = owned->handles_to_share();
  for (const base::win::ScopedHandle& handle : config.extra_dll_handles()) {
    // Only the raw handles are copied; the config keeps ownership.
    inputs.extra_dll_handles.push_back(handle.get());
  }
  inputs.app_container = config.GetAppContainer();
  inputs.csrss_connected = config.csrss_connected();
  inputs.lockdown_level = config.LockdownTokenLevel();
  inputs.job = owned->job();
  state->builder = std::make_unique<StartupInfoBuilder>();
  if (!state->builder->Build(inputs)) return fail(kSandboxAttributeListFailed);

  // 8. Creation on the delegate's thread; the reply finishes on this sequence.
  state->broker = this;
  // Past this line `owned` is empty, so all steps that can call fail() must come before it.
  state->policy = std::move(owned);
  state->command_line = command_line;
  state->callback = callback;
  state->callback_context = callback_context;
  delegate_->PostTaskAndReply("SpawnTargetAsyncImpl", "sandbox/win/src/broker_services", 581,
                              new CreationTask(state), new CreationReply(state));
}

// Runs as the reply, on the thread that runs the delegate's replies. It applies the policy to the
// created process, passes the target to the events thread, and reports success or failure through
// the callback.
void BrokerServicesBase::FinishSpawn(SpawnState* state) {
  SpawnResult spawn;
  if (state->result == kSandboxOk) {
    const int applied = ApplyPolicyToTarget(*state->policy, state->process.get(),
                                            state->process_id, wait_pool_, delegate_.get());
    if (applied != kSandboxOk) {
      // Taken before TerminateProcess, which may replace it. The changed result then sends the
      // code below into its failure branch, where the handles are closed.
      state->last_error = GetLastError();
      state->result = applied;
      if (!TerminateProcess(state->process.get(), 0)) PLOG(ERROR) << "TerminateProcess";
    }
  }
  if (state->result == kSandboxOk) {
    // Fetched now because the policy moves into the tracker on the next line, and the tracker soon
    // belongs to another thread.
    HANDLE job = state->policy->job();
    auto* tracker = new TrackedTarget(std::move(state->policy), state->process_id);
    const ULONG_PTR key = reinterpret_cast<ULONG_PTR>(tracker);
    // The new target is queued before its job is tied to the port. Job messages carry the
    // tracker's address as their key, so the events thread has to learn of the tracker before the
    // first of them arrives.
    CHECK(PostQueuedCompletionStatus(port_.get(), 0, kJobEventsNewTarget,
                                     reinterpret_cast<OVERLAPPED*>(tracker)))
        << "PostQueuedCompletionStatus(new target): " << logging::ErrorCodeText(GetLastError());
    // From here the events thread owns the tracker; only its address is used.
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT association = {};
    association.CompletionKey = reinterpret_cast<void*>(key);
    association.CompletionPort = port_.get();
    CHECK(SetInformationJobObject(job, JobObjectAssociateCompletionPortInformation,
                                  &association, sizeof(association)))
        << "SetInformationJobObject(completion port): "
        << logging::ErrorCodeText(GetLastError());
    last_tracker_key_ = key;
    // Ownership of both handles passes out with `spawn`; the state's destructor then finds no
    // process.
    spawn.process = state->process.release();
    spawn.thread = state->thread.release();
    spawn.process_id = state->process_id;
    spawn.thread_id = state->thread_id;
  } else {
    state->policy.reset();
    state->process.Close();
    state->thread.Close();
  }
  spawn.last_error = state->last_error;
  spawn.result = state->result;
  if (state->callback) state->callback(state->callback_context, &spawn);
}

int BrokerServicesBase::RequestDiagnostics(DiagnosticsReceiver* receiver) {
  // Owned at once, so the receiver is also deleted when the request fails. A null receiver returns
  // an error with nobody to notify.
  std::unique_ptr<DiagnosticsReceiver> owned(receiver);
  CHECK(events_thread_.is_valid()) << "RequestDiagnostics before Initialize";
  if (!owned) return kSandboxBadParameters;
  // The pointer travels in the OVERLAPPED argument, which this kind of packet does not use as a
  // real OVERLAPPED. Ownership is given up only after the post succeeded; otherwise the receiver
  // gets OnError and is deleted here.
  if (!PostQueuedCompletionStatus(port_.get(), 0, kJobEventsDiagnostics,
                                  reinterpret_cast<OVERLAPPED*>(owned.get()))) {
    PLOG(ERROR) << "PostQueuedCompletionStatus(diagnostics)";
    owned->OnError(kSandboxGenericFailure);
    return kSandboxGenericFailure;
  }
  (void)owned.release();  // the events thread owns it now
  return kSandboxOk;
}

void BrokerServicesBase::RecordStartingMitigations(uint64_t flags) {
  // The `sandbox::` qualifier is needed: without it the name finds this method, which would call
  // itself without end.
  sandbox::RecordStartingMitigations(flags);
}

bool BrokerServicesBase::TightenMitigations(uint64_t flags) {
  // One bit outside the mask rejects the whole request, so no part of `flags` is applied.
  if (flags & ~kPostStartMitigationsMask) {
    LOG(ERROR) << "mitigations 0x" << std::hex << flags << " cannot be applied after start";
    return false;
  }
  return ApplyToCurrentProcess(AppliedMitigations(), flags);
}

}  // namespace sandbox
