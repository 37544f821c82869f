// kestrel.exe's entry and role dispatch, run for real: each case lays out an install
// (kestrel.exe, the stand-in sibling library and main module) and starts it.
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "quasar/app/test/fallback_crash_run_win.h"
#include "quasar/app/test/fallback_dump_bytes.h"
#include "quasar/app/test/test_install_win.h"
#include "test/child_process.h"

namespace quasar::test {
namespace {

using kestrel_test::ChildProcess;

uint64_t ReportNumber(const Report& report, const std::string& key) {
  auto it = report.find(key);
  return it == report.end() ? 0 : std::stoull(it->second, nullptr, 0);
}

// A test child that lives until killed or until its time runs out: the "parent" a
// browser waits for.
KESTREL_CHILD_MAIN(SleepingParent) {
  const DWORD ms = args.empty() ? 30000 : static_cast<DWORD>(std::stoul(args[0]));
  Sleep(ms);
  return 0;
}

TEST(QuasarExeMainTest, RolesDispatchOnType) {
  struct Case {
    const wchar_t* arguments;
    uint32_t expected_exit;
    bool module_runs;
    const char* log_text;  // expected in debug.log, or null
  } cases[] = {
      {L"", 0x2A, true, nullptr},
      {L"--type=", 0x2A, true, nullptr},
      {L"--type=gpu-process", 0x2A, true, nullptr},
      {L"--type=renderer", 0x2A, true, nullptr},
      // The crash handler: without a database its option check fails, --version
      // succeeds; neither loads the main module.
      {L"--type=faultbay-handler", 1, false, nullptr},
      {L"--type=faultbay-handler --no-periodic-tasks --version", 0, false, nullptr},
      // The fallback handler without its switches: a bad request.
      {L"--type=fallback-handler", 1, false, nullptr},
      // Process types are compared case-sensitively: this is a child process.
      {L"--type=Faultbay-Handler", 0x2A, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUTF8(c.arguments));
    TestInstall install;
    ASSERT_TRUE(install.Create(ModuleLayout::kVersioned));
    RunResult run = install.Run(c.arguments, {.env = {L"KESTREL_STANDIN_EXIT_CODE=42"}});
    ASSERT_TRUE(run.exit_code);
    EXPECT_EQ(*run.exit_code, c.expected_exit);
    EXPECT_EQ(run.has_report, c.module_runs);
    if (c.log_text) {
      EXPECT_NE(run.log.find(c.log_text), std::string::npos) << run.log;
    }
    // The crash handler is armed with its fallback handler (or, without a database,
    // quietly not), and the fallback role logs nothing of its own.
    EXPECT_EQ(run.log.find("allback"), std::string::npos) << run.log;
  }
}

TEST(QuasarExeMainTest, FailingHandlerDoesNotWaitForItsBrowser) {
  // The handler watches the browser named by --initial-client-data; when the handler
  // itself fails (here: no database), the watch ends at once and the process exits
  // with the handler's code while the browser still runs.
  std::optional<ChildProcess> browser = kestrel_test::SpawnChild("SleepingParent", {L"60000"});
  ASSERT_TRUE(browser);
  HANDLE process = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), browser->process(), GetCurrentProcess(), &process,
                              SYNCHRONIZE | PROCESS_QUERY_INFORMATION, TRUE, 0));
  base::win::ScopedHandle owned(process);
  wchar_t data[128];
  swprintf(data, 128, L"0x%x,0x%x,0x%x,0x%x,0x%x,0x0,0x0,0x0", 0x10, 0x14, 0x18, 0x1c,
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(process)));
  TestInstall install;
  ASSERT_TRUE(install.Create(ModuleLayout::kVersioned));
  RunResult run = install.Run(std::wstring(L"--type=faultbay-handler --initial-client-data=") + data,
                              {.timeout_ms = 20000, .inherit = {process}});
  ASSERT_TRUE(run.exit_code) << "the handler waited for its browser";
  EXPECT_EQ(*run.exit_code, 1u);
  EXPECT_FALSE(run.has_report);
  EXPECT_FALSE(browser->WaitForExit(0).has_value());
  browser->Terminate(0);
}

TEST(QuasarExeMainTest, DoesNotStartWithoutItsSiblingLibrary) {
  // quasar_elf.dll is an ordinary import: without it Windows refuses to start the
  // process, before any of its code runs.
  TestInstall install;
  ASSERT_TRUE(install.Create(ModuleLayout::kVersioned));
  ASSERT_TRUE(DeleteFileW((install.root() + L"\\quasar_elf.dll").c_str()));
  RunResult run = install.Run(L"");
  ASSERT_TRUE(run.exit_code);
  EXPECT_EQ(*run.exit_code, 0xC0000135u);  // STATUS_DLL_NOT_FOUND
  EXPECT_FALSE(run.has_report);
}

