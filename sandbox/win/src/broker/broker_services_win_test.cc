// The broker with real children of this test executable: targets created suspended
// under the lockdown token with an impersonation token on their main thread, in a job;
// the filtered environment as the child sees it; tracking through the job's completion
// port (a job that runs empty, the memory-limit message); the shared configs of tags;
// the failures of each spawn step and where they leave no process.
#include "sandbox/win/src/broker/broker_services_win.h"
#include "sandbox/win/src/test/target_spawn_win.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "base/command_line.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/scoped_mapped_view_win.h"
#include "sandbox/win/src/broker/apply_policy_win.h"
#include "sandbox/win/src/broker/broker_delegate_win.h"
#include "sandbox/win/src/broker/environment_filter.h"
#include "sandbox/win/src/broker/job_events_thread_win.h"
#include "sandbox/win/src/broker/sandboxed_process_win.h"
#include "sandbox/win/src/broker/startup_info_builder_win.h"
#include "sandbox/win/src/interception/interception_installer_win.h"
#include "sandbox/win/src/interception/interceptor_ids.h"
#include "sandbox/win/src/ipc/ipc_channel_format.h"
#include "sandbox/win/src/ipc/ipc_tags.h"
#include "sandbox/win/src/mitigations/process_mitigations_win.h"
#include "sandbox/win/src/platform/system_functions_win.h"
#include "sandbox/win/src/sandbox_result.h"
#include "sandbox/win/src/security/security_level.h"
#include "sandbox/win/src/security/target_tokens_win.h"
#include "sandbox/win/src/target/interceptors_win.h"
#include "sandbox/win/src/target/ipc_client_win.h"
#include "sandbox/win/src/target/target_shared_memory_win.h"
#include "sandbox/win/src/target/target_variables_win.h"
#include "sandbox/win/src/test/recording_platform_calls_win.h"
#include "sandbox/win/src/test/token_readers_win.h"
#include "test/child_process.h"

