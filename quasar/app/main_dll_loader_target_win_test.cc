// MainModuleLoader in sandboxed children. A copy of this test program stands in for
// kestrel.exe: a broker in this process spawns the copy as its target (the broker
// requires the child to run its own image), and the copy runs the loader, which loads
// the stand-in main module from the versioned directory beside the copy; the module
// reports the sandbox record it received.
#include "quasar/app/main_dll_loader_win.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "quasar/app/kestrel_version.h"
#include "quasar/app/test/test_install_win.h"
#include "sandbox/win/src/broker/broker_delegate_win.h"
#include "sandbox/win/src/broker/broker_services_win.h"
#include "sandbox/win/src/broker/sandboxed_process_win.h"
#include "sandbox/win/src/security/security_level.h"
#include "sandbox/win/src/target_services/target_services_win.h"
#include "test/child_process.h"

namespace quasar::test {
namespace {

using base::win::ScopedHandle;

// Runs the loader as kestrel.exe's entry would. The switches the loader reads come
// first; the last argument says whether a broker set this process up ("1"/"0"),
// checked through the export first.
KESTREL_CHILD_MAIN(LoaderChild) {
  if (args.empty()) return 2;
  if ((IsSandboxedProcess() != FALSE) != (args.back() == L"1")) return 40;
  if (!CommandLine::InitFromProcess()) return 41;
  MainModuleLoader loader(QuasarElfFunctions{});
  return loader.Launch(GetModuleHandleW(nullptr), 1);
}

struct SpawnOutcome {
  int calls = 0;
  sandbox::SpawnResult result;
  ScopedHandle process;
  ScopedHandle thread;
};

void OnSpawned(void* context, const sandbox::SpawnResult* result) {
  auto* outcome = static_cast<SpawnOutcome*>(context);
  ++outcome->calls;
  outcome->result = *result;
  outcome->process.Set(result->process);
  outcome->thread.Set(result->thread);
}

class LoaderTargetTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.ok());
    exe_ = dir_.path() + L"\\kestrel_like.exe";
    const std::wstring versioned = dir_.path() + L"\\" KESTREL_VERSION_WSTRING;
    ASSERT_TRUE(CopyFileW(kestrel_test::SelfPath().c_str(), exe_.c_str(), TRUE));
    ASSERT_TRUE(CreateDirectoryW(versioned.c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(StandinPath(L"quasar.dll").c_str(), (versioned + L"\\quasar.dll").c_str(),
                          TRUE));
    ASSERT_TRUE(SetEnvironmentVariableW(L"KESTREL_STANDIN_REPORT", report_path().c_str()));
    // The first user32 call may pull explorer.exe into the next job under Wine; make
    // it before any job exists.
    GetProcessWindowStation();
    broker_ = std::make_unique<sandbox::BrokerServicesBase>();
    delegate_ = new sandbox::ThreadBrokerDelegate();
    ASSERT_EQ(broker_->Initialize(delegate_), 0);
  }
  void TearDown() override {
    broker_.reset();
    SetEnvironmentVariableW(L"KESTREL_STANDIN_REPORT", nullptr);
  }

  std::wstring report_path() const { return dir_.path() + L"\\report.txt"; }

  std::wstring CommandLineFor(const std::wstring& switches, bool target) const {
    return CommandLine::QuoteArgument(exe_) + L" --kestrel-test-child=LoaderChild " +
           switches + (target ? L" 1" : L" 0");
  }

  // Runs the copy (as a target of the broker, or plainly) and returns its report.
  std::optional<Report> RunCopy(const std::wstring& switches, bool target) {
    DeleteFileW(report_path().c_str());
    ScopedHandle process;
    if (target) {
      SandboxPolicyHolder policy(broker_->NewPolicy(""));
      EXPECT_EQ(policy->Config()->SetTokenLevels(sandbox::kTokenRestrictedSameAccess,
                                                 sandbox::kTokenLockdown),
                0);
      EXPECT_EQ(policy->Config()->ConfigureJob(sandbox::kJobLockdown, 0), 0);
      SpawnOutcome outcome;
      broker_->StartTarget(CommandLineFor(switches, true).c_str(), policy.release(), OnSpawned,
                           &outcome);
      const ULONGLONG deadline = GetTickCount64() + 30000;
      while (outcome.calls == 0 && GetTickCount64() < deadline) delegate_->RunReplies(500);
      EXPECT_EQ(outcome.result.result, 0) << "last error " << outcome.result.last_error;
      if (outcome.calls != 1 || outcome.result.result != 0) return std::nullopt;
      EXPECT_EQ(ResumeThread(outcome.thread.get()), 1u);
      process = std::move(outcome.process);
    } else {
      auto child = kestrel_test::SpawnCommandLine(CommandLineFor(switches, false));
      if (!child) {
        ADD_FAILURE() << "the copy did not start";
        return std::nullopt;
      }
      EXPECT_EQ(child->WaitForExit(30000), 0u)
          << "40 IsSandboxedProcess, 41 command line, 7 no module";
      return ReadReport();
    }
    if (WaitForSingleObject(process.get(), 30000) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "the target did not end";
      TerminateProcess(process.get(), 1);
      return std::nullopt;
    }
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeProcess(process.get(), &code));
    EXPECT_EQ(code, 0u) << "40 IsSandboxedProcess, 41 command line, 7 no module";
    return ReadReport();
  }

  std::optional<Report> ReadReport() const {
    std::optional<std::string> text = kestrel_test::ReadFileBytes(report_path());
    if (!text) {
      ADD_FAILURE() << "no report";
      return std::nullopt;
    }
    return ParseReport(*text);
  }

  using SandboxPolicyHolder = std::unique_ptr<sandbox::SandboxPolicy>;

  kestrel_test::ScopedTempDir dir_;
  std::wstring exe_;
  std::unique_ptr<sandbox::BrokerServicesBase> broker_;
  sandbox::ThreadBrokerDelegate* delegate_ = nullptr;  // owned by the broker
};

TEST_F(LoaderTargetTest, TargetGetsTheTargetServices) {
  struct Case {
    const wchar_t* switches;
    bool target;
    bool target_services;
  };
  const Case kCases[] = {
      {L"--type=renderer --no-pre-read-main-dll", true, true},
      {L"--type=utility --service-sandbox-type=network", true, true},
      // An unsandboxed kind gets neither object, target or not.
      {L"--type=renderer --no-sandbox", true, false},
      {L"--type=utility --service-sandbox-type=none", true, false},
      // A sandboxed kind that no broker set up is no target.
      {L"--type=renderer", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(WideToUTF8(c.switches) + (c.target ? " as a target" : " plainly"));
    std::optional<Report> report = RunCopy(c.switches, c.target);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["entry"], "QuasarMain");
    EXPECT_NE((*report)["sandbox_record"], "0x0");
    EXPECT_EQ((*report)["sandbox_target"] != "0x0", c.target_services)
        << (*report)["sandbox_target"];
    if (c.target_services) {
      // The copy runs at this program's address: the pointer is this process's
      // singleton's address too.
      char expected[32];
      snprintf(expected, sizeof(expected), "0x%llx",
               static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(
                   sandbox::TargetServicesBase::GetInstance())));
      EXPECT_EQ((*report)["sandbox_target"], expected);
    }
    if (c.target) {
      EXPECT_EQ((*report)["sandbox_broker"], "0x0") << "a target never gets the broker";
    }
  }
}

}  // namespace
}  // namespace quasar::test
