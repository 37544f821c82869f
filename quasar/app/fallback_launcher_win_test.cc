// The fallback launcher in the test process: the command line it prepares, the handle
// it passes on, and real launches of a test child in its place (without a crash: the
// launch is called directly, on one thread and on two at once). Also the parsing of the
// fallback command line, against real process handles.
#include "quasar/app/fallback_launcher_win.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/command_line.h"
#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "quasar/app/fallback_exception_filter_win.h"
#include "quasar/app/fallback_request_win.h"
#include "quasar/app/test/test_install_win.h"
#include "test/child_process.h"

namespace quasar {
namespace {

using kestrel_test::ChildProcess;

std::wstring EnvironmentValue(const wchar_t* name) {
  wchar_t buffer[1024];
  const DWORD length = GetEnvironmentVariableW(name, buffer, 1024);
  return length == 0 || length >= 1024 ? std::wstring() : std::wstring(buffer, length);
}

// Started by the launcher in place of the fallback handler. Appends to the file named
// by FALLBACK_PROBE_OUT what it was given: the crashing thread, the process behind the
// handle (and whether the handle is the only one inherited: the value of another
// inheritable handle of the parent is in FALLBACK_PROBE_OTHER), and the two exception
// addresses read from the parent. Waits for the event FALLBACK_PROBE_GO when named.
KESTREL_CHILD_MAIN(FallbackLaunchProbe) {
  const CommandLine command_line = CommandLine::FromRawText(GetCommandLineW());
  FallbackRequest request;
  const bool parsed = ParseFallbackRequest(command_line, &request);
  uint64_t pointers[2] = {};
  SIZE_T read = 0;
  const bool pointers_read =
      parsed && ReadProcessMemory(request.process.get(),
                                  reinterpret_cast<void*>(request.exception_pointers), pointers,
                                  sizeof(pointers), &read) &&
      read == sizeof(pointers);
  const std::wstring other = EnvironmentValue(L"FALLBACK_PROBE_OTHER");
  DWORD flags = 0;
  const bool other_inherited =
      !other.empty() && GetHandleInformation(reinterpret_cast<HANDLE>(std::stoull(other)), &flags);
  FILE* out = _wfopen(EnvironmentValue(L"FALLBACK_PROBE_OUT").c_str(), L"ab");
  if (!out) return 70;
  fprintf(out, "parsed=%d thread=%u pid=%lu pointers=%d %llx %llx other=%d\n",
          parsed, request.thread_id, parsed ? GetProcessId(request.process.get()) : 0,
          pointers_read, static_cast<unsigned long long>(pointers[0]),
          static_cast<unsigned long long>(pointers[1]), other_inherited);
  fclose(out);
  const std::wstring go = EnvironmentValue(L"FALLBACK_PROBE_GO");
  if (!go.empty()) {
    base::win::ScopedHandle event(OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, go.c_str()));
    const std::wstring started = EnvironmentValue(L"FALLBACK_PROBE_STARTED");
    base::win::ScopedHandle started_event(
        OpenEventW(EVENT_MODIFY_STATE, FALSE, started.c_str()));
    if (!event.is_valid() || !started_event.is_valid()) return 71;
    (void)SetEvent(started_event.get());
    if (WaitForSingleObject(event.get(), 60000) != WAIT_OBJECT_0) return 72;
  }
  return 0x5A;
}

CommandLine ProbeBase() {
  CommandLine base;
  base.SetProgramPath(kestrel_test::SelfPath());
  base.AddSwitchAscii("kestrel-test-child", "FallbackLaunchProbe");
  return base;
}

TEST(FallbackLauncherTest, CommandLineHandleAndAttributeList) {
  struct Case {
    const wchar_t* handler;
    const wchar_t* program;
    const wchar_t* switches;  // the expected text between the program and --database
  } cases[] = {
      {L"C:\\k\\kestrel.exe --type=faultbay-handler --database=C:\\db --pipe-name=x",
       L"C:\\k\\kestrel.exe", L" --type=fallback-handler "},
      // The test switch comes right after the type, with its value.
      {L"\"C:\\a b\\kestrel.exe\" --database=C:\\db --test-child-process=x --type=faultbay-handler",
       L"C:\\a b\\kestrel.exe", L" --type=fallback-handler --test-child-process=x "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUTF8(c.handler));
    const CommandLine handler = CommandLine::FromRawText(c.handler);
    FallbackLauncher launcher;
    ASSERT_TRUE(launcher.Initialize(FallbackBaseCommandLine(handler), L"C:\\db"));
    const std::wstring& field = launcher.command_line_for_testing();
    ASSERT_GT(field.size(), FallbackLauncher::kReservedCharacters);
    const size_t text_length = field.size() - FallbackLauncher::kReservedCharacters;
    EXPECT_EQ(field.substr(text_length), std::wstring(32, L'\0'));
    const std::wstring text = field.substr(0, text_length);

    const uint32_t handle_value =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(launcher.self_handle_for_testing()));
    const std::wstring prefix = CommandLine::QuoteArgument(c.program) + c.switches +
                                L"--database=" + CommandLine::QuoteArgument(L"C:\\db") +
                                L" --exception-pointers=";
    ASSERT_EQ(text.substr(0, prefix.size()), prefix) << WideToUTF8(text);
    const std::wstring suffix =
        L" --process=" + std::to_wstring(handle_value) + L" /prefetch:7 --thread=";
    ASSERT_GE(text.size(), prefix.size() + suffix.size());
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix) << WideToUTF8(text);
    const std::wstring address =
        text.substr(prefix.size(), text.size() - prefix.size() - suffix.size());
    EXPECT_NE(std::stoull(address), 0u);