namespace sandbox {
namespace {

using base::win::ScopedHandle;
using sandbox::test::GroupRecord;
using sandbox::test::ReadGroups;
using sandbox::test::RecordingPlatformCalls;

// --- Children -------------------------------------------------------------------

KESTREL_CHILD_MAIN(BrokerTargetWaits) {
  // Nothing ever sets this event, so the child runs until it is ended from outside. The 3 below is
  // reached only if the wait itself fails, and it matches none of the exit codes 0, 1 and 7012
  // that tests expect of this child.
  ScopedHandle never(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  WaitForSingleObject(never.get(), INFINITE);
  return 3;
}

KESTREL_CHILD_MAIN(BrokerTargetExits) { return 0; }

// Writes the environment block it sees (up to its closing NUL) into args[0].
KESTREL_CHILD_MAIN(BrokerTargetWritesEnvironment) {
  // Each way to fail has its own exit code (2, 4 or 5), so the exit code the test checks tells
  // which step went wrong.
  if (args.empty()) return 2;
  const wchar_t* block = GetEnvironmentStringsW();
  if (!block) return 4;
  // The block is a run of NUL-terminated entries closed by one more NUL, so the loop stops at the
  // first of two NULs in a row. For "A=1", "B=2" the characters are A=1, NUL, B=2, NUL, NUL: the
  // loop stops at index 7, and 7 + 2 = 9 characters, or 18 bytes, are copied with both NULs.
  size_t length = 0;
  while (block[length] != L'\0' || block[length + 1] != L'\0') ++length;
  // The copy has to be made before the block is freed on the next line.
  const std::string bytes(reinterpret_cast<const char*>(block), (length + 2) * sizeof(wchar_t));
  FreeEnvironmentStringsW(const_cast<wchar_t*>(block));
  return kestrel_test::WriteFileBytes(args[0], bytes) ? 0 : 5;
}

// --- Helpers --------------------------------------------------------------------

using sandbox::test::ExitCode;
using sandbox::test::OnSpawned;
using sandbox::test::SpawnOutcome;
using sandbox::test::TargetCommandLine;

// Counts the tracker callbacks into a Counts it only borrows. The broker takes the tracker object,
// so a test keeps the counters itself and reads them there. They are atomic because a test polls
// them while callbacks may still be arriving on another thread.
class CountingTracker : public TargetTracker {
 public:
  struct Counts {
    std::atomic<int> added{0};
    std::atomic<int> removed{0};
  };
  explicit CountingTracker(Counts* counts) : counts_(counts) {}
  void OnTargetAdded() override { counts_->added.fetch_add(1); }
  void OnTargetRemoved() override { counts_->removed.fetch_add(1); }

 private:
  Counts* counts_;
};

// What one diagnostics request produced.
struct DiagnosticsOutcome {
  // Manual-reset, so it stays signalled once the receiver is gone, however late the waiting
  // starts.
  ScopedHandle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  absl::Mutex lock;
  std::vector<std::string> json ABSL_GUARDED_BY(lock);
  int error ABSL_GUARDED_BY(lock) = 0;
  std::atomic<bool> receiver_destroyed{false};
};

// Copies what a diagnostics request delivers into a DiagnosticsOutcome that the requester owns.
// Completion is signalled from the destructor and not from the two callbacks, so a waiter that
// sees the event knows that the receiver will not touch the outcome again.
class RecordingReceiver : public DiagnosticsReceiver {
 public:
  explicit RecordingReceiver(DiagnosticsOutcome* outcome) : outcome_(outcome) {}
  ~RecordingReceiver() override {
    outcome_->receiver_destroyed.store(true);
    // This must stay the last use of outcome_: the waiter keeps the outcome on its stack and may
    // destroy it as soon as the event is set.
    SetEvent(outcome_->done.get());
  }
  void ReceiveDiagnostics(PolicyDiagnosticList* list) override {
    // The receiver owns the list it is handed. The records are kept as JSON strings because the
    // list goes away when this call returns.
    std::unique_ptr<PolicyDiagnosticList> owned(list);
    absl::MutexLock hold(&outcome_->lock);
    for (PolicyDiagnostic* record : *owned) outcome_->json.push_back(record->JsonString());
  }
  void OnError(int result) override {
    absl::MutexLock hold(&outcome_->lock);
    outcome_->error = result;
  }

 private:
  DiagnosticsOutcome* outcome_;
};

// Polls until the condition holds. The condition is tested before the clock, so it runs at least
// once even with a timeout of 0, and once more after the last sleep. Its own running time is not
// cut short: a condition that calls Diagnostics() can block for up to 10 s by itself and so
// overrun timeout_ms.
bool WaitUntil(const std::function<bool()>& condition, DWORD timeout_ms) {
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  for (;;) {
    if (condition()) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(10);  // polling with a deadline
  }
}

// Gives each test a fresh broker whose replies run on the test's own thread, when the test calls
// RunReplies on the delegate. Tests usually take a policy from LockdownPolicy, pass it to Spawn,
// and then look at the outcome, at the calls a recorder saw, or at Diagnostics for what the broker
// still tracks.
class BrokerServicesTest : public testing::Test {
 protected:
  void SetUp() override {
    // The first user32 call may pull explorer.exe into the next job under Wine; make
    // it before any job exists.
    GetProcessWindowStation();
    broker_ = std::make_unique<BrokerServicesBase>();
    delegate_ = new ThreadBrokerDelegate();
    // The broker takes over both objects. The tracker points back at counts_, which therefore has
    // to outlive the broker. A fatal failure here keeps the test body from running with a broker
    // that was not initialized.
    ASSERT_EQ(broker_->InitializeWithTracker(delegate_, new CountingTracker(&counts_)), 0);
  }
  // Ends the broker, and with it the targets still tracked, before the fixture's members go. A
  // test may have reset broker_ already; a second reset does nothing.
  void TearDown() override { broker_.reset(); }

  // A policy of the tightest presets: lockdown primary token, an impersonation token
  // of the same access as the browser's, a lockdown job.
  SandboxPolicy* LockdownPolicy(const char* tag = "") {
    // The pointer is meant for StartTarget. Tests configure the policy before the spawn and do not
    // use the pointer afterwards; later checks go through the outcome, the broker or a tag's
    // shared config.
    SandboxPolicy* policy = broker_->NewPolicy(tag);
    EXPECT_EQ(policy->Config()->SetTokenLevels(kTokenRestrictedSameAccess, kTokenLockdown), 0);
    EXPECT_EQ(policy->Config()->ConfigureJob(kJobLockdown, 0), 0);
    return policy;
  }

  // Starts a target and runs the replies until its callback ran.
  SpawnOutcome Spawn(SandboxPolicy* policy, const std::wstring& command_line) {
    // The callback writes into this local through the pointer given to StartTarget. A spawn that
    // fails early calls back inside StartTarget, so calls is already 1 and the loop is skipped.
    // Otherwise replies are run in slices of up to 500 ms until the callback has run or 30 s have
    // passed. The closing RunReplies(0) shows that no second reply is waiting.
    SpawnOutcome outcome;
    broker_->StartTarget(command_line.c_str(), policy, OnSpawned, &outcome);
    const ULONGLONG deadline = GetTickCount64() + 30000;
    while (outcome.calls == 0 && GetTickCount64() < deadline) delegate_->RunReplies(500);
    EXPECT_EQ(delegate_->RunReplies(0), 0) << "one reply per spawn";
    return outcome;
  }

  // Makes the asynchronous request synchronous: it waits until the receiver is destroyed, then
  // returns one JSON string per record. Tests use the number of strings as the number of targets
  // the broker still holds, so an empty result means that nothing is tracked.
  std::vector<std::string> Diagnostics() {
    DiagnosticsOutcome outcome;
    EXPECT_EQ(broker_->RequestDiagnostics(new RecordingReceiver(&outcome)), 0);
    EXPECT_EQ(WaitForSingleObject(outcome.done.get(), 10000), WAIT_OBJECT_0);
    absl::MutexLock hold(&outcome.lock);
    EXPECT_EQ(outcome.error, 0);
    return outcome.json;
  }

  // Declared before broker_, so it is destroyed after it; the tracker inside the broker keeps a
  // pointer to these counters.
  CountingTracker::Counts counts_;
  std::unique_ptr<BrokerServicesBase> broker_;
  ThreadBrokerDelegate* delegate_ = nullptr;  // owned by the broker
};

// --- Spawning -------------------------------------------------------------------

TEST_F(BrokerServicesTest, TargetIsSuspendedUnderItsTokensInAJob) {
  // The recorder has to exist before the spawn. It notes platform calls by name with their
  // arguments and still lets them through, so the process made below is a real one.
  RecordingPlatformCalls recorder;
  SpawnOutcome outcome = Spawn(LockdownPolicy(), TargetCommandLine(L"BrokerTargetWaits"));
  ASSERT_EQ(outcome.calls, 1);
  ASSERT_EQ(outcome.result.result, 0) << "last error " << outcome.result.last_error;
  ASSERT_TRUE(outcome.process.is_valid());
  ASSERT_TRUE(outcome.thread.is_valid());
  EXPECT_EQ(GetProcessId(outcome.process.get()), outcome.result.process_id);
  EXPECT_EQ(GetThreadId(outcome.thread.get()), outcome.result.thread_id);
  EXPECT_EQ(delegate_->before_create_calls(), 1);

  // Created suspended under the lockdown token, with the start-up information.
  const auto created = recorder.Calls("CreateProcessAsUserW");
  ASSERT_EQ(created.size(), 1u);
  // The four flags add up exactly: 0x4 suspended, 0x8 detached, 0x400 Unicode environment and
  // 0x80000 extended start-up information give 0x8040C. The test is for equality, so an extra flag
  // fails it as much as a missing one.
  EXPECT_EQ(created[0].values[0], 0x8040Cu) << "suspended, detached, Unicode, extended";
  EXPECT_EQ(created[0].values[2], 1u) << "a token";
  EXPECT_EQ(created[0].values[4], 0u) << "no security attributes";
  EXPECT_EQ(created[0].values[5], 0u) << "no current directory";
  EXPECT_EQ(created[0].values[6], 112u);
  EXPECT_EQ(created[0].text, kestrel_test::SelfPath()) << "program as application name";
  EXPECT_EQ(recorder.Calls("SetThreadToken").size(), 1u);
  // ResumeThread returns the suspend count from before the call, so 1 means suspended exactly
  // once. SuspendThread then returns 0 for a thread that was running, and halts it again for the
  // checks that follow.
  EXPECT_EQ(ResumeThread(outcome.thread.get()), 1u) << "still suspended";
  EXPECT_EQ(SuspendThread(outcome.thread.get()), 0u);

  // The primary token is the lockdown token: its groups are those of a lockdown token
  // made here the same way, all deny-only but the logon and integrity ones.
  TargetTokenSettings settings;
  // These two levels have to match the ones LockdownPolicy sets, since the tokens built from them
  // here are the reference for both the primary and the impersonation token.
  settings.lockdown_level = kTokenLockdown;
  settings.initial_level = kTokenRestrictedSameAccess;
  TargetTokens expected = BuildTargetTokens(settings);
  ASSERT_EQ(expected.result, 0);
  HANDLE raw = nullptr;
  ASSERT_TRUE(OpenProcessToken(outcome.process.get(), TOKEN_QUERY, &raw));
  ScopedHandle primary(raw);
  const std::vector<GroupRecord> groups = ReadGroups(primary.get());
  const std::vector<GroupRecord> expected_groups = ReadGroups(expected.lockdown.get());
  // Fatal on purpose: the loop below indexes both vectors by the size of the first.
  ASSERT_EQ(groups.size(), expected_groups.size());
  int deny_only = 0;
  for (size_t i = 0; i < groups.size(); ++i) {
    SCOPED_TRACE(groups[i].sid);
    EXPECT_EQ(groups[i].sid, expected_groups[i].sid);
    EXPECT_EQ(groups[i].attributes, expected_groups[i].attributes);
    if (groups[i].attributes & SE_GROUP_USE_FOR_DENY_ONLY) ++deny_only;
  }
  EXPECT_GT(deny_only, 0);
  // Matching the reference token would prove little if that token were no different from the
  // browser's. This comparison rules that out. The four-iterator form of std::equal also copes
  // with lists of different lengths, which count as unequal.
  const std::vector<GroupRecord> own = ReadGroups(sandbox::test::OpenOwnProcessToken().get());
  EXPECT_FALSE(std::equal(own.begin(), own.end(), groups.begin(), groups.end(),
                          [](const GroupRecord& a, const GroupRecord& b) {
                            return a.sid == b.sid && a.attributes == b.attributes;
                          }))
      << "not the browser's own token";

  // The main thread impersonates the initial token.
  ASSERT_TRUE(OpenThreadToken(outcome.thread.get(), TOKEN_QUERY, TRUE, &raw));
  // The variable raw can be reused because primary already owns the handle it held before.
  ScopedHandle impersonation(raw);
  TOKEN_TYPE type = TokenPrimary;
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(impersonation.get(), TokenType, &type, sizeof(type), &size));
  EXPECT_EQ(type, TokenImpersonation);
  // Starts at the lowest level, so a value that was never filled in would fail the check below.
  // The levels are ordered anonymous, identification, impersonation, delegation; a thread with a
  // token at one of the first two cannot open objects under that identity.
  SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
  ASSERT_TRUE(GetTokenInformation(impersonation.get(), TokenImpersonationLevel, &level,
                                  sizeof(level), &size));
  EXPECT_GT(level, SecurityIdentification);
  const std::vector<GroupRecord> thread_groups = ReadGroups(impersonation.get());
  const std::vector<GroupRecord> initial_groups = ReadGroups(expected.initial.get());
  ASSERT_EQ(thread_groups.size(), initial_groups.size());
  for (size_t i = 0; i < thread_groups.size(); ++i) {
    EXPECT_EQ(thread_groups[i].sid, initial_groups[i].sid);
    EXPECT_EQ(thread_groups[i].attributes, initial_groups[i].attributes);
  }

  // The basic interceptions are patched in: NtOpenProcess starts with the jump.
  const void* stub = reinterpret_cast<const void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtOpenProcess"));
  // The stub's address is looked up in this process but read in the child. That works because
  // Windows maps ntdll.dll at the same base in both.
  uint8_t head[2] = {};
  SIZE_T read = 0;
  ASSERT_TRUE(ReadProcessMemory(outcome.process.get(), stub, head, sizeof(head), &read));
  EXPECT_EQ(head[0], 0x48);
  EXPECT_EQ(head[1], 0xB8) << "mov rax, interceptor";

  // In a job.
  BOOL in_job = FALSE;
  // A null job handle asks whether the process is in any job at all.
  ASSERT_TRUE(IsProcessInJob(outcome.process.get(), nullptr, &in_job));
  EXPECT_TRUE(in_job);
  // The broker holds the target: its diagnostics name it.
  const std::vector<std::string> json = Diagnostics();
  ASSERT_EQ(json.size(), 1u);
  EXPECT_NE(json[0].find("\"processId\":" + std::to_string(outcome.result.process_id)),
            std::string::npos)
      << json[0];
}

TEST_F(BrokerServicesTest, FilteredEnvironmentIsWhatTheChildSees) {
  kestrel_test::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::wstring path = dir.path() + L"\\environment.bin";
  // The three variables are set in this process before the spawn, because the child's filtered
  // block is made from the broker's environment. Two of the names are expected to pass the filter
  // and KESTREL_BROKER_SECRET is expected to be dropped.
  ASSERT_TRUE(SetEnvironmentVariableW(L"TMP", L"C:\\kestrel-broker-tmp"));
  ASSERT_TRUE(SetEnvironmentVariableW(L"KESTREL_BROKER_SECRET", L"1"));
  ASSERT_TRUE(SetEnvironmentVariableW(L"QUASAR_FAULTBAY_PIPE_NAME", L"\\\\.\\pipe\\kestrel"));
  SandboxPolicy* policy = LockdownPolicy();
  policy->Config()->FilterEnvironment(true);
  // The lockdown token does not get in the way of writing the file: the child's main thread still
  // impersonates the initial token, which has the same access as the browser's.
  SpawnOutcome outcome =
      Spawn(policy, TargetCommandLine(L"BrokerTargetWritesEnvironment", {path}));
  // Removed before the first assertion that could leave the test, so that these two do not stay
  // set for later tests in this process.
  SetEnvironmentVariableW(L"KESTREL_BROKER_SECRET", nullptr);
  SetEnvironmentVariableW(L"QUASAR_FAULTBAY_PIPE_NAME", nullptr);
  ASSERT_EQ(outcome.result.result, 0) << "last error " << outcome.result.last_error;
  ASSERT_EQ(ResumeThread(outcome.thread.get()), 1u);
  // The file is read only after the child has ended, so it is complete by then.
  ASSERT_EQ(WaitForSingleObject(outcome.process.get(), 20000), WAIT_OBJECT_0);
  EXPECT_EQ(ExitCode(outcome.process.get()), 0u);

  std::optional<std::string> bytes = kestrel_test::ReadFileBytes(path);
  ASSERT_TRUE(bytes);
  const std::wstring block(reinterpret_cast<const wchar_t*>(bytes->data()),
                           bytes->size() / sizeof(wchar_t));
  std::vector<std::wstring> names;
  // Walks the same layout the child copied. For "A=1", "B=2" the first entry ends at index 3, the
  // next starts at 4 and ends at 7, and index 8 holds the closing NUL, which stops the loop. An
  // empty block stops it at once.
  for (size_t at = 0; at < block.size() && block[at] != L'\0';) {
    const size_t end = block.find(L'\0', at);
    const std::wstring entry = block.substr(at, end - at);
    names.emplace_back(EnvironmentEntryName(entry));
    if (names.back() == L"TMP") {
      EXPECT_EQ(entry, L"TMP=C:\\kestrel-broker-tmp");
    }
    at = end + 1;
  }
  EXPECT_NE(std::find(names.begin(), names.end(), L"TMP"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), L"QUASAR_FAULTBAY_PIPE_NAME"), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), L"KESTREL_BROKER_SECRET"), names.end());
  // The earlier checks cover three known names. This one holds every variable the child saw
  // against the filter's own rule, so an unexpected name that slipped through is reported too.
  for (const std::wstring& name : names) {
    // Wine's loader adds its own WINE* variables to every new process's environment
    // (WINELOADER, WINEDLLDIR0, ...); Windows adds nothing.
    if (sandbox::test::RunningUnderWine() && name.rfind(L"WINE", 0) == 0) continue;
    EXPECT_TRUE(IsKeptEnvironmentName(name)) << std::string(name.begin(), name.end());
  }
}

