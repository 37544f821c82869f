// Jobs of every preset: the limits written at SetInformationJobObject (recorded at the
// platform seam), kill-on-close and the completion-port messages on real child
// processes. Wine accepts the limits and enforces none of them but kill-on-close;
// querying them back gives zeros there.
#include "sandbox/win/src/security/job_win.h"

#include <gtest/gtest.h>

#include <vector>

#include "sandbox/win/src/security/job_limits.h"
#include "sandbox/win/src/security/security_level.h"
#include "sandbox/win/src/test/recording_platform_calls_win.h"
#include "test/child_process.h"

namespace sandbox {
namespace {

using base::win::ScopedHandle;
using sandbox::test::RecordingPlatformCalls;
using sandbox::test::RunningUnderWine;

// Waits on an event nobody sets: ends only when killed.
KESTREL_CHILD_MAIN(WaitUntilKilled) {
  ScopedHandle never(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  WaitForSingleObject(never.get(), INFINITE);
  // Reached only if the wait returns, for instance because the event could not be created.
  return 3;
}

// A child whose whole life is a start and an exit, for the completion-port test.
KESTREL_CHILD_MAIN(ExitAtOnce) { return 0; }

class JobTest : public testing::Test {
 protected:
  // The first user32 call of a process may start explorer.exe inside the job of its
  // next child under Wine; making it before any job exists keeps the jobs to the
  // children.
  void SetUp() override { GetProcessWindowStation(); }
};

// The expected values come from JobLimitsFor itself, so this test covers how CreateJob carries
// them into the two calls and what the system then does with them, not the preset table.
TEST_F(JobTest, LimitsWrittenForEveryPreset) {
  struct Case {
    int level;
    uint32_t ui_exceptions;
    uint64_t memory;
  };
  // 64 << 20 is 67108864 bytes. Level 7 lies outside the presets and takes the path without
  // limits.
  const Case kCases[] = {{0, 0, 0}, {1, 0x40, 0}, {2, 0, 64 << 20}, {3, 0, 0}, {7, 0, 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "level " << c.level);
    const JobLimits limits = JobLimitsFor(c.level, c.ui_exceptions, c.memory);
    // A new recorder for each case, in place before CreateJob runs, keeps the call counts below to
    // this one job.
    RecordingPlatformCalls recorder;
    ScopedHandle job;
    ASSERT_EQ(CreateJob(&job, c.level, c.ui_exceptions, c.memory), 0u);
    ASSERT_TRUE(job.is_valid());
    const auto created = recorder.Calls("CreateJobObjectW");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].text, L"") << "unnamed";
    EXPECT_EQ(created[0].values[0], 0u) << "default security";
    const auto set = recorder.Calls("SetInformationJobObject");
    if (!limits.has_limits) {
      EXPECT_TRUE(set.empty());
      // Without limits there is no kill-on-close either, so the rest of the loop does not apply.
      continue;
    }
    // The order matters to the checks below: entry 0 is the extended limits and entry 1 the UI
    // restrictions.
    ASSERT_EQ(set.size(), 2u);
    EXPECT_EQ(set[0].values,
              (std::vector<uint64_t>{JobObjectExtendedLimitInformation, 144, limits.limit_flags,
                                     limits.active_process_limit, c.memory}));
    EXPECT_EQ(set[1].values,
              (std::vector<uint64_t>{JobObjectBasicUIRestrictions, 4, limits.ui_restrictions}));

    // What the real job keeps: Windows the limits; Wine answers the extended query with
    // zeros (even the kill-on-close flag it enforces) and fails the UI query with
    // ERROR_INVALID_FUNCTION.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION read = {};
    const BOOL ok = QueryInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &read,
                                              sizeof(read), nullptr);
    ASSERT_TRUE(ok) << GetLastError();
    // Starts with every bit set, so a query that succeeds without filling it in can't pass for the
    // 0 expected at level 3.
    JOBOBJECT_BASIC_UI_RESTRICTIONS ui = {0xFFFFFFFF};
    const BOOL ui_ok =
        QueryInformationJobObject(job.get(), JobObjectBasicUIRestrictions, &ui, sizeof(ui), nullptr);
    // Read right after the query, before another call can replace the last error.
    const DWORD ui_error = ui_ok ? 0 : GetLastError();
    if (RunningUnderWine()) {
      EXPECT_EQ(read.BasicLimitInformation.LimitFlags, 0u);
      EXPECT_EQ(read.BasicLimitInformation.ActiveProcessLimit, 0u);
      EXPECT_EQ(read.ProcessMemoryLimit, 0u);
      EXPECT_FALSE(ui_ok);
      EXPECT_EQ(ui_error, static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    } else {
      EXPECT_EQ(read.BasicLimitInformation.LimitFlags, limits.limit_flags);
      EXPECT_EQ(read.BasicLimitInformation.ActiveProcessLimit, limits.active_process_limit);
      EXPECT_EQ(read.ProcessMemoryLimit, c.memory);
      ASSERT_TRUE(ui_ok) << ui_error;
      EXPECT_EQ(ui.UIRestrictionsClass, limits.ui_restrictions);
    }
    // What both systems enforce of the written limits: a process in the job ends when
    // the last handle of the job is closed.
    std::optional<kestrel_test::ChildProcess> child =
        kestrel_test::SpawnChild("WaitUntilKilled", {});
    ASSERT_TRUE(child);
    ASSERT_TRUE(AssignProcessToJobObject(job.get(), child->process())) << GetLastError();
    job.Close();
    const std::optional<uint32_t> code = child->WaitForExit(10000);
    // Ends a child that survived, so that a failing test leaves no process behind.
    if (!code) child->Terminate(1);
    EXPECT_TRUE(code) << "the child outlived its job: no kill-on-close";
  }
}

// Covers the refusal to replace an existing job, then a failure of each of the three system calls
// CreateJob makes.
TEST_F(JobTest, SlotAlreadyHoldingAJobAndFailingCalls) {
  ScopedHandle job;
  ASSERT_EQ(CreateJob(&job, kJobLockdown, 0, 0), 0u);
  const HANDLE first = job.get();
  {
    // The recorder starts after the first job was made, so an empty list shows that the refusal
    // comes before a second job is created.
    RecordingPlatformCalls recorder;
    EXPECT_EQ(CreateJob(&job, kJobLockdown, 0, 0), uint32_t{ERROR_ALREADY_INITIALIZED});
    EXPECT_TRUE(recorder.Calls("CreateJobObjectW").empty());
    EXPECT_EQ(job.get(), first);
  }
  struct Case {
    const char* name;
    int fail_call;  // SetInformationJobObject call to fail, 0 = CreateJobObjectW
  };
  // The hooks below are lambdas without captures, so the counters they use have to be static.
  static int calls = 0;
  static int fail_at = 0;
  for (const Case& c : {Case{"CreateJobObjectW", 0}, Case{"extended limits", 1},
                        Case{"UI restrictions", 2}}) {
    SCOPED_TRACE(c.name);
    // Statics keep their values between cases, so the count starts again for each one.
    calls = 0;
    fail_at = c.fail_call;
    RecordingPlatformCalls recorder;
    if (c.fail_call == 0) {
      recorder.next().create_job_object = [](LPSECURITY_ATTRIBUTES, LPCWSTR) -> HANDLE {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
      };
    } else {
      recorder.next().set_information_job_object = [](HANDLE job, JOBOBJECTINFOCLASS k,
                                                       LPVOID info, DWORD size) -> BOOL {
        // With fail_at 2 the extended limits go through to the real job and the UI restrictions
        // fail, which tests the exit from a half-configured job.
        if (++calls == fail_at) {
          SetLastError(ERROR_INVALID_PARAMETER);
          return FALSE;
        }
        return SetInformationJobObject(job, k, info, size);
      };
    }
    ScopedHandle empty;
    // This preset has limits, so both writes are attempted and each failure point can be reached.
    // The hook's error must come back unchanged.
    EXPECT_EQ(CreateJob(&empty, kJobLimitedUser, 0, 0),
              c.fail_call == 0 ? uint32_t{ERROR_NOT_ENOUGH_MEMORY}
                               : uint32_t{ERROR_INVALID_PARAMETER});
    EXPECT_FALSE(empty.is_valid());
  }
}

// Includes kJobUnprotected, for which kill-on-close is the sole limit flag.
TEST_F(JobTest, ClosingTheJobKillsItsProcess) {
  for (int level : {kJobLockdown, kJobLimitedUser, kJobInteractive, kJobUnprotected}) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    ScopedHandle job;
    ASSERT_EQ(CreateJob(&job, level, 0, 0), 0u);
    auto child = kestrel_test::SpawnChild("WaitUntilKilled", {});
    ASSERT_TRUE(child);
    ASSERT_TRUE(AssignProcessToJobObject(job.get(), child->process()));
    // A wait of 0 only polls. It rules out a child that had already ended for another reason
    // before the job was closed.
    ASSERT_FALSE(child->WaitForExit(0).has_value()) << "still running while the job is open";
    job.Close();
    EXPECT_TRUE(child->WaitForExit(10000).has_value()) << "gone once the job closed";
  }
}