    HANDLE self = launcher.self_handle_for_testing();
    EXPECT_EQ(GetProcessId(self), GetCurrentProcessId());
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(self, &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, static_cast<DWORD>(HANDLE_FLAG_INHERIT));
    // PUBLIC_OBJECT_BASIC_INFORMATION: attributes, then the granted access.
    using QueryObject = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    const auto query = reinterpret_cast<QueryObject>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
    ASSERT_TRUE(query);
    ULONG basic[14] = {};
    ASSERT_EQ(query(self, 0, basic, sizeof(basic), nullptr), 0);
    // The system adds PROCESS_QUERY_LIMITED_INFORMATION (0x1000) to a grant of
    // PROCESS_QUERY_INFORMATION.
    EXPECT_EQ(basic[1] & ~0x1000u, 0x451u);

    const STARTUPINFOEXW& startup = launcher.startup_info_for_testing();
    EXPECT_EQ(startup.StartupInfo.cb, 112u);
    EXPECT_NE(startup.lpAttributeList, nullptr);
    EXPECT_EQ(startup.StartupInfo.dwFlags, 0u);
    // The list exists once only.
    EXPECT_FALSE(launcher.Initialize(FallbackBaseCommandLine(handler), L"C:\\db"));
  }
}

TEST(FallbackLauncherTest, FilterWithoutLauncherContinuesTheSearch) {
  // Nothing in this test program arms the fallback handler.
  EXCEPTION_RECORD record = {};
  CONTEXT context = {};
  EXCEPTION_POINTERS pointers = {&record, &context};
  EXPECT_EQ(FallbackExceptionFilter(&pointers), EXCEPTION_CONTINUE_SEARCH);
  EXPECT_EQ(FallbackExceptionFilter(nullptr), EXCEPTION_CONTINUE_SEARCH);
}

struct ProbeRun {
  kestrel_test::ScopedTempDir dir;
  std::wstring out;
  base::win::ScopedHandle other;
  ProbeRun() : out(dir.path() + L"\\probe.txt") {
    // An inheritable handle that must not reach the child.
    other.Set(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    (void)SetHandleInformation(other.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    SetEnvironmentVariableW(L"FALLBACK_PROBE_OUT", out.c_str());
    SetEnvironmentVariableW(
        L"FALLBACK_PROBE_OTHER",
        std::to_wstring(reinterpret_cast<uintptr_t>(other.get())).c_str());
  }
  ~ProbeRun() {
    SetEnvironmentVariableW(L"FALLBACK_PROBE_OUT", nullptr);
    SetEnvironmentVariableW(L"FALLBACK_PROBE_OTHER", nullptr);
    SetEnvironmentVariableW(L"FALLBACK_PROBE_GO", nullptr);
    SetEnvironmentVariableW(L"FALLBACK_PROBE_STARTED", nullptr);
  }
  std::vector<std::string> Lines() const {
    std::optional<std::string> text = kestrel_test::ReadFileBytes(out);
    std::vector<std::string> lines;
    if (!text) return lines;
    size_t start = 0;
    for (size_t end; (end = text->find('\n', start)) != std::string::npos; start = end + 1)
      lines.push_back(text->substr(start, end - start));
    return lines;
  }
};

std::string ExpectedProbeLine(uint32_t thread, const EXCEPTION_POINTERS& pointers) {
  char line[256];
  snprintf(line, sizeof(line), "parsed=1 thread=%u pid=%lu pointers=1 %llx %llx other=0",
           thread, GetCurrentProcessId(),
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointers.ExceptionRecord)),
           static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(pointers.ContextRecord)));
  return line;
}