// --- Tracking -------------------------------------------------------------------

TEST_F(BrokerServicesTest, TargetWhoseJobRunsEmptyIsNoLongerTracked) {
  SpawnOutcome outcome = Spawn(LockdownPolicy(), TargetCommandLine(L"BrokerTargetExits"));
  ASSERT_EQ(outcome.result.result, 0) << "last error " << outcome.result.last_error;
  // Asked while the target is still suspended, so it cannot have exited yet and must be tracked.
  EXPECT_EQ(Diagnostics().size(), 1u);
  ASSERT_EQ(ResumeThread(outcome.thread.get()), 1u);
  ASSERT_EQ(WaitForSingleObject(outcome.process.get(), 20000), WAIT_OBJECT_0);
  EXPECT_EQ(ExitCode(outcome.process.get()), 0u);
  // The process handle is signalled before the broker has necessarily handled the job's message,
  // so the removal is polled for and not read once.
  EXPECT_TRUE(WaitUntil([&] { return counts_.removed.load() == 1; }, 10000));
  EXPECT_TRUE(WaitUntil([&] { return Diagnostics().empty(); }, 10000))
      << "the tracker went with its empty job";
  // Associating the port announces the process already in the job.
  EXPECT_EQ(counts_.added.load(), 1);
}

TEST_F(BrokerServicesTest, MemoryLimitMessageEndsTheTargetWith7012) {
  SpawnOutcome outcome = Spawn(LockdownPolicy(), TargetCommandLine(L"BrokerTargetWaits"));
  ASSERT_EQ(outcome.result.result, 0) << "last error " << outcome.result.last_error;
  ASSERT_EQ(ResumeThread(outcome.thread.get()), 1u);
  // The completion key under which the job of the latest spawn reports. Posting with the same key
  // makes the broker take the message below for one from this target's job. A job message carries
  // its number in the byte count and the process id in the OVERLAPPED pointer, and the post copies
  // that layout.
  const ULONG_PTR key = broker_->last_tracker_key_for_testing();
  ASSERT_NE(key, 0u);
  // What the job posts when a process goes over its memory limit.
  ASSERT_TRUE(PostQueuedCompletionStatus(broker_->completion_port_for_testing(),
                                         JOB_OBJECT_MSG_PROCESS_MEMORY_LIMIT, key,
                                         reinterpret_cast<OVERLAPPED*>(
                                             static_cast<uintptr_t>(outcome.result.process_id))));
  ASSERT_EQ(WaitForSingleObject(outcome.process.get(), 20000), WAIT_OBJECT_0);
  EXPECT_EQ(ExitCode(outcome.process.get()), 7012u);
  EXPECT_TRUE(WaitUntil([&] { return counts_.removed.load() >= 1; }, 10000));
  EXPECT_TRUE(WaitUntil([&] { return Diagnostics().empty(); }, 10000));
}

TEST_F(BrokerServicesTest, DestroyingTheBrokerEndsTrackedTargets) {
  SpawnOutcome outcome = Spawn(LockdownPolicy(), TargetCommandLine(L"BrokerTargetWaits"));
  ASSERT_EQ(outcome.result.result, 0) << "last error " << outcome.result.last_error;
  // The target is set running first, so the test shows that a live process is ended and not merely
  // one that never started.
  ASSERT_EQ(ResumeThread(outcome.thread.get()), 1u);
  // The handles in the outcome belong to the test, so the process can still be waited for and its
  // exit code read after the broker is gone.
  broker_.reset();
  ASSERT_EQ(WaitForSingleObject(outcome.process.get(), 20000), WAIT_OBJECT_0);
  // The job is terminated with 0; had it not been, the target's hold would end it
  // with 1.
  EXPECT_EQ(ExitCode(outcome.process.get()), 0u);
}