// Attaches a completion port to the job and follows one child from joining the job to leaving it
// empty.
TEST_F(JobTest, CompletionPortSeesTheProcessComeAndGo) {
  // One preset with an active-process limit and one without.
  for (int level : {kJobLockdown, kJobInteractive}) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    ScopedHandle job;
    ASSERT_EQ(CreateJob(&job, level, 0, 0), 0u);
    ScopedHandle port(CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1));
    ASSERT_TRUE(port.is_valid());
    // 0x5B is an arbitrary key. The port returns it with each message of this job, which the loop
    // below checks.
    JOBOBJECT_ASSOCIATE_COMPLETION_PORT association = {reinterpret_cast<void*>(0x5B), port.get()};
    // The port is attached before a process joins, so the message about the new process has
    // somewhere to go.
    ASSERT_TRUE(SetInformationJobObject(job.get(), JobObjectAssociateCompletionPortInformation,
                                        &association, sizeof(association)));
    kestrel_test::SpawnOptions options;
    // The child exits at once when it runs, so it is held suspended until it is in the job.
    options.suspended = true;
    auto child = kestrel_test::SpawnChild("ExitAtOnce", {}, options);
    ASSERT_TRUE(child);
    ASSERT_TRUE(AssignProcessToJobObject(job.get(), child->process()));
    // ResumeThread returns the previous suspend count, and -1 on failure.
    ASSERT_NE(ResumeThread(child->thread()), static_cast<DWORD>(-1));

    std::vector<DWORD> messages;
    // One deadline covers all messages: if the first takes 4000 ms, the next wait gets at most the
    // remaining 6000.
    const ULONGLONG deadline = GetTickCount64() + 10000;
    while (messages.empty() || messages.back() != JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) {
      const ULONGLONG now = GetTickCount64();
      ASSERT_LT(now, deadline) << "no ACTIVE_PROCESS_ZERO";
      DWORD message = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* data = nullptr;
      ASSERT_TRUE(GetQueuedCompletionStatus(port.get(), &message, &key, &data,
                                            static_cast<DWORD>(deadline - now)));
      EXPECT_EQ(key, 0x5Bu);
      // For the start and exit messages the OVERLAPPED pointer carries the process id instead of
      // an address. The message for an empty job names no process.
      if (message != JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(data), child->pid()) << "message " << message;
      }
      messages.push_back(message);
    }
    // The whole sequence must match, so an extra process in the job or a repeated message fails
    // the test.
    EXPECT_EQ(messages, (std::vector<DWORD>{JOB_OBJECT_MSG_NEW_PROCESS,
                                            JOB_OBJECT_MSG_EXIT_PROCESS,
                                            JOB_OBJECT_MSG_ACTIVE_PROCESS_ZERO}));
    EXPECT_EQ(child->WaitForExit(10000), 0u);
  }
}

}  // namespace
}  // namespace sandbox