TEST(FallbackLauncherTest, LaunchPassesThreadPointersAndOnlyTheSelfHandle) {
  ProbeRun run;
  ASSERT_TRUE(run.dir.ok());
  FallbackLauncher launcher;
  ASSERT_TRUE(launcher.Initialize(ProbeBase(), run.dir.path()));
  EXCEPTION_RECORD record = {};
  CONTEXT context = {};
  EXCEPTION_POINTERS pointers = {&record, &context};
  EXPECT_EQ(launcher.LaunchAndWait(&pointers), 0x5Au);
  EXPECT_EQ(run.Lines(), std::vector<std::string>{ExpectedProbeLine(GetCurrentThreadId(), pointers)});
  // The thread id sits in the reserved room, ended by its NUL.
  const std::wstring& field = launcher.command_line_for_testing();
  const std::wstring id = std::to_wstring(GetCurrentThreadId());
  const size_t reserved = field.size() - FallbackLauncher::kReservedCharacters;
  EXPECT_EQ(field.substr(reserved, id.size() + 1), id + L'\0');
  // The launching thread coming back (a crash inside its own launch) continues the
  // search; the field's length never changes.
  EXPECT_EQ(launcher.LaunchAndWait(&pointers), static_cast<uint32_t>(EXCEPTION_CONTINUE_SEARCH));
  EXPECT_EQ(launcher.command_line_for_testing().size(), field.size());
  EXPECT_EQ(run.Lines().size(), 1u);
}

TEST(FallbackLauncherTest, ThreadsCrashingDuringALaunchWaitForIt) {
  ProbeRun run;
  ASSERT_TRUE(run.dir.ok());
  quasar::test::NamedEvent go = quasar::test::CreateUniqueEvent(L"fallback_go");
  quasar::test::NamedEvent started = quasar::test::CreateUniqueEvent(L"fallback_started");
  ASSERT_TRUE(go.handle.is_valid() && started.handle.is_valid());
  SetEnvironmentVariableW(L"FALLBACK_PROBE_GO", go.name.c_str());
  SetEnvironmentVariableW(L"FALLBACK_PROBE_STARTED", started.name.c_str());

  FallbackLauncher launcher;
  ASSERT_TRUE(launcher.Initialize(ProbeBase(), run.dir.path()));
  EXCEPTION_RECORD record = {};
  CONTEXT context = {};
  EXCEPTION_POINTERS pointers = {&record, &context};
  uint32_t first_result = 0, second_result = 0, first_thread = 0;
  std::thread first([&] {
    first_thread = GetCurrentThreadId();
    first_result = launcher.LaunchAndWait(&pointers);
  });
  // Once the child runs, the first thread's launch is under way: a second crashing
  // thread must wait for it rather than start another fallback process.
  ASSERT_EQ(WaitForSingleObject(started.handle.get(), 60000), WAIT_OBJECT_0);
  EXCEPTION_POINTERS other_pointers = {nullptr, nullptr};
  std::thread second([&] { second_result = launcher.LaunchAndWait(&other_pointers); });
  ASSERT_TRUE(SetEvent(go.handle.get()));
  first.join();
  second.join();
  EXPECT_EQ(first_result, 0x5Au);
  EXPECT_EQ(second_result, 0x5Au);
  EXPECT_EQ(run.Lines(), std::vector<std::string>{ExpectedProbeLine(first_thread, pointers)});
  // A later crash on another thread gets the same result at once.
  EXPECT_EQ(launcher.LaunchAndWait(&pointers), 0x5Au);
  EXPECT_EQ(run.Lines().size(), 1u);
}