// A receiver that never returns: the events thread hangs in it.
class HangingReceiver : public DiagnosticsReceiver {
 public:
  explicit HangingReceiver(HANDLE entered) : entered_(entered) {}
  void ReceiveDiagnostics(PolicyDiagnosticList* list) override {
    delete list;
    // Signalled only from inside the callback, so the other thread knows that the events thread is
    // really stuck before it destroys the broker.
    SetEvent(entered_);
    ScopedHandle never(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    WaitForSingleObject(never.get(), INFINITE);
  }
  void OnError(int) override {}

 private:
  HANDLE entered_;
};

// Destroys a broker whose events thread hangs; returns only if the process survives.
KESTREL_CHILD_MAIN(BrokerWithHungEventsThread) {
  // This child has no fixture, so it makes the first user32 call itself, as SetUp does, before the
  // broker can create a job.
  GetProcessWindowStation();
  auto broker = std::make_unique<BrokerServicesBase>();
  if (broker->Initialize(new ThreadBrokerDelegate()) != 0) return 2;
  ScopedHandle entered(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (broker->RequestDiagnostics(new HangingReceiver(entered.get())) != 0) return 3;
  // Without this wait the broker could be destroyed while its events thread was still idle, and
  // the shutdown would finish normally.
  if (WaitForSingleObject(entered.get(), 10000) != WAIT_OBJECT_0) return 4;
  broker.reset();
  // Reached only if destroying the broker returned; the parent expects 7014, so a 5 fails the
  // test.
  return 5;
}

TEST(BrokerServicesShutdownTest, HungEventsThreadEndsTheProcessWith7014) {
  auto child = kestrel_test::SpawnChild("BrokerWithHungEventsThread", {});
  ASSERT_TRUE(child);
  // The clock starts after the child has been spawned, and the child's 5 s wait begins later
  // still. The lower bound of 4500 ms leaves half a second for timer granularity while still
  // telling a real wait from an immediate exit.
  const ULONGLONG start = GetTickCount64();
  EXPECT_EQ(child->WaitForExit(30000), 7014u);
  EXPECT_GE(GetTickCount64() - start, 4500u) << "after the 5 s wait";
}

// Posts an inconsistent completion to a broker's port.
KESTREL_CHILD_MAIN(BrokerGetsBadCompletion) {
  // Takes the completion key and the message number as decimal strings. The post has a null
  // OVERLAPPED pointer, so only those two values differ from case to case.
  if (args.size() != 2) return 2;
  GetProcessWindowStation();
  auto broker = std::make_unique<BrokerServicesBase>();
  if (broker->Initialize(new ThreadBrokerDelegate()) != 0) return 3;
  const ULONG_PTR key = std::stoul(args[0]);
  const DWORD message = std::stoul(args[1]);
  if (!PostQueuedCompletionStatus(broker->completion_port_for_testing(), message, key, nullptr)) {
    return 4;
  }
  // The events thread ends the process long before this wait ends.
  ScopedHandle never(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // A bounded wait, unlike the endless ones above: if the broker put up with the completion, the
  // child would return 5 after 10 s and the parent would see that it had survived.
  WaitForSingleObject(never.get(), 10000);
  return 5;
}

TEST(BrokerServicesShutdownTest, InconsistentCompletionsAreFatal) {
  // Key and message are strings because they travel to the child on its command line. The child's
  // broker has started no target, so 4096 belongs to no tracker.
  struct Case {
    const char* what;
    const wchar_t* key;
    const wchar_t* message;
  };
  const Case kCases[] = {
      {"key 0", L"0", L"0"},
      {"key 4", L"4", L"0"},
      {"zero processes for an unknown target", L"4096", L"4"},
      {"an unknown job message", L"4096", L"1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    auto child = kestrel_test::SpawnChild("BrokerGetsBadCompletion", {c.key, c.message});
    ASSERT_TRUE(child);
    const std::optional<uint32_t> code = child->WaitForExit(30000);
    ASSERT_TRUE(code);
    EXPECT_NE(*code, 5u);
    // A process that dies of an unhandled exception exits with the exception's status, whose top
    // bit is set for errors, as in 0xC0000005. The child's own return values are 2 to 5.
    EXPECT_GE(*code, 0x80000000u) << "a crash, not an ordinary exit";
  }
}

// --- Spawn failures ----------------------------------------------------------------

HMODULE SomeOtherModule() { return GetModuleHandleW(L"kernel32.dll"); }

TEST_F(BrokerServicesTest, SpawnFromAnotherModuleFailsBeforeAnyProcess) {
  RecordingPlatformCalls recorder;
  // Makes the broker believe that its code lives in kernel32.dll and not in the program itself.
  // The lookup is static, not part of this broker, so it has to be put back below or later spawns
  // in this process would fail too.
  BrokerServicesBase::SetCodeModuleLookupForTesting(SomeOtherModule);
  SpawnOutcome outcome;
  // Called directly and not through Spawn, so the test can check that the callback has already run
  // when StartTarget returns.
  broker_->StartTarget(TargetCommandLine(L"BrokerTargetWaits").c_str(), LockdownPolicy(),
                       OnSpawned, &outcome);
  BrokerServicesBase::SetCodeModuleLookupForTesting(nullptr);
  EXPECT_EQ(outcome.calls, 1) << "at once, on the caller's thread";
  EXPECT_EQ(outcome.result.result, kSandboxNotMainExecutable);
  EXPECT_EQ(outcome.result.process, nullptr);
  EXPECT_EQ(outcome.result.thread, nullptr);
  EXPECT_TRUE(recorder.Calls("CreateRestrictedToken").empty()) << "no tokens";
  EXPECT_TRUE(recorder.Calls("CreateJobObjectW").empty()) << "no job";
  EXPECT_TRUE(recorder.Calls("CreateProcessAsUserW").empty()) << "no process";
  EXPECT_EQ(delegate_->RunReplies(0), 0);

  // Runs after the module lookup is back to normal, so the null policy is the reason for this
  // failure and the code differs from the one above.
  SpawnOutcome null_policy;
  broker_->StartTarget(TargetCommandLine(L"BrokerTargetWaits").c_str(), nullptr, OnSpawned,
                       &null_policy);
  EXPECT_EQ(null_policy.calls, 1);
  EXPECT_EQ(null_policy.result.result, kSandboxBadParameters);
}

// Each step before the creation fails the spawn at once with its own code, on the
// caller's thread, and no process is ever created.
TEST_F(BrokerServicesTest, StepFailuresBeforeCreationReportTheirCode) {
  // The desktop has to exist already. Otherwise the label case would fail because the desktop was
  // never prepared, and the labelling step would not be reached.
  ASSERT_EQ(broker_->PrepareDesktop(kDesktopAlternate), 0);
  enum Step { kRules, kDesktopLabel, kJob, kAttributeList };
  struct Case {
    const char* what;
    Step step;
    int result;
    uint32_t last_error;  // 0: not checked
  };
  const Case kCases[] = {
      {"rules that do not fit", kRules, kSandboxRulesCompileFailed, 0},
      {"desktop label", kDesktopLabel, kSandboxDesktopLabelFailed, ERROR_ACCESS_DENIED},
      {"job", kJob, kSandboxJobCreateFailed, ERROR_NOT_ENOUGH_MEMORY},
      {"attribute list", kAttributeList, kSandboxAttributeListFailed, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Policy and recorder are made anew for each case. The recorder's replacements end with its
    // scope, so a fake from one case does not reach into the next.
    SandboxPolicy* policy = LockdownPolicy();
    RecordingPlatformCalls recorder;
    switch (c.step) {
      case kRules:
        // A thousand long patterns are far more than the rules area holds.
        for (int i = 0; i < 1000; ++i) {
          // Each pattern is 214 to 216 characters: 11 for the directory, 1 to 3 digits, 200 x and
          // 2 for the wildcard. At two bytes a character that is at least 428 bytes each, so a
          // thousand of them exceed 400 KB before any rule overhead.
          const std::wstring pattern =
              L"c:\\kestrel\\" + std::to_wstring(i) + std::wstring(200, L'x') + L"\\*";
          // This break leaves only the for loop; the one after it ends the case.
          if (policy->Config()->AddFileRule(0, pattern.c_str()) != 0) break;
        }
        break;
      case kDesktopLabel:
        policy->Config()->ChooseDesktop(kDesktopAlternate);
        // The integrity level is what makes the broker label the desktop; a target without one
        // would not reach the replaced call.
        ASSERT_EQ(policy->Config()->SetIntegrity(kIntegrityLow), 0);
        // Refuses window objects only. Other objects go to the real function, so the spawn gets as
        // far as the desktop's label.
        recorder.next().set_security_info = [](HANDLE object, SE_OBJECT_TYPE type,
                                               SECURITY_INFORMATION info, PSID owner,
                                               PSID group, PACL dacl, PACL sacl) -> DWORD {
          if (type == SE_WINDOW_OBJECT) return ERROR_ACCESS_DENIED;
          return SetSecurityInfo(object, type, info, owner, group, dacl, sacl);
        };
        break;
      case kJob:
        recorder.next().create_job_object = [](LPSECURITY_ATTRIBUTES, LPCWSTR) -> HANDLE {
          SetLastError(ERROR_NOT_ENOUGH_MEMORY);
          return nullptr;
        };
        break;
      case kAttributeList:
        recorder.next().update_proc_thread_attribute =
            [](LPPROC_THREAD_ATTRIBUTE_LIST list, DWORD flags, DWORD_PTR attribute, PVOID value,
               SIZE_T size, PVOID previous, PSIZE_T returned) -> BOOL {
          // Only the attribute that carries the job list is refused; the others are set for real,
          // which pins the failure to that one step.
          if (attribute == kAttributeJobList) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
          }
          return UpdateProcThreadAttribute(list, flags, attribute, value, size, previous,
                                           returned);
        };
        break;
    }
    SpawnOutcome outcome;
    // As in the module test, StartTarget is called directly: the callback count is checked before
    // any reply is run, and RunReplies(0) further down confirms that none was queued.
    broker_->StartTarget(TargetCommandLine(L"BrokerTargetWaits").c_str(), policy, OnSpawned,
                         &outcome);
    EXPECT_EQ(outcome.calls, 1) << "at once";
    EXPECT_EQ(outcome.result.result, c.result);
    if (c.last_error) {
      EXPECT_EQ(outcome.result.last_error, c.last_error);
    }
    EXPECT_EQ(outcome.result.process, nullptr);
    EXPECT_TRUE(recorder.Calls("CreateProcessAsUserW").empty());
    EXPECT_EQ(delegate_->RunReplies(0), 0) << "nothing was posted";
  }
}

// The thread that spawns opts out of the dynamic-code prohibition before its first
// spawn only.
TEST_F(BrokerServicesTest, SpawningThreadOptsOutOfDynamicCodeOnce) {
  RecordingPlatformCalls recorder;
  // The version is fixed for this test, so the outcome does not depend on the system it runs on.
  recorder.next().windows_version = [] { return 14; };
  // The note that this thread has already opted out outlives a single broker. Earlier tests spawn
  // on the same thread, so without the reset no call at all might be recorded.
  BrokerServicesBase::ResetSpawnStateForTesting();
  for (int i = 0; i < 2; ++i) {
    SpawnOutcome outcome = Spawn(LockdownPolicy(), TargetCommandLine(L"BrokerTargetWaits"));
    ASSERT_EQ(outcome.result.result, 0) << "last error " << outcome.result.last_error;
    // The target would otherwise stay suspended until the broker is destroyed at the end of the
    // test.
    TerminateProcess(outcome.process.get(), 0);
  }
  const auto calls = recorder.Calls("SetThreadInformation");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].values[0], static_cast<uint64_t>(ThreadDynamicCodePolicy));
}

// The test's own handle of the process the failing fakes below let the real call
// create (its exit code stays readable after the broker closed its handles).
HANDLE g_created_process = nullptr;

// Stands in for the creation call: it makes the process for real and keeps a second handle to it
// in g_created_process. The signature is fixed, so a global is the only way to pass the handle to
// the test. Each test moves it into a ScopedHandle and sets the global back to null, so the next
// case cannot mistake an old process for its own.
BOOL WINAPI CreateAndRemember(HANDLE token, LPCWSTR application, LPWSTR command_line,
                              LPSECURITY_ATTRIBUTES process_attributes,
                              LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit, DWORD flags,
                              LPVOID environment, LPCWSTR directory, LPSTARTUPINFOW startup,
                              LPPROCESS_INFORMATION info) {
  const BOOL created =
      CreateProcessAsUserW(token, application, command_line, process_attributes,
                           thread_attributes, inherit, flags, environment, directory, startup, info);
  if (created) {
    EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), info->hProcess, GetCurrentProcess(),
                                &g_created_process, 0, FALSE, DUPLICATE_SAME_ACCESS));
  }
  return created;
}

BOOL WINAPI RefuseCreation(HANDLE, LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                           BOOL, DWORD, LPVOID, LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION) {
  // The broker reports the thread's last error in the outcome, so the fake sets it just before
  // returning, as the real function would.
  SetLastError(ERROR_ACCESS_DENIED);
  return FALSE;
}

BOOL WINAPI RefuseThreadToken(PHANDLE, HANDLE) {
  SetLastError(ERROR_INVALID_HANDLE);
  return FALSE;
}

// Puts an identification-level copy of the given token on the thread instead.
BOOL WINAPI IdentificationToken(PHANDLE thread, HANDLE token) {
  // This replacement succeeds: the thread does get a token, but one that only identifies. The
  // spawn can fail only if the broker looks at the level of the token on the thread and does not
  // rely on the return value.
  HANDLE copy = nullptr;
  if (!DuplicateTokenEx(token, TOKEN_ALL_ACCESS, nullptr, SecurityIdentification,
                        TokenImpersonation, &copy)) {
    return FALSE;
  }
  // The thread holds its own reference to the token, so the handle can be closed on return.
  ScopedHandle owned(copy);
  return SetThreadToken(thread, owned.get());
}

TEST_F(BrokerServicesTest, CreationFailuresReportTheirCodeAndLeaveNoProcess) {
  using CreateFunction = decltype(PlatformCalls::create_process_as_user);
  using TokenFunction = decltype(PlatformCalls::set_thread_token);
  // A null set_token leaves the real SetThreadToken in place. The field process_made tells whether
  // the creation got far enough for a process to exist, which then has to be ended.
  struct Case {
    const char* what;
    CreateFunction create;
    TokenFunction set_token;
    int result;
    uint32_t last_error;
    bool process_made;
  };
  const Case kCases[] = {
      {"CreateProcessAsUserW fails", RefuseCreation, nullptr, kSandboxCreateProcessFailed,
       ERROR_ACCESS_DENIED, false},
      {"SetThreadToken fails", CreateAndRemember, RefuseThreadToken,
       kSandboxImpersonationTokenFailed, ERROR_INVALID_HANDLE, true},
      {"identification level", CreateAndRemember, IdentificationToken,
       kSandboxImpersonationTokenFailed, ERROR_BAD_IMPERSONATION_LEVEL, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    RecordingPlatformCalls recorder;
    recorder.next().create_process_as_user = c.create;
    if (c.set_token) recorder.next().set_thread_token = c.set_token;
    // These failures are reported through a reply, which Spawn runs; the failures before the
    // creation are reported inside StartTarget.
    SpawnOutcome outcome = Spawn(LockdownPolicy(), TargetCommandLine(L"BrokerTargetWaits"));
    ASSERT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.result.result, c.result);
    EXPECT_EQ(outcome.result.last_error, c.last_error);
    EXPECT_EQ(outcome.result.process, nullptr);
    EXPECT_EQ(outcome.result.thread, nullptr);
    EXPECT_EQ(outcome.result.process_id, 0u);
    // Takes the remembered handle and empties the global for the next case. In the refused case
    // nothing was stored, so made is invalid, which is what process_made = false expects.
    ScopedHandle made(g_created_process);
    g_created_process = nullptr;
    EXPECT_EQ(made.is_valid(), c.process_made);
    if (c.process_made) {
      // The exit code means something only once the process has ended; before that the system
      // reports STILL_ACTIVE (259).
      ASSERT_EQ(WaitForSingleObject(made.get(), 10000), WAIT_OBJECT_0);
      EXPECT_EQ(ExitCode(made.get()), 0u) << "terminated with 0";
    }
  }
  EXPECT_TRUE(Diagnostics().empty()) << "nothing tracked";
}