TEST(QuasarExeMainTest, SiblingLibraryIsCalledInStartUpOrder) {
  // B IsBrowserProcess, P GetInstallDetailsPayload, C SignalInitializeCrashReporting,
  // B again (delay-load hook), Q SignalQuasarElf, X IsExtensionPointDisableSet.
  for (const wchar_t* arguments : {L"", L"--type=utility", L"--type=renderer"}) {
    SCOPED_TRACE(WideToUTF8(arguments));
    TestInstall install;
    ASSERT_TRUE(install.Create(ModuleLayout::kVersioned));
    RunResult run = install.Run(arguments);
    ASSERT_TRUE(run.has_report);
    EXPECT_EQ(run.report["elf_calls"], "BPCBQX");
  }
}

TEST(QuasarExeMainTest, InstallDetailsReachTheMainModule) {
  TestInstall install;
  ASSERT_TRUE(install.Create(ModuleLayout::kVersioned));
  RunResult run = install.Run(L"", {.env = {L"KESTREL_STANDIN_CHANNEL=beta",
                                             L"KESTREL_STANDIN_EXTENDED_STABLE=1"}});
  ASSERT_TRUE(run.has_report);
  EXPECT_EQ(run.report["channel"], "beta");
  EXPECT_EQ(run.report["extended_stable"], "1");
  EXPECT_EQ(run.report["install_suffix"], WideToUTF8(install.install_suffix()));
}

TEST(QuasarExeMainTest, FallbackRoleReadsVersionResourceAndChannel) {
  // A real crash of a crash handler of this install: the fallback process's dump
  // carries the product and version of the executable's version resource and the
  // install's channel, and the channel picks the dump type (recorded in the header).
  struct Case {
    const wchar_t* channel;
    const wchar_t* extended;
    const char* expected_channel;
    uint64_t dump_type;
  } cases[] = {
      {L"dev", L"", "dev", 0x1960},
      {L"beta", L"1", "extended", 0x1920},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected_channel);
    TestInstall install;
    ASSERT_TRUE(install.Create(ModuleLayout::kVersioned));
    FallbackCrashRun run = CrashHandlerInInstall(
        install, {std::wstring(L"KESTREL_STANDIN_CHANNEL=") + c.channel,
                  std::wstring(L"KESTREL_STANDIN_EXTENDED_STABLE=") + c.extended});
    ASSERT_EQ(run.handler_exit_code, std::optional<uint32_t>(0xFFFF8001u));
    ASSERT_TRUE(run.dump);
    std::optional<FallbackDumpBytes> dump = ParseFallbackDumpBytes(*run.dump);
    ASSERT_TRUE(dump);
    EXPECT_EQ(dump->Value("prod"), std::optional<std::string>("Kestrel"));
    EXPECT_EQ(dump->Value("ver"), std::optional<std::string>("156.0.0.22-devel"));
    EXPECT_EQ(dump->Value("channel"), std::optional<std::string>(c.expected_channel));
    EXPECT_EQ(dump->flags, c.dump_type);
  }
}

TEST(QuasarExeMainTest, ExitCodeOfTheMainModuleIsTheProcessExitCode) {
  // Full 32-bit codes survive (the shell would only see the low byte).
  for (uint32_t code : {0u, 7u, 0xC0FFEEu, 0xE0000008u}) {
    SCOPED_TRACE(code);
    TestInstall install;
    ASSERT_TRUE(install.Create(ModuleLayout::kVersioned));
    RunResult run = install.Run(L"--type=gpu-process",
                                {.env = {L"KESTREL_STANDIN_EXIT_CODE=" + std::to_wstring(code)}});
    ASSERT_TRUE(run.exit_code);
    EXPECT_EQ(*run.exit_code, code);
  }
}