TEST(FallbackLauncherTest, FailedLaunchReturnsTheSystemError) {
  FallbackLauncher launcher;
  CommandLine base;
  base.SetProgramPath(L"C:\\no\\such\\directory\\kestrel.exe");
  ASSERT_TRUE(launcher.Initialize(base, L"C:\\db"));
  // The system's code for a program that is not there: "file" or "path not found"
  // (Wine says the former for a missing directory).
  const uint32_t result = launcher.LaunchAndWait(nullptr);
  EXPECT_TRUE(result == ERROR_FILE_NOT_FOUND || result == ERROR_PATH_NOT_FOUND) << result;
}

// A live process to hand out handles to.
KESTREL_CHILD_MAIN(FallbackRequestTarget) {
  Sleep(60000);
  return 0;
}

TEST(FallbackRequestTest, ParsesOnlyCompleteRequests) {
  std::optional<ChildProcess> target = kestrel_test::SpawnChild("FallbackRequestTarget", {});
  ASSERT_TRUE(target);
  const std::wstring h =
      std::to_wstring(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(target->process())));
  struct Case {
    std::wstring arguments;
    bool ok;
    uint32_t thread;
    uint64_t pointers;
  } cases[] = {
      {L"--process=" + h + L" --thread=12 --exception-pointers=34 --database=C:\\db", true, 12, 34},
      {L"--process=+" + h + L" --thread=0 --exception-pointers=0 --database=C:\\db", true, 0, 0},
      {L"--process=" + h + L" --thread=4294967295 --exception-pointers=18446744073709551615 "
                           L"--database=C:\\db",
       true, 4294967295u, UINT64_MAX},
      {L"--process=0 --thread=1 --exception-pointers=1 --database=C:\\db", false},
      {L"--process=abc --thread=1 --exception-pointers=1 --database=C:\\db", false},
      {L"--thread=1 --exception-pointers=1 --database=C:\\db", false},
      // A number that names no process handle.
      {L"--process=4294967292 --thread=1 --exception-pointers=1 --database=C:\\db", false},
      {L"--process=" + h + L" --exception-pointers=1 --database=C:\\db", false},
      {L"--process=" + h + L" --thread=-1 --exception-pointers=1 --database=C:\\db", false},
      {L"--process=" + h + L" --thread=4294967296 --exception-pointers=1 --database=C:\\db", false},
      {L"--process=" + h + L" --thread=1 --database=C:\\db", false},
      {L"--process=" + h + L" --thread=1 --exception-pointers=18446744073709551616 --database=C:\\db",
       false},
      {L"--process=" + h + L" --thread=1 --exception-pointers=0x10 --database=C:\\db", false},
      {L"--process=" + h + L" --thread=1 --exception-pointers=1", false},
      {L"--process=" + h + L" --thread=1 --exception-pointers=1 --database=", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUTF8(c.arguments));
    // The request takes over the handle; each case gets its own duplicate at the same
    // number as far as the test can tell, so parse a copy of the command line whose
    // handle value is this case's duplicate.
    HANDLE duplicate = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), target->process(), GetCurrentProcess(),
                                &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS));
    std::wstring arguments = c.arguments;
    const std::wstring d =
        std::to_wstring(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(duplicate)));
    for (size_t at; (at = arguments.find(L"--process=" + h)) != std::wstring::npos;)
      arguments.replace(at, 10 + h.size(), L"--process=" + d);
    for (size_t at; (at = arguments.find(L"--process=+" + h)) != std::wstring::npos;)
      arguments.replace(at, 11 + h.size(), L"--process=+" + d);
    FallbackRequest request;
    const bool ok = ParseFallbackRequest(
        CommandLine::FromRawText(L"kestrel.exe --type=fallback-handler " + arguments), &request);
    EXPECT_EQ(ok, c.ok);
    if (ok) {
      EXPECT_EQ(request.process.get(), duplicate);
      EXPECT_EQ(GetProcessId(request.process.get()), target->pid());
      EXPECT_EQ(request.thread_id, c.thread);
      EXPECT_EQ(request.exception_pointers, c.pointers);
      EXPECT_EQ(request.database, L"C:\\db");
    } else {
      EXPECT_FALSE(request.process.is_valid());
      base::win::ScopedHandle owned(duplicate);  // not taken over
    }
  }
  target->Terminate(0);
}

}  // namespace
}  // namespace quasar