// Creates the process for real, then spoils its NtOpenProcess stub (an interception of
// the basic set) so that it matches none of the accepted forms.
BOOL WINAPI CreateWithSpoiledStub(HANDLE token, LPCWSTR application, LPWSTR command_line,
                                  LPSECURITY_ATTRIBUTES process_attributes,
                                  LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit,
                                  DWORD flags, LPVOID environment, LPCWSTR directory,
                                  LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info) {
  // Goes through CreateAndRemember, so the test also gets its own handle to the process.
  if (!CreateAndRemember(token, application, command_line, process_attributes,
                         thread_attributes, inherit, flags, environment, directory, startup,
                         info)) {
    return FALSE;
  }
  void* stub = reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtOpenProcess"));
  // Five bytes are given and the other 27 are zero, so all 32 bytes at the start of the stub are
  // overwritten.
  const uint8_t garbage[32] = {0x90, 0x90, 0x90, 0x90, 0xC3};
  DWORD old = 0;
  SIZE_T written = 0;
  // Code pages are not writable, so the protection is opened for the write and put back
  // afterwards. The child is still suspended, so no thread runs the stub meanwhile, and the pages
  // written become private to the child: this process keeps its own intact stub.
  EXPECT_TRUE(VirtualProtectEx(info->hProcess, stub, sizeof(garbage), PAGE_EXECUTE_READWRITE,
                               &old));
  EXPECT_TRUE(WriteProcessMemory(info->hProcess, stub, garbage, sizeof(garbage), &written));
  // VirtualProtectEx needs a place to store the previous protection, so the same variable serves
  // as input and output.
  EXPECT_TRUE(VirtualProtectEx(info->hProcess, stub, sizeof(garbage), old, &old));
  return TRUE;
}

TEST_F(BrokerServicesTest, StubOfNoAcceptedFormFailsTheSpawnWith40) {
  RecordingPlatformCalls recorder;
  recorder.next().create_process_as_user = CreateWithSpoiledStub;
  SpawnOutcome outcome = Spawn(LockdownPolicy(), TargetCommandLine(L"BrokerTargetWaits"));
  ASSERT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.result.result, kSandboxServicePatchFailed);
  EXPECT_EQ(outcome.result.last_error, static_cast<uint32_t>(ERROR_ALREADY_EXISTS))
      << "STATUS_OBJECT_NAME_COLLISION";
  EXPECT_EQ(outcome.result.process, nullptr);
  // The handle is taken out of the global before any assertion that could leave the test, so it is
  // closed on every path.
  ScopedHandle made(g_created_process);
  g_created_process = nullptr;
  ASSERT_TRUE(made.is_valid());
  ASSERT_EQ(WaitForSingleObject(made.get(), 10000), WAIT_OBJECT_0);
  // The broker's hold on the process goes first (exit code 1); the reply's own
  // termination with 0 then finds it ended.
  EXPECT_EQ(ExitCode(made.get()), 1u);
  EXPECT_TRUE(Diagnostics().empty()) << "nothing tracked";
}

// What a test reads of a suspended child: the ntdll services the broker may patch,
// this image's globals the broker writes, the PEB's shim pointer, and the layout of
// its address space (any allocation shows there).
struct ChildSnapshot {
  // The ranges are joined end to end in a fixed order, so two snapshots of the same child can be
  // compared byte for byte.
  std::vector<uint8_t> bytes;
  std::vector<MEMORY_BASIC_INFORMATION> regions;
};

// Finds the address of the shim pointer in the PEB of the given process. The result is an address
// in that process: use it with ReadProcessMemory or WriteProcessMemory and do not dereference it
// here. Returns null if the query fails.
void* PebShimSlot(HANDLE process) {
  using QueryFunction = NTSTATUS(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
  const auto query = reinterpret_cast<QueryFunction>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationProcess")));
  struct {
    void* reserved1;
    uint8_t* peb;
    void* reserved2[4];
  } basic = {};
  // The struct mirrors the 64-bit layout, 8 + 8 + 32 = 48 bytes with the PEB pointer at offset 8.
  // The query accepts only the exact size, so a wrong layout is caught here at compile time.
  static_assert(sizeof(basic) == 48);
  ULONG returned = 0;
  if (!query || query(process, 0 /* ProcessBasicInformation */, &basic, sizeof(basic),
                      &returned) < 0) {
    return nullptr;
  }
  return basic.peb + kPebAppCompatShimOffset;
}

// Reads the same ranges and walks the same address space on each call, so a snapshot taken before
// an operation and one taken after it differ only where the child has changed.
ChildSnapshot SnapshotChild(HANDLE process) {
  struct Range {
    const volatile void* address;
    size_t size;
  };
  // The addresses are those of this process's own globals. They are valid in the child because it
  // runs the same executable, which Windows loads at the same base in both.
  std::vector<Range> ranges = {
      {&g_system_functions, sizeof(g_system_functions)},
      {&g_handle_close_flags, sizeof(g_handle_close_flags)},
      {&g_original_entry_points, sizeof(g_original_entry_points)},
      {&g_child_patch_description, 8},
      {&g_shared_section, 8},
      {&g_shared_ipc_size, 8},
      {&g_shared_policy_size, 8},
      {&g_delayed_integrity_level, 4},
      {&g_delayed_mitigations, 8},
      {&g_starting_mitigations, 8},
      {PebShimSlot(process), 8},
  };
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  for (const char* service : kSystemFunctionNames) {
    // A service that this system's ntdll does not export is skipped. The choice is the same for
    // both snapshots, so they stay comparable.
    if (void* stub = reinterpret_cast<void*>(GetProcAddress(ntdll, service))) {
      ranges.push_back({stub, 32});
    }
  }
  ChildSnapshot snapshot;
  for (const Range& range : ranges) {
    std::vector<uint8_t> bytes(range.size);
    SIZE_T read = 0;
    // A failed read is recorded and the walk goes on; the fatal ASSERT macros cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(ReadProcessMemory(process, const_cast<const void*>(range.address), bytes.data(),
                                  bytes.size(), &read));
    EXPECT_EQ(read, bytes.size());
    snapshot.bytes.insert(snapshot.bytes.end(), bytes.begin(), bytes.end());
  }
  MEMORY_BASIC_INFORMATION region = {};
  // Each step starts where the last region ended: a first region of 0x10000 bytes at address 0
  // makes 0x10000 the next address to query. The query fails past the end of the user address
  // space, which ends the loop.
  for (uint8_t* at = nullptr;
       VirtualQueryEx(process, at, &region, sizeof(region)) == sizeof(region);
       at = static_cast<uint8_t*>(region.BaseAddress) + region.RegionSize) {
    snapshot.regions.push_back(region);
  }
  return snapshot;
}

// Compares place, size, state and protection of each region. A new allocation inside a free region
// splits it, up to three entries in place of one, so already the number of regions gives it away;
// a changed protection shows in Protect.
bool SameRegions(const std::vector<MEMORY_BASIC_INFORMATION>& a,
                 const std::vector<MEMORY_BASIC_INFORMATION>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].BaseAddress != b[i].BaseAddress || a[i].RegionSize != b[i].RegionSize ||
        a[i].State != b[i].State || a[i].Protect != b[i].Protect) {
      return false;
    }
  }
  return true;
}

// Filled by CreateAsAnotherImage during the spawn and compared by the test after it, because the
// fake has no other way to hand its result over.
ChildSnapshot g_before_apply;

// Creates the target for real but as a child of another image would be: its image
// markers differ from the broker's. It is created outside the policy's job (whose
// closing would end it with the failed spawn), with a sentinel in its shim pointer,
// and the broker gets a handle that cannot end it, so that the test can read it after
// the spawn has failed; the test keeps a full handle (g_created_process).
BOOL WINAPI CreateAsAnotherImage(HANDLE token, LPCWSTR application, LPWSTR command_line,
                                 LPSECURITY_ATTRIBUTES process_attributes,
                                 LPSECURITY_ATTRIBUTES thread_attributes, BOOL, DWORD flags,
                                 LPVOID environment, LPCWSTR directory, LPSTARTUPINFOW startup,
                                 LPPROCESS_INFORMATION info) {
  // The broker passes an extended start-up structure whose attribute list names the job. Copying
  // only the plain part and clearing the extended flag drops that list. The size must then be that
  // of the plain structure, and the standard handles are switched off because this call inherits
  // no handles.
  STARTUPINFOW plain = *startup;
  plain.cb = sizeof(plain);
  plain.dwFlags &= ~STARTF_USESTDHANDLES;
  if (!CreateProcessAsUserW(token, application, command_line, process_attributes,
                            thread_attributes, FALSE, flags & ~EXTENDED_STARTUPINFO_PRESENT,
                            environment, directory, &plain, info)) {
    return FALSE;
  }
  // Here the test keeps the handle that the creation returned, not a duplicate; the broker gets
  // the limited one assigned further down.
  g_created_process = info->hProcess;
  // XOR with a nonzero constant gives a value different from the marker whatever the marker is.
  // Only the child's copy is changed.
  const uint32_t other_marker = g_sandbox_image_marker_a ^ 0x5A5A5A5Au;
  SIZE_T written = 0;
  EXPECT_TRUE(WriteProcessMemory(info->hProcess, const_cast<uint32_t*>(&g_sandbox_image_marker_a),
                                 &other_marker, 4, &written));
  // The pointer may be null in a fresh process, and clearing a null pointer would leave no trace.
  // A nonzero value makes such a write visible.
  const uint64_t sentinel = 0x5EA5EA5EA5EA5EA5ull;
  EXPECT_TRUE(WriteProcessMemory(info->hProcess, PebShimSlot(info->hProcess), &sentinel, 8,
                                 &written));
  // Taken after the marker and the sentinel are written, so that these two changes are part of the
  // starting state and are not put down to the broker.
  g_before_apply = SnapshotChild(info->hProcess);
  HANDLE limited = nullptr;
  // The rights allow reading, writing and changing memory but leave out PROCESS_TERMINATE. A write
  // by the broker would therefore succeed and show in the second snapshot, while its attempt to
  // end the child fails.
  EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), info->hProcess, GetCurrentProcess(), &limited,
                              PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE |
                                  PROCESS_QUERY_INFORMATION | PROCESS_QUERY_LIMITED_INFORMATION |
                                  PROCESS_DUP_HANDLE | PROCESS_SET_INFORMATION,
                              FALSE, 0));
  info->hProcess = limited;
  return TRUE;
}