TEST(QuasarExeMainTest, UtilityProcessEndsWithoutRunningExitWork) {
  // A module's DLL_PROCESS_DETACH runs on an ordinary exit and never after
  // TerminateProcess: the marker file tells the two apart.
  struct Case {
    const wchar_t* arguments;
    bool detach_runs;
  } cases[] = {
      {L"--type=utility", false},
      {L"--type=utility --service-sandbox-type=none", false},
      {L"--type=gpu-process", true},
      {L"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUTF8(c.arguments));
    TestInstall install;
    ASSERT_TRUE(install.Create(ModuleLayout::kVersioned));
    const std::wstring marker = install.root() + L"\\detached";
    RunResult run = install.Run(c.arguments, {.env = {L"KESTREL_STANDIN_EXIT_CODE=9",
                                                      L"KESTREL_STANDIN_DETACH_MARKER=" + marker}});
    ASSERT_TRUE(run.exit_code);
    EXPECT_EQ(*run.exit_code, 9u);
    EXPECT_EQ(GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES, c.detach_runs);
  }
}

TEST(QuasarExeMainTest, BrowserRunsFromTheExecutableDirectory) {
  // The loader moves to the module's directory, here the executable's. (That the
  // browser's first step already moves there shows in the hand-off payload, see
  // RunningBrowserNotifierTest.AcceptedHandOffEndsTheNewBrowser.)
  TestInstall install;
  ASSERT_TRUE(install.Create(ModuleLayout::kBesideExe));
  RunResult run = install.Run(L"");
  ASSERT_TRUE(run.has_report);
  EXPECT_EQ(UTF8ToWide(run.report["current_directory"]), install.root());
}

TEST(QuasarExeMainTest, TheModuleSharesTheExecutablesHandleVerifier) {
  TestInstall install;
  ASSERT_TRUE(install.Create(ModuleLayout::kVersioned));
  RunResult run = install.Run(L"--type=gpu-process");
  ASSERT_TRUE(run.has_report);
  EXPECT_NE(run.report["exe_verifier"], "0x0");
  EXPECT_EQ(run.report["verifier"], run.report["exe_verifier"]);
  EXPECT_EQ(run.report["verifier_owner_is_exe"], "1");
}

TEST(QuasarExeMainTest, CommandLinesAreNeverRejected) {
  const wchar_t* lines[] = {
      L"--",  L"-- --type=faultbay-handler", L"- / --- ==",  L"--=x --\"weird\"=\"a b\"",
      L"\"unbalanced", L"--x=\xE9t\xE9 \x4F60\x597D", L"--single-argument a \"b c\" --d",
      L"--wait-for-parent-handle=banana",
  };
  for (const wchar_t* arguments : lines) {
    SCOPED_TRACE(WideToUTF8(arguments));
    TestInstall install;
    ASSERT_TRUE(install.Create(ModuleLayout::kVersioned));
    RunResult run = install.Run(arguments, {.env = {L"KESTREL_STANDIN_EXIT_CODE=5"}});
    ASSERT_TRUE(run.exit_code);
    EXPECT_EQ(*run.exit_code, 5u);
    EXPECT_TRUE(run.has_report);
  }
}

// --wait-for-parent-handle: a valid process handle is waited for; anything else is
// ignored. (The main module sees the raw process command line; that the switch is gone
// from the executable's own is shown by the hand-off payload tests.)
TEST(QuasarExeMainTest, WaitsForParentProcessHandle) {
  std::optional<ChildProcess> parent = kestrel_test::SpawnChild("SleepingParent", {L"1500"});
  ASSERT_TRUE(parent);
  HANDLE inheritable = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), parent->process(), GetCurrentProcess(),
                              &inheritable, SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE,
                              0));
  base::win::ScopedHandle owned(inheritable);
  const uint32_t value = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(inheritable));

  TestInstall install;
  ASSERT_TRUE(install.Create(ModuleLayout::kVersioned));
  RunResult run = install.Run(L"--wait-for-parent-handle=+" + std::to_wstring(value),
                              {.inherit = {inheritable}});
  ASSERT_TRUE(run.has_report);
  ASSERT_TRUE(parent->WaitForExit(0));
  FILETIME creation, exit, kernel, user;
  ASSERT_TRUE(GetProcessTimes(parent->process(), &creation, &exit, &kernel, &user));
  const uint64_t parent_exit = (static_cast<uint64_t>(exit.dwHighDateTime) << 32) | exit.dwLowDateTime;
  EXPECT_GE(ReportNumber(run.report, "filetime_at_entry"), parent_exit);
}

TEST(QuasarExeMainTest, IgnoresBadParentHandleValues) {
  // The parent lives far longer than the test allows the browser: any wait would show.
  std::optional<ChildProcess> parent = kestrel_test::SpawnChild("SleepingParent", {L"60000"});
  ASSERT_TRUE(parent);
  HANDLE process = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), parent->process(), GetCurrentProcess(), &process,
                              SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, TRUE, 0));
  base::win::ScopedHandle owned_process(process);
  base::win::ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE inheritable_event = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event.get(), GetCurrentProcess(),
                              &inheritable_event, 0, TRUE, DUPLICATE_SAME_ACCESS));
  base::win::ScopedHandle owned_event(inheritable_event);
  const std::wstring p =
      std::to_wstring(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(process)));
  const std::wstring e =
      std::to_wstring(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(inheritable_event)));

  const std::wstring values[] = {
      L"0",          L"-" + p,       L"%20" + p,     L" " + p,    L"\" " + p + L"\"",
      L"4294967296", p + L"0000000000", L"0x" + p,   L"" ,        L"4294967295",
      e,  // an event, not a process
      L"12a",
  };
  for (const std::wstring& value : values) {
    SCOPED_TRACE(WideToUTF8(value));
    TestInstall install;
    ASSERT_TRUE(install.Create(ModuleLayout::kVersioned));
    RunResult run = install.Run(L"--wait-for-parent-handle=" + value,
                                {.timeout_ms = 20000, .inherit = {process, inheritable_event}});
    ASSERT_TRUE(run.exit_code) << "the browser waited";
    EXPECT_TRUE(run.has_report);
  }
  // A child never waits, even for a valid parent handle.
  TestInstall child;
  ASSERT_TRUE(child.Create(ModuleLayout::kVersioned));
  RunResult run = child.Run(L"--type=gpu-process --wait-for-parent-handle=" + p,
                            {.timeout_ms = 20000, .inherit = {process}});
  ASSERT_TRUE(run.exit_code) << "the child waited";
  EXPECT_TRUE(run.has_report);
  parent->Terminate(0);
}

}  // namespace
}  // namespace quasar::test

