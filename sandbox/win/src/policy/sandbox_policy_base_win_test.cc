// SandboxPolicyBase: its config, the standard handles, shared handles and delegate
// data (misuse is fatal: checked in child processes), the tokens and the job made
// through the real objects, and the order in which it releases what it owns.
#include "sandbox/win/src/policy/sandbox_policy_base_win.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/logging.h"
#include "sandbox/win/src/sandbox_result.h"
#include "sandbox/win/src/security/security_level.h"
#include "sandbox/win/src/test/fake_policy_target.h"
#include "sandbox/win/src/test/recording_platform_calls_win.h"
#include "sandbox/win/src/test/token_readers_win.h"
#include "test/child_process.h"

namespace sandbox {
namespace {

using base::win::ScopedHandle;
using sandbox::test::FakePolicyTarget;
using sandbox::test::RecordingPlatformCalls;

// Runs SandboxPolicyBase against real Windows objects: files, pipes, events, tokens and jobs.
// RecordingPlatformCalls observes the platform calls that MakeTokens and MakeJob lead to, and can
// replace one of them to force a failure. Misuse ends the process, so MisuseIsFatal starts
// MisusePolicy in a child for each case and reads the fatal message back from a file. The last
// test attaches a fake target to observe the order of destruction.
TOKEN_TYPE TypeOf(HANDLE token) {
  auto bytes = sandbox::test::ReadTokenBytes(token, TokenType);
  // 0 is neither TokenPrimary nor TokenImpersonation, so a failed read makes the caller's
  // comparison fail.
  return bytes ? *reinterpret_cast<const TOKEN_TYPE*>(bytes->data()) : TOKEN_TYPE(0);
}

TEST(SandboxPolicyBaseTest, PrivateConfigOnFirstAccessSharedConfigWins) {
  SandboxPolicyBase policy("renderer");
  EXPECT_EQ(policy.tag(), "renderer");
  PolicyConfig* first = policy.Config();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(policy.Config(), first);
  // The first argument is the initial level and the second the lockdown level, as the next check
  // shows.
  EXPECT_EQ(first->SetTokenLevels(4, 0), 0);
  EXPECT_EQ(policy.Config()->InitialTokenLevel(), 4);

  PolicyConfigBase shared;
  policy.BindSharedConfig(&shared);
  EXPECT_EQ(policy.Config(), &shared);
  EXPECT_EQ(policy.config(), &shared);
  // The shared config still has its own default of 0: the 4 set on the private config does not
  // carry over.
  EXPECT_EQ(policy.Config()->InitialTokenLevel(), 0);
}

TEST(SandboxPolicyBaseTest, RedirectStandardHandles) {
  kestrel_test::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  ScopedHandle file(CreateFileW((dir.path() + L"\\out.txt").c_str(), GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, 0, nullptr));
  ASSERT_TRUE(file.is_valid());
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  ScopedHandle pipe_read(read_end);
  ScopedHandle pipe_write(write_end);
  // An event is a valid handle without being a file or a pipe, so it gets past the empty check and
  // is refused by its type.
  ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(event.is_valid());
  struct Case {
    const char* name;
    HANDLE handle;
    int result;
  };
  const Case kCases[] = {
      {"disk file", file.get(), kSandboxOk},
      {"pipe", pipe_write.get(), kSandboxOk},
      {"event", event.get(), kSandboxBadParameters},
      {"null", nullptr, kSandboxBadParameters},
      {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE, kSandboxBadParameters},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SandboxPolicyBase policy("");
    EXPECT_EQ(policy.RedirectStdout(c.handle), c.result);
    EXPECT_EQ(policy.RedirectStderr(c.handle), c.result);
    // A new policy holds null for both handles, so null is what a refusal must leave behind.
    const HANDLE stored = c.result == 0 ? c.handle : nullptr;
    EXPECT_EQ(policy.stdout_handle(), stored);
    EXPECT_EQ(policy.stderr_handle(), stored);
    // A refused handle leaves the one given before.
    if (c.result != 0) {
      ASSERT_EQ(policy.RedirectStdout(file.get()), 0);
      // Replays the refused handle after a good one; the stored value must still be the file.
      EXPECT_EQ(policy.RedirectStdout(c.handle), c.result);
      EXPECT_EQ(policy.stdout_handle(), file.get());
    }
  }
}

TEST(SandboxPolicyBaseTest, SharedHandlesBecomeInheritable) {
  // Created without security attributes, both events start out not inheritable, so the flag found
  // below must come from ShareHandle.
  ScopedHandle first(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ScopedHandle second(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(first.is_valid() && second.is_valid());
  SandboxPolicyBase policy("");
  policy.ShareHandle(first.get());
  policy.ShareHandle(second.get());
  // Also checks that the handles keep the order in which they were shared.
  EXPECT_EQ(policy.handles_to_share(), (std::vector<HANDLE>{first.get(), second.get()}));
  for (HANDLE handle : {first.get(), second.get()}) {
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(handle, &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, static_cast<DWORD>(HANDLE_FLAG_INHERIT));
  }
}

TEST(SandboxPolicyBaseTest, DelegateDataIsCopied) {
  // The zero in the middle shows that the copy goes by size and does not stop at a zero byte.
  std::vector<uint8_t> data = {1, 2, 3, 0, 5};
  SandboxPolicyBase policy("");
  EXPECT_FALSE(policy.has_delegate_data());
  policy.AttachDelegateData(data.data(), data.size());
  // Changes the caller's buffer after the call; the policy must still hold 1 in the first place.
  data[0] = 9;
  EXPECT_TRUE(policy.has_delegate_data());
  EXPECT_EQ(policy.delegate_data(), (std::vector<uint8_t>{1, 2, 3, 0, 5}));
}

// In a child: one misuse (args[0]) of a policy; the fatal record goes to the file
// args[1] and ends the child with 0x4D.
std::wstring g_record_path;
// The handler receives nothing but the message, so the path reaches it through the global, which
// must be set before the misuse.
void WriteRecordAndExit(const std::string& line) {
  (void)kestrel_test::WriteFileBytes(g_record_path, line);
  // Ends the child here with a code that its normal return values, 1 and 2, cannot be mistaken
  // for.
  ExitProcess(0x4D);
}

KESTREL_CHILD_MAIN(MisusePolicy) {
  g_record_path = args.at(1);
  logging::SetFatalRecordHandlerForTesting(&WriteRecordAndExit);
  SandboxPolicyBase policy("");
  const uint8_t byte = 7;
  const std::wstring& misuse = args.at(0);
  if (misuse == L"share-null") {
    policy.ShareHandle(nullptr);
  } else if (misuse == L"share-pseudo") {
    // GetCurrentProcess returns the pseudo handle -1, the same value as INVALID_HANDLE_VALUE, so
    // the empty check catches it before SetHandleInformation is reached.
    policy.ShareHandle(GetCurrentProcess());
  } else if (misuse == L"share-unopened") {
    // A value no handle of this process has: SetHandleInformation fails.
    policy.ShareHandle(reinterpret_cast<HANDLE>(uintptr_t{0x7FFFFF0}));
  } else if (misuse == L"delegate-empty") {
    // A valid pointer with size 0 here and a null pointer with size 1 in the next case test each
    // half of the condition separately.
    policy.AttachDelegateData(&byte, 0);
  } else if (misuse == L"delegate-null") {
    policy.AttachDelegateData(nullptr, 1);
  } else if (misuse == L"delegate-twice") {
    // The first call has to succeed, so that the second one fails on the data already attached.
    policy.AttachDelegateData(&byte, 1);
    policy.AttachDelegateData(&byte, 1);
  } else {
    // Reached for a misuse name that no branch knows, whereas 1 below means that the misuse did
    // not end the process.
    return 2;
  }
  return 1;
}

TEST(SandboxPolicyBaseTest, MisuseIsFatal) {
  struct Case {
    const wchar_t* misuse;
    const char* message;
  };
  const Case kCases[] = {
      {L"share-null", "ShareHandle: invalid handle"},
      {L"share-pseudo", "ShareHandle: invalid handle"},
      {L"share-unopened", "ShareHandle: the handle cannot be made inheritable"},
      {L"delegate-empty", "AttachDelegateData: empty data"},
      {L"delegate-null", "AttachDelegateData: empty data"},
      {L"delegate-twice", "AttachDelegateData: data attached already"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    kestrel_test::ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::wstring path = dir.path() + L"\\fatal.txt";
    auto child = kestrel_test::SpawnChild("MisusePolicy", {c.misuse, path});
    ASSERT_TRUE(child);
    EXPECT_EQ(child->WaitForExit(20000), 0x4Du);
    // If the child wrote no file the text is empty, and the two searches below fail instead of the
    // read.
    const std::string line = kestrel_test::ReadFileBytes(path).value_or("");
    EXPECT_NE(line.find(":FATAL:"), std::string::npos) << line;
    // The exit code is the same for every misuse, so the message tells whether the intended check
    // fired.
    EXPECT_NE(line.find(c.message), std::string::npos) << line;
  }
}

TEST(SandboxPolicyBaseTest, FreezeConfig) {
  SandboxPolicyBase policy("");
  ASSERT_EQ(policy.Config()->AddFileRule(0, L"c:\\data\\*"), 0);
  EXPECT_EQ(policy.FreezeConfig(), 0);
  EXPECT_TRUE(policy.Config()->IsFrozen());
  EXPECT_NE(policy.config()->compiled_rules(), nullptr);
  // Freezing again is accepted and returns 0.
  EXPECT_EQ(policy.FreezeConfig(), 0);

  SandboxPolicyBase failing("");
  // Each pattern is 3 + 1500 = 1503 characters long. AddFileRule accepts all three, and the
  // failure appears when the freeze compiles them.
  for (wchar_t letter : {L'a', L'b', L'c'}) {
    const std::wstring pattern = L"c:\\" + std::wstring(1500, letter);
    ASSERT_EQ(failing.Config()->AddFileRule(0, pattern.c_str()), 0);
  }
  EXPECT_EQ(failing.FreezeConfig(), kSandboxRulesCompileFailed);
  // A failed compile leaves the config unfrozen.
  EXPECT_FALSE(failing.Config()->IsFrozen());
}

TEST(SandboxPolicyBaseTest, MakeTokensThroughTheRealObjects) {
  SandboxPolicyBase policy("");
  ASSERT_EQ(policy.Config()->SetTokenLevels(kTokenRestrictedSameAccess, kTokenLockdown), 0);
  ASSERT_EQ(policy.Config()->SetIntegrity(kIntegrityLow), 0);
  // Installed after the settings are made and just before MakeTokens, whose calls are the ones to
  // be examined.
  RecordingPlatformCalls recorder;
  TargetTokens tokens = policy.MakeTokens();
  ASSERT_EQ(tokens.result, kSandboxOk);
  ASSERT_TRUE(tokens.lockdown.is_valid());
  ASSERT_TRUE(tokens.initial.is_valid());
  // A process is started with a primary token, while a thread takes on an impersonation token, so
  // the two must differ in type.
  EXPECT_EQ(TypeOf(tokens.lockdown.get()), TokenPrimary);
  EXPECT_EQ(TypeOf(tokens.initial.get()), TokenImpersonation);
  // The config's integrity reaches both tokens.
  int low_labels = 0;
  for (const auto& call : recorder.Calls("SetTokenInformation")) {
    // Counts the calls that set an integrity label with the SID S-1-16-4096, which is low
    // integrity.
    if (call.values[0] == TokenIntegrityLevel && call.sids == std::vector<std::string>{"S-1-16-4096"}) {
      ++low_labels;
    }
  }
  // One label for the lockdown token and one for the initial token.
  EXPECT_EQ(low_labels, 2);
}

TEST(SandboxPolicyBaseTest, MakeTokensPassesFailuresThrough) {
  // Level 6 is the preset no token can be built for.
  SandboxPolicyBase policy("");
  ASSERT_EQ(policy.Config()->SetTokenLevels(kTokenInvalid, kTokenInvalid), 0);
  TargetTokens tokens = policy.MakeTokens();
  // Both levels are unusable, and it is the lockdown failure that is reported. Neither token is
  // handed out in that case.
  EXPECT_EQ(tokens.result, kSandboxLockdownTokenFailed);
  EXPECT_FALSE(tokens.lockdown.is_valid());
  EXPECT_FALSE(tokens.initial.is_valid());
}

TEST(SandboxPolicyBaseTest, MakeJobThroughTheRealObjects) {
  SandboxPolicyBase policy("");
  ASSERT_EQ(policy.Config()->ConfigureJob(kJobLockdown, 0), 0);
  // 1 << 30 is 1,073,741,824 bytes, the value looked for again in the recorded limits.
  policy.Config()->LimitJobMemory(uint64_t{1} << 30);
  RecordingPlatformCalls recorder;
  EXPECT_EQ(policy.job(), nullptr);
  ASSERT_EQ(policy.MakeJob(), 0);
  const HANDLE job = policy.job();
  ASSERT_NE(job, nullptr);
  // Starts as TRUE, so the FALSE expected below must come from the call. Making a job does not put
  // the calling process into it.
  BOOL in_job = TRUE;
  ASSERT_TRUE(IsProcessInJob(GetCurrentProcess(), job, &in_job));
  EXPECT_FALSE(in_job);
  // The config's level and memory limit went into the job's limits.
  const auto limits = recorder.Calls("SetInformationJobObject");
  // These two assertions protect the indexing that follows.
  ASSERT_FALSE(limits.empty());
  ASSERT_GE(limits[0].values.size(), 5u);
  EXPECT_EQ(limits[0].values[0], 9u);
  EXPECT_EQ(limits[0].values[4], uint64_t{1} << 30);
  // A second job is refused; the first stays.
  EXPECT_EQ(policy.MakeJob(), kSandboxBadParameters);
  // The refused call must neither close nor replace the first job.
  EXPECT_EQ(policy.job(), job);
}

// A global, because the replacement is a plain function and cannot capture the test's value.
DWORD g_job_error = 0;
HANDLE WINAPI FailingCreateJob(LPSECURITY_ATTRIBUTES, LPCWSTR) {
  // Sets the last error and returns null, as the real call does on failure.
  SetLastError(g_job_error);
  return nullptr;
}

TEST(SandboxPolicyBaseTest, MakeJobFailure) {
  RecordingPlatformCalls recorder;
  recorder.next().create_job_object = FailingCreateJob;
  g_job_error = ERROR_NOT_ENOUGH_QUOTA;
  SandboxPolicyBase policy("");
  // Cleared first, so that the later check cannot pass on an error left over from earlier code.
  SetLastError(0);
  EXPECT_EQ(policy.MakeJob(), kSandboxJobCreateFailed);
  // The error has to survive the logging inside MakeJob.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
  EXPECT_EQ(policy.job(), nullptr);
}

TEST(SandboxPolicyBaseTest, TargetGoesBeforeTheJob) {
  // Starts as false, so the check after the block cannot pass unless the fake target sets it.
  bool job_open = false;
  HANDLE job = nullptr;
  {
    SandboxPolicyBase policy("");
    ASSERT_EQ(policy.MakeJob(), 0);
    // The raw value is kept for use after the policy is gone; it carries no ownership.
    job = policy.job();
    EXPECT_FALSE(policy.HasTarget());
    EXPECT_EQ(policy.target(), nullptr);
    policy.AttachTarget(
        std::make_unique<FakePolicyTarget>(77, std::vector<int>{1, 2}, job, &job_open));
    ASSERT_TRUE(policy.HasTarget());
    EXPECT_EQ(policy.target()->process_id(), 77u);
  }
  EXPECT_TRUE(job_open);
  // And the job was closed afterwards.
  DWORD flags = 0;
  // Fails because the handle is closed. Nothing should open a handle between the end of the block
  // and this call, since Windows may reuse the value.
  EXPECT_FALSE(GetHandleInformation(job, &flags));
}

}  // namespace
}  // namespace sandbox