// The image check comes before every write: a child whose image markers differ gets
// no byte written, no page allocated and no service patched, and the spawn fails with
// 68.
TEST_F(BrokerServicesTest, ChildOfAnotherImageGetsNothingWritten) {
  RecordingPlatformCalls recorder;
  recorder.next().create_process_as_user = CreateAsAnotherImage;
  SandboxPolicy* policy = LockdownPolicy();
  PolicyConfig* config = policy->Config();
  // The policy asks for the shim to be cleared, a kind of handle to be closed and a file rule to
  // be kept. Each gives the broker something to do in the child, so an unchanged child shows that
  // the image check came first.
  config->ClearAppShim();
  config->CloseKernelObjectKind(2);
  ASSERT_EQ(config->AddFileRule(1, L"c:\\kestrel-image-check\\*"), 0);
  SpawnOutcome outcome = Spawn(policy, TargetCommandLine(L"BrokerTargetWaits"));
  ScopedHandle child(g_created_process);
  g_created_process = nullptr;
  ASSERT_TRUE(child.is_valid());
  EXPECT_EQ(outcome.result.result, kSandboxImageCheckMismatch);
  EXPECT_EQ(outcome.result.process, nullptr);
  // A wait of 0 ms only asks for the state: a timeout means that the child still exists and its
  // memory can be read.
  ASSERT_EQ(WaitForSingleObject(child.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
      << "the broker could not end it";
  const ChildSnapshot after = SnapshotChild(child.get());
  EXPECT_FALSE(g_before_apply.bytes.empty());
  // Written as a plain comparison, so a failure shows the message below and not two long lists of
  // bytes.
  EXPECT_TRUE(g_before_apply.bytes == after.bytes)
      << "the broker wrote into the child's globals, services or PEB";
  EXPECT_TRUE(SameRegions(g_before_apply.regions, after.regions))
      << "the broker allocated or reprotected memory in the child: " << g_before_apply.regions.size()
      << " regions before, " << after.regions.size() << " after";
  // No job holds this child and the broker could not end it, so the test has to, through its own
  // full handle.
  EXPECT_TRUE(TerminateProcess(child.get(), 0));
  EXPECT_EQ(WaitForSingleObject(child.get(), 10000), WAIT_OBJECT_0);
  g_before_apply = ChildSnapshot();
  EXPECT_TRUE(Diagnostics().empty()) << "nothing tracked";
}

// The write into the target that the next failing write replacement refuses.
const volatile void* g_refused_write = nullptr;
// When true, the shim pointer is the refused address and g_refused_write is ignored. That address
// depends on the child's PEB, which does not exist yet when the test picks the case, so it is
// looked up at each write.
bool g_refuse_the_shim_write = false;

BOOL WINAPI RefuseOneWrite(HANDLE process, LPVOID address, LPCVOID data, SIZE_T size,
                           SIZE_T* written) {
  // Only a write that starts exactly at the chosen address is refused; the others go through to
  // the child.
  const bool refused = g_refuse_the_shim_write
                           ? address == PebShimSlot(process)
                           : address == const_cast<const void*>(g_refused_write);
  if (refused) {
    SetLastError(ERROR_PARTIAL_COPY);
    return FALSE;
  }
  return WriteProcessMemory(process, address, data, size, written);
}

// The active-process limit that applying a policy adds (the job's own creation asks
// for a limit of 1).
BOOL WINAPI RefuseTheApplyJobLimit(HANDLE job, JOBOBJECTINFOCLASS info_class, LPVOID info,
                                   DWORD size) {
  // The class is checked first because info points to this structure only for that class. A limit
  // of 0 tells the later call from the one at creation, which passes 1 and is let through.
  if (info_class == JobObjectExtendedLimitInformation &&
      static_cast<JOBOBJECT_EXTENDED_LIMIT_INFORMATION*>(info)
              ->BasicLimitInformation.ActiveProcessLimit == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return SetInformationJobObject(job, info_class, info, size);
}

const void* NoOpenThreadInterceptor(uint32_t id) {
  // One missing interceptor is enough for the basic set to fail; the other ids still resolve to
  // their real addresses.
  return id == kNtOpenThreadId ? nullptr : InterceptorAddress(id);
}

// Each step of applying the policy to the created, suspended target fails the spawn
// with its own code and ends the target.
TEST_F(BrokerServicesTest, ApplyStepFailuresReportTheirCode) {
  enum Step { kJobLimit, kShim, kBasicInterceptions, kFunctionTable, kCloseFlags };
  struct Case {
    const char* what;
    Step step;
    int result;
  };
  const Case kCases[] = {
      {"the job's active-process limit", kJobLimit, kSandboxJobActiveProcessLimitFailed},
      {"the shim pointer", kShim, kSandboxAppShimClearFailed},
      {"the basic interceptions", kBasicInterceptions, kSandboxBasicInterceptionsFailed},
      {"the system function table", kFunctionTable, kSandboxSystemFunctionTableFailed},
      {"the handle-closing flags", kCloseFlags, kSandboxHandleCloserFailed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    SandboxPolicy* policy = LockdownPolicy();
    // Both requests are made for every case. Without them the broker would have no reason to write
    // the shim pointer or the closing flags, and those two cases would have nothing to refuse.
    policy->Config()->ClearAppShim();
    policy->Config()->CloseKernelObjectKind(2);
    RecordingPlatformCalls recorder;
    recorder.next().create_process_as_user = CreateAndRemember;
    // Both globals are cleared for each case. If the shim flag stayed set, the function table case
    // would refuse the shim write again and report the wrong code.
    g_refused_write = nullptr;
    g_refuse_the_shim_write = false;
    switch (c.step) {
      case kJobLimit:
        recorder.next().set_information_job_object = RefuseTheApplyJobLimit;
        break;
      case kShim:
        g_refuse_the_shim_write = true;
        recorder.next().write_process_memory = RefuseOneWrite;
        break;
      case kBasicInterceptions:
        InterceptionInstaller::SetInterceptorLookupForTesting(NoOpenThreadInterceptor);
        break;
      case kFunctionTable:
        g_refused_write = &g_system_functions;
        recorder.next().write_process_memory = RefuseOneWrite;
        break;
      case kCloseFlags:
        g_refused_write = &g_handle_close_flags;
        recorder.next().write_process_memory = RefuseOneWrite;
        break;
    }
    SpawnOutcome outcome = Spawn(policy, TargetCommandLine(L"BrokerTargetWaits"));
    // The interceptor lookup is static and not tied to the recorder's scope, so it is put back by
    // hand, before an assertion can leave the test.
    InterceptionInstaller::SetInterceptorLookupForTesting(nullptr);
    ScopedHandle made(g_created_process);
    g_created_process = nullptr;
    ASSERT_EQ(outcome.calls, 1);
    EXPECT_EQ(outcome.result.result, c.result);
    EXPECT_EQ(outcome.result.process, nullptr);
    ASSERT_TRUE(made.is_valid()) << "the target was created";
    EXPECT_EQ(WaitForSingleObject(made.get(), 10000), WAIT_OBJECT_0) << "and ended";
  }
  EXPECT_TRUE(Diagnostics().empty()) << "nothing tracked";
}

// Writes a sentinel into the created target's shim pointer.
BOOL WINAPI CreateWithShimSentinel(HANDLE token, LPCWSTR application, LPWSTR command_line,
                                   LPSECURITY_ATTRIBUTES process_attributes,
                                   LPSECURITY_ATTRIBUTES thread_attributes, BOOL inherit,
                                   DWORD flags, LPVOID environment, LPCWSTR directory,
                                   LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info) {
  if (!CreateAndRemember(token, application, command_line, process_attributes,
                         thread_attributes, inherit, flags, environment, directory, startup,
                         info)) {
    return FALSE;
  }
  // A nonzero value, written before the broker sees the process, so that the test can tell a
  // cleared pointer from one that was null from the start.
  const uint64_t sentinel = 0x5EA5EA5EA5EA5EA5ull;
  SIZE_T written = 0;
  EXPECT_TRUE(WriteProcessMemory(info->hProcess, PebShimSlot(info->hProcess), &sentinel, 8,
                                 &written));
  return TRUE;
}

// The shim pointer is cleared exactly when the policy asks for it.
TEST_F(BrokerServicesTest, ShimPointerClearedWhenThePolicyAsks) {
  // The second round guards against clearing the pointer regardless of the policy: there the
  // sentinel has to survive.
  for (const bool clear : {true, false}) {
    SCOPED_TRACE(clear ? "ClearAppShim" : "no ClearAppShim");
    SandboxPolicy* policy = LockdownPolicy();
    if (clear) policy->Config()->ClearAppShim();
    RecordingPlatformCalls recorder;
    recorder.next().create_process_as_user = CreateWithShimSentinel;
    SpawnOutcome outcome = Spawn(policy, TargetCommandLine(L"BrokerTargetWaits"));
    ScopedHandle made(g_created_process);
    g_created_process = nullptr;
    ASSERT_EQ(outcome.result.result, 0) << "last error " << outcome.result.last_error;
    uint64_t slot = 0;
    SIZE_T read = 0;
    ASSERT_TRUE(ReadProcessMemory(outcome.process.get(), PebShimSlot(outcome.process.get()),
                                  &slot, 8, &read));
    EXPECT_EQ(slot, clear ? 0u : 0x5EA5EA5EA5EA5EA5ull);
    size_t shim_writes = 0;
    for (const auto& call : recorder.Calls("WriteProcessMemory")) {
      // Each comparison adds 1 or 0, which counts the writes aimed at the shim pointer. The fake's
      // own sentinel write does not pass through the recorder and is not counted, so exactly one
      // write is expected when the policy asks for it.
      shim_writes += call.values[0] == reinterpret_cast<uint64_t>(PebShimSlot(made.get()));
    }
    EXPECT_EQ(shim_writes, clear ? 1u : 0u);
    EXPECT_TRUE(TerminateProcess(outcome.process.get(), 0));
  }
}

TEST_F(BrokerServicesTest, RulesWhoseSubsystemCannotInterceptFailTheSpawnWith30) {
  // The GDI start-up replacements need the win32k mitigation (0x800), which this
  // policy does not have.
  SandboxPolicy* policy = LockdownPolicy();
  // The request is accepted when the policy is configured; the missing mitigation comes to light
  // only at the spawn.
  ASSERT_EQ(policy->Config()->FakeGdiStartup(), 0);
  SpawnOutcome outcome = Spawn(policy, TargetCommandLine(L"BrokerTargetWaits"));
  ASSERT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.result.result, kSandboxDispatcherInterceptionsFailed);
  EXPECT_EQ(outcome.result.process, nullptr);
  EXPECT_TRUE(Diagnostics().empty());
}

// --- What the target is given ----------------------------------------------------

template <typename T>
T ReadChild(HANDLE process, const volatile void* address) {
  // Starts zeroed, so a failed read returns zeros along with the recorded failure. T has to be a
  // type that can be copied as raw bytes. Callers pass the address of this process's own global,
  // which is also its address in the child.
  T value{};
  SIZE_T read = 0;
  EXPECT_TRUE(ReadProcessMemory(process, const_cast<const void*>(address), &value, sizeof(value),
                                &read));
  EXPECT_EQ(read, sizeof(value));
  return value;
}

TEST_F(BrokerServicesTest, VariablesWrittenIntoTheSuspendedTarget) {
  SandboxPolicy* policy = LockdownPolicy();
  PolicyConfig* config = policy->Config();
  config->SetDelayedIntegrity(kIntegrityLow);
  // The starting and the delayed set are given different bits, so the checks below can tell which
  // set was written into which variable.
  ASSERT_EQ(config->SetMitigations(kMitigationBottomUpAslr), 0);
  ASSERT_EQ(config->SetDelayedMitigations(kMitigationHeapTerminate), 0);
  config->CloseKernelObjectKind(2);  // "\Device\KsecDD" files
  const uint8_t kDelegateData[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  policy->AttachDelegateData(kDelegateData, sizeof(kDelegateData));
  SpawnOutcome outcome = Spawn(policy, TargetCommandLine(L"BrokerTargetWaits"));
  ASSERT_EQ(outcome.result.result, 0) << "last error " << outcome.result.last_error;
  const HANDLE child = outcome.process.get();

  EXPECT_NE(ReadChild<uint64_t>(child, &g_shared_section), 0u) << "a target now";
  EXPECT_EQ(ReadChild<uint64_t>(child, &g_shared_ipc_size), 8192u);
  EXPECT_EQ(ReadChild<uint64_t>(child, &g_shared_policy_size), 0u) << "no rules";
  EXPECT_EQ(ReadChild<uint64_t>(child, &g_shared_delegate_data_size), sizeof(kDelegateData));
  EXPECT_EQ(ReadChild<uint32_t>(child, &g_delayed_integrity_level),
            static_cast<uint32_t>(kIntegrityLow));
  EXPECT_EQ(ReadChild<uint64_t>(child, &g_delayed_mitigations),
            kMitigationHeapTerminate | kMitigationBottomUpAslr)
      << "the delayed set with the pre-start bottom-up ASLR";
  EXPECT_EQ(ReadChild<uint64_t>(child, &g_starting_mitigations), kMitigationBottomUpAslr);
  const HandleCloseFlags flags = ReadChild<HandleCloseFlags>(child, &g_handle_close_flags);
  EXPECT_EQ(flags.enabled, 1);
  EXPECT_EQ(flags.ksec_dd, 1);
  // The sum is 0 only if none of the three is set, so closing one kind of object must not switch
  // on the others.
  EXPECT_EQ(flags.shell_global_counters + flags.device_api + flags.alpc_ports, 0);
  const SystemFunctionTable table = ReadChild<SystemFunctionTable>(child, &g_system_functions);
  // The whole table can be compared with the broker's because the addresses in it hold in both
  // processes.
  EXPECT_EQ(memcmp(&table, &g_system_functions, sizeof(table)), 0) << "the broker's table";
  EXPECT_NE(table.initialized, 0u);
  EXPECT_NE(ReadChild<void*>(child, &g_original_entry_points[5]), nullptr)
      << "NtOpenThread reaches its copied stub";
  EXPECT_EQ(ReadChild<uint64_t>(child, &g_child_patch_description), 0u)
      << "no export-table interceptions";
  // The section handle is the child's: it names a section in the child.
  HANDLE in_child = reinterpret_cast<HANDLE>(ReadChild<uint64_t>(child, &g_shared_section));
  HANDLE here = nullptr;
  // A handle value means something only in its own process. Naming the child as the source turns
  // it into a handle of this process, and the call fails if the child does not hold such a handle.
  ASSERT_TRUE(DuplicateHandle(child, in_child, GetCurrentProcess(), &here, 0, FALSE,
                              DUPLICATE_SAME_ACCESS));
  ScopedHandle section(here);
  // A length of 0 maps the section from its start to its end, so the delegate data behind the IPC
  // area is included.
  base::win::ScopedMappedView view(MapViewOfFile(section.get(), FILE_MAP_READ, 0, 0, 0));
  ASSERT_TRUE(view.is_valid());
  EXPECT_EQ(memcmp(static_cast<uint8_t*>(view.get()) + 8192, kDelegateData,
                   sizeof(kDelegateData)),
            0)
      << "the delegate data follows the IPC area";
}

// A resumed target calls its broker: both pings, as a target's code would.
KESTREL_CHILD_MAIN(BrokerTargetPings) {
  using IsSandboxedFunction = BOOL (*)();
  // Looked up by name in the running program, so the export itself is exercised and not a direct
  // link to the function.
  auto is_sandboxed = reinterpret_cast<IsSandboxedFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(nullptr), "IsSandboxedProcess")));
  if (!is_sandboxed || !is_sandboxed()) return 10;
  void* area = TargetIpcArea();
  if (!area) return 11;
  IpcAnswer answer = {};
  // The answer expected for 21 is 42, twice the argument, so a broker that merely echoed the
  // request would fail.
  const IpcArg ping1[] = {IpcArg::Uint32(21)};
  if (ForwardCall(area, IpcTag::kPing1, ping1, 1, &answer) != kSandboxOk) return 12;
  if (answer.extended_count != 2 || answer.extended[1] != 42) return 13;
  uint32_t value = 7;
  // This argument is passed by reference: the answer is written back into value, which goes from 7
  // to 21. A reply that never reached the caller's memory would leave the 7.
  const IpcArg ping2[] = {IpcArg::InOut(&value, sizeof(value))};
  if (ForwardCall(area, IpcTag::kPing2, ping2, 1, &answer) != kSandboxOk) return 14;
  if (value != 21) return 15;
  // A tag this target is not served for.
  const IpcArg file[] = {IpcArg::Uint32(1)};
  if (ForwardCall(area, IpcTag::kNtCreateSection, file, 1, &answer) != kSandboxIpcRequestInvalid) {
    return 16;
  }
  return 0;
}

TEST_F(BrokerServicesTest, ResumedTargetIsAnsweredOnItsChannels) {
  SpawnOutcome outcome = Spawn(LockdownPolicy(), TargetCommandLine(L"BrokerTargetPings"));
  ASSERT_EQ(outcome.result.result, 0) << "last error " << outcome.result.last_error;
  // The child can get its answers only while the broker is alive; the fixture keeps it so until
  // the child has exited.
  ASSERT_EQ(ResumeThread(outcome.thread.get()), 1u);
  ASSERT_EQ(WaitForSingleObject(outcome.process.get(), 20000), WAIT_OBJECT_0);
  EXPECT_EQ(ExitCode(outcome.process.get()), 0u)
      << "10 not a target, 11 no IPC area, 12-15 a ping failed, 16 an unserved tag answered";
}

// --- Desktops -------------------------------------------------------------------

TEST_F(BrokerServicesTest, DesktopThatCannotBeMadeIsNotKept) {
  // The replacement for creating a desktop is installed in all three cases, and fail_station adds
  // the refusal of the window station. The station is made first, so its code is the one reported
  // when both are refused. In the last case the station does get made and has to be dropped again
  // when its desktop fails.
  struct Case {
    const char* what;
    int kind;
    bool fail_station;
    int result;
  };
  const Case kCases[] = {
      {"desktop", kDesktopAlternate, false, kSandboxDesktopFailed},
      {"window station", kDesktopAlternateWinstation, true, kSandboxWindowStationFailed},
      {"desktop on a new window station", kDesktopAlternateWinstation, false,
       kSandboxDesktopFailed},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    {
      // The recorder lives in an inner block, so its replacements are gone before PrepareDesktop
      // is tried again below.
      RecordingPlatformCalls recorder;
      recorder.next().create_desktop = [](LPCWSTR, LPCWSTR, DEVMODEW*, DWORD, ACCESS_MASK,
                                          LPSECURITY_ATTRIBUTES) -> HDESK {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
      };
      if (c.fail_station) {
        recorder.next().create_window_station = [](LPCWSTR, DWORD, ACCESS_MASK,
                                                   LPSECURITY_ATTRIBUTES) -> HWINSTA {
          SetLastError(ERROR_ACCESS_DENIED);
          return nullptr;
        };
      }
      EXPECT_EQ(broker_->PrepareDesktop(c.kind), c.result);
      EXPECT_STREQ(broker_->DesktopName(c.kind), L"") << "nothing kept";
    }
    // Nothing half-made stays behind: the next attempt makes it afresh.
    EXPECT_EQ(broker_->PrepareDesktop(c.kind), 0);
    EXPECT_STRNE(broker_->DesktopName(c.kind), L"");
    // The last two cases use the same kind. Without closing it here, the last one would find the
    // desktop already prepared and the refusal would not be met.
    broker_->CloseDesktops();
  }
}

TEST_F(BrokerServicesTest, DesktopsArePreparedOnceAndLabelledForTheirIntegrity) {
  EXPECT_EQ(broker_->PrepareDesktop(kDesktopDefault), 0);
  EXPECT_STREQ(broker_->DesktopName(kDesktopDefault), L"");
  EXPECT_STREQ(broker_->DesktopName(kDesktopAlternate), L"") << "not prepared yet";
  ASSERT_EQ(broker_->PrepareDesktop(kDesktopAlternate), 0);
  // Kept as a copy, so it can be compared with the name the broker gives after the second call.
  const std::wstring name = broker_->DesktopName(kDesktopAlternate);
  EXPECT_NE(name.find(L'\\'), std::wstring::npos) << "station\\desktop";
  ASSERT_EQ(broker_->PrepareDesktop(kDesktopAlternate), 0);
  EXPECT_EQ(broker_->DesktopName(kDesktopAlternate), name) << "the same one again";

  // A target on it with low integrity lowers the desktop's label once.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    RecordingPlatformCalls recorder;
    SandboxPolicy* policy = LockdownPolicy();
    policy->Config()->ChooseDesktop(kDesktopAlternate);
    ASSERT_EQ(policy->Config()->SetIntegrity(kIntegrityLow), 0);
    SpawnOutcome outcome = Spawn(policy, TargetCommandLine(L"BrokerTargetWaits"));
    ASSERT_EQ(outcome.result.result, 0) << "last error " << outcome.result.last_error;
    int window_labels = 0;
    for (const auto& call : recorder.Calls("SetSecurityInfo")) {
      // The first value recorded is the object type and the second the kind of security
      // information. Labels put on other objects and other changes to window objects are left out
      // of the count.
      if (call.values[0] == SE_WINDOW_OBJECT && (call.values[1] & LABEL_SECURITY_INFORMATION)) {
        ++window_labels;
        ASSERT_EQ(call.label_aces.size(), 1u);
        // S-1-16-4096 is the SID of low integrity, the level the policy asks for.
        EXPECT_EQ(call.label_aces[0].sid, "S-1-16-4096");
      }
    }
    // The first target lowers the label; the second finds the desktop already low, so the count is
    // 1 and then 0.
    EXPECT_EQ(window_labels, round == 0 ? 1 : 0);
    TerminateProcess(outcome.process.get(), 0);
  }

  // Kind 2 was never prepared: a target asking for it with an integrity fails with 11.
  SandboxPolicy* policy = LockdownPolicy();
  policy->Config()->ChooseDesktop(kDesktopAlternateWinstation);
  ASSERT_EQ(policy->Config()->SetIntegrity(kIntegrityLow), 0);
  SpawnOutcome outcome = Spawn(policy, TargetCommandLine(L"BrokerTargetWaits"));
  EXPECT_EQ(outcome.result.result, kSandboxDesktopFailed);

  broker_->CloseDesktops();
  EXPECT_STREQ(broker_->DesktopName(kDesktopAlternate), L"");
}

// --- Configs ----------------------------------------------------------------------

TEST_F(BrokerServicesTest, TaggedConfigsAreSharedSortedAndFrozenOnce) {
  // Tags in no particular order; byte-wise order puts a prefix first and 0xFF last.
  const char* kTags[] = {"renderer", "gpu", "\xFF" "x", "render", "", "gpu"};
  std::vector<std::unique_ptr<SandboxPolicy>> policies;
  for (const char* tag : kTags) policies.emplace_back(broker_->NewPolicy(tag));
  // Six policies were made, but "gpu" occurs twice and one tag is empty, which leaves four.
  EXPECT_EQ(broker_->config_count(), 4u) << "one per non-empty tag";
  // The last tag starts with byte 0xFF, which sorts last only if bytes are compared as unsigned;
  // as signed values it would come first.
  EXPECT_EQ(broker_->config_tags(),
            (std::vector<std::string>{"gpu", "render", "renderer", "\xFF" "x"}));
  EXPECT_EQ(policies[1]->Config(), policies[5]->Config()) << "one config per tag";
  EXPECT_EQ(policies[1]->Config(), broker_->ConfigForTag("gpu"));
  EXPECT_NE(policies[0]->Config(), policies[3]->Config());
  EXPECT_EQ(broker_->ConfigForTag("gp"), nullptr);
  EXPECT_NE(policies[4]->Config(), nullptr) << "an untagged policy has its own";
  EXPECT_EQ(broker_->ConfigForTag(""), nullptr);
  // The policies belong to the test and are destroyed here; the broker owns the tagged configs and
  // keeps them.
  policies.clear();
  EXPECT_EQ(broker_->config_count(), 4u) << "configs outlive their policies";

  // The first spawn of a tag freezes its rules; a later policy of the tag reuses them.
  SandboxPolicy* first = LockdownPolicy("files");
  ASSERT_EQ(first->Config()->AddFileRule(1, L"c:\\kestrel\\fonts\\*"), 0);
  // Taken before the spawn, because the test goes on to look at the config after the policy has
  // been handed over.
  PolicyConfigBase* shared = broker_->ConfigForTag("files");
  ASSERT_EQ(first->Config(), shared);
  // (Whether the spawn itself succeeds depends on the file subsystem's interceptions;
  // the config is frozen at step 2 either way.)
  SpawnOutcome outcome = Spawn(first, TargetCommandLine(L"BrokerTargetWaits"));
  ASSERT_EQ(outcome.calls, 1);
  // The handle is valid only if the spawn succeeded, and this test accepts either result.
  if (outcome.process.is_valid()) TerminateProcess(outcome.process.get(), 0);
  ASSERT_TRUE(shared->IsFrozen());
  ASSERT_NE(shared->compiled_rules(), nullptr);
  // A copy of the bytes, since comparing the buffer with itself after the second spawn would prove
  // nothing.
  const std::vector<uint8_t> compiled(shared->compiled_rules(),
                                      shared->compiled_rules() + kCompiledRulesSize);

  // Made with NewPolicy and not LockdownPolicy: the token levels and the job were set through the
  // first policy and are already in the shared config, which is frozen by now.
  SandboxPolicy* second = broker_->NewPolicy("files");
  EXPECT_EQ(second->Config(), shared);
  EXPECT_TRUE(second->Config()->IsFrozen());
  EXPECT_NE(second->Config()->AddFileRule(0, L"c:\\kestrel\\other\\*"), 0);
  SpawnOutcome again = Spawn(second, TargetCommandLine(L"BrokerTargetWaits"));
  ASSERT_EQ(again.calls, 1);
  EXPECT_EQ(again.result.result, outcome.result.result) << "the same config, the same spawn";
  if (again.process.is_valid()) TerminateProcess(again.process.get(), 0);
  EXPECT_EQ(std::vector<uint8_t>(shared->compiled_rules(),
                                 shared->compiled_rules() + kCompiledRulesSize),
            compiled)
      << "later rules change nothing compiled";
}

// --- The rest of the interface ------------------------------------------------------

TEST_F(BrokerServicesTest, InitializeTwiceAndMitigationMask) {
  EXPECT_EQ(broker_->Initialize(new ThreadBrokerDelegate()), kSandboxUnexpectedCall);
  EXPECT_FALSE(broker_->TightenMitigations(0x4)) << "outside the post-start mask";
  EXPECT_FALSE(broker_->TightenMitigations(kMitigationStrictHandleChecks << 20));
  EXPECT_TRUE(broker_->TightenMitigations(0)) << "nothing to add";

  // What the mask lets through is applied to this process, once, and a failing step
  // fails the call: the token label's hardening, recorded through the platform seam
  // and not applied.
  struct Case {
    const char* what;
    DWORD label_result;
    bool tightened;
    size_t label_calls;  // a second call for the bit alone adds none once it is applied
    MitigationSet applied;
  } cases[] = {
      {"the label step succeeds", ERROR_SUCCESS, true, 1, kMitigationHardenTokenLabel},
      {"the label step fails", ERROR_ACCESS_DENIED, false, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // What has been applied is remembered for the whole process, so each case has to start from an
    // empty state.
    ResetMitigationStateForTesting();
    // Static so that the lambda below can read it without a capture; it is assigned anew for each
    // case.
    static DWORD label_result;
    label_result = c.label_result;
    RecordingPlatformCalls recorder;
    recorder.next().set_security_info = [](HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID,
                                           PSID, PACL, PACL) -> DWORD { return label_result; };
    // On success the first call applies the label and the second finds it applied, which makes one
    // label call. On failure nothing is remembered, so the second call tries again: two label
    // calls, both results false, and nothing counted as applied.
    EXPECT_EQ(broker_->TightenMitigations(0x403), c.tightened);
    EXPECT_EQ(broker_->TightenMitigations(kMitigationHardenTokenLabel), c.tightened);
    size_t label_calls = 0;
    for (const auto& call : recorder.Calls("SetSecurityInfo")) {
      // The size is tested first because it guards the index. Adding the bool counts 1 for each
      // call that sets the label and nothing else.
      label_calls += call.values.size() >= 2 && call.values[1] == LABEL_SECURITY_INFORMATION;
    }
    EXPECT_EQ(label_calls, c.label_calls);
    EXPECT_EQ(AppliedMitigations(), c.applied);
  }
  // Leaves no applied mitigation on record for the tests that follow, since the label step was
  // only simulated.
  ResetMitigationStateForTesting();
}

TEST(IsSandboxedProcessTest, ExportedAndFalseInABrowser) {
  using Function = BOOL (*)();
  // The lookup by name proves that the function is exported, and the comparison below that the
  // export is the same function this code links to. This process is not a target, so the answer is
  // false; BrokerTargetPings covers the true answer.
  auto exported = reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(nullptr), "IsSandboxedProcess")));
  ASSERT_NE(exported, nullptr);
  EXPECT_EQ(exported, &IsSandboxedProcess);
  EXPECT_FALSE(exported());
}

}  // namespace
}  // namespace sandbox
