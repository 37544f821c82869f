// Tests of the crash handler's entry and options, through a real handler process:
// its exit codes, its standard error and its debug log.
#include "faultbay/handler/handler_main.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <map>

#include <string>
#include <vector>

#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "faultbay/client/crash_report_database.h"
#include "faultbay/handler/handler_options_win.h"
#include "faultbay/handler/test/handler_test_util_win.h"
#include "faultbay/util/file_writer_win.h"
#include "faultbay/util/win/initial_client_data_win.h"
#include "faultbay/util/win/registration_protocol_win.h"
#include "test/child_process.h"
#include "tools/metrics_tool.h"

namespace faultbay {
namespace {

using faultbay::test::BuildCommandLine;
using faultbay::test::CapturedRun;
using faultbay::test::KestrelExePath;
using faultbay::test::HandlerCommandLine;
using faultbay::test::RunCapturingOutput;

constexpr uint32_t kTimeoutMs = 30000;

// A process that lives for the given number of milliseconds.
// A process that lives for args[0] milliseconds and exits with args[1] (default 0).
KESTREL_CHILD_MAIN(HandlerTestSleeper) {
  Sleep(args.empty() ? 1000 : static_cast<DWORD>(_wtoi(args[0].c_str())));
  return args.size() > 1 ? _wtoi(args[1].c_str()) : 0;
}

std::string ProgramName() {
  const std::wstring path = faultbay::test::HandlerProgramPath();
  return WideToUTF8(path.substr(path.find_last_of(L'\\') + 1));
}

std::string Hint() { return "Try '" + ProgramName() + " --help' for more information.\n"; }

// What a launching client hands a new handler: three events, the first pipe
// instance and the client's process handle, all inheritable. The client is a child
// that ends after `lifetime_ms`.
class TestInitialClient {
 public:
  explicit TestInitialClient(uint32_t lifetime_ms, int exit_code = 0) {
    child_ = kestrel_test::SpawnChild("HandlerTestSleeper",
                                      {std::to_wstring(lifetime_ms), std::to_wstring(exit_code)});
    if (!child_) return;
    SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
    for (auto& event : events_)
      event.Set(CreateEventW(&inheritable, FALSE, FALSE, nullptr));
    static int counter = 0;
    const std::wstring pipe_name = L"\\\\.\\pipe\\faultbay_handler_test_" +
                                   std::to_wstring(GetCurrentProcessId()) + L"_" +
                                   std::to_wstring(++counter);
    pipe_.Set(CreatePipeInstance(pipe_name, /*first_instance=*/true));
    if (pipe_.is_valid()) SetHandleInformation(pipe_.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    HANDLE process = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), child_->process(), GetCurrentProcess(), &process, 0,
                        TRUE, DUPLICATE_SAME_ACCESS)) {
      process_.Set(process);
    }
  }

  bool ok() const {
    return child_ && events_[0].is_valid() && events_[1].is_valid() && events_[2].is_valid() &&
           pipe_.is_valid() && process_.is_valid();
  }

  std::wstring Argument() const { return ArgumentWith({}); }

  // The handles in the order of the text form: the three events, the pipe, the process.
  enum Slot { kCrashEvent, kDumpEvent, kDumpDoneEvent, kPipe, kProcess };
  // The argument with `replacements` in place of the named handles.
  std::wstring ArgumentWith(const std::map<Slot, HANDLE>& replacements) const {
    HANDLE handles[] = {events_[0].get(), events_[1].get(), events_[2].get(), pipe_.get(),
                        process_.get()};
    for (const auto& [slot, handle] : replacements) handles[slot] = handle;
    InitialClientData data(handles[0], handles[1], handles[2], handles[3], handles[4], 0x10000,
                           0x20000, 0x30000);
    return L"--initial-client-data=" + UTF8ToWide(data.StringRepresentation());
  }

  std::vector<HANDLE> Handles() const {
    return {events_[0].get(), events_[1].get(), events_[2].get(), pipe_.get(), process_.get()};
  }

 private:
  std::optional<kestrel_test::ChildProcess> child_;
  base::win::ScopedHandle events_[3];
  base::win::ScopedHandle pipe_;
  base::win::ScopedHandle process_;
};

TEST(HandlerMainTest, FailureTable) {
  kestrel_test::ScopedTempDir temp;
  ASSERT_TRUE(temp.ok());
  const std::wstring database = L"--database=" + temp.path() + L"\\db";
  // A database below a plain file cannot be created.
  ASSERT_TRUE(kestrel_test::WriteFileBytes(temp.path() + L"\\file", "x"));
  const std::wstring bad_database = L"--database=" + temp.path() + L"\\file\\db";
  const std::wstring pipe = L"--pipe-name=\\\\.\\pipe\\faultbay_handler_test_unused";
  // Parses (eight numbers) but is never used: every case fails before.
  const std::wstring client = L"--initial-client-data=0x1,0x2,0x3,0x4,0x5,0x6,0x7,0x8";
  const std::string name = ProgramName();

  // Inherited handles of the wrong kind in the initial client data, and a value that
  // names nothing in the handler.
  TestInitialClient initial(kTimeoutMs);
  ASSERT_TRUE(initial.ok());
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  base::win::ScopedHandle file(CreateFileW((temp.path() + L"\\file").c_str(), GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                           OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(file.is_valid());
  base::win::ScopedHandle event(CreateEventW(&inheritable, FALSE, FALSE, nullptr));
  ASSERT_TRUE(event.is_valid());
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
  base::win::ScopedHandle byte_pipe(read_end), byte_pipe_writer(write_end);
  std::vector<HANDLE> inherit = initial.Handles();
  inherit.push_back(file.get());
  inherit.push_back(event.get());
  inherit.push_back(byte_pipe.get());
  // Far above the few handles a new process holds, and not inherited.
  const HANDLE garbage = reinterpret_cast<HANDLE>(uintptr_t{0x3FFC});
  auto hex = [](HANDLE handle) {
    char text[32];
    snprintf(text, sizeof(text), "0x%x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(handle)));
    return std::string(text);
  };
  using Slot = TestInitialClient::Slot;
  const std::string bad_client = name + ": --initial-client-data: ";
  const std::string bad_pipe =
      name + ": --pipe-name: PIPE must be \\\\.\\pipe\\ and a name without '\\', at most 256 "
             "characters in all\n" + Hint();
  const std::wstring long_path = L"C:\\" + std::wstring(32000 - 3, L'd');

  struct Case {
    const char* what;
    std::vector<std::wstring> args;
    std::string standard_error;
    const char* log;  // a debug-log line that must be there, or null
  } cases[] = {
      {"a file as the pipe",
       {initial.ArgumentWith({{Slot::kPipe, file.get()}}), database},
       bad_client + "the pipe handle " + hex(file.get()) + " is not a pipe\n" + Hint(), nullptr},
      {"an anonymous (byte) pipe as the pipe",
       {initial.ArgumentWith({{Slot::kPipe, byte_pipe.get()}}), database},
       bad_client + "the pipe handle " + hex(byte_pipe.get()) +
           " is not the server end of a message pipe\n" + Hint(),
       nullptr},
      {"an event as the process",
       {initial.ArgumentWith({{Slot::kProcess, event.get()}}), database},
       bad_client + "the client process handle " + hex(event.get()) +
           " is not a process (it is of type Event)\n" + Hint(),
       nullptr},
      {"a garbage value as the pipe",
       {initial.ArgumentWith({{Slot::kPipe, garbage}}), database},
       bad_client + "the pipe handle 0x3ffc is not a pipe\n" + Hint(), nullptr},
      {"a garbage value as the dump-done event",
       {initial.ArgumentWith({{Slot::kDumpDoneEvent, garbage}}), database},
       bad_client + "the dump-done handle 0x3ffc is not an event\n" + Hint(), nullptr},
      {"the process as the crash-dump-request event",
       {initial.ArgumentWith({{Slot::kCrashEvent, initial.Handles()[Slot::kProcess]}}), database},
       bad_client + "the crash-dump-request handle " + hex(initial.Handles()[Slot::kProcess]) +
           " is not an event (it is of type Process)\n" + Hint(),
       nullptr},
      // Said on standard error as well as in the debug log.
      {"annotation without =", {L"--annotation=novalue", database, pipe},
       name + ": --annotation requires KEY=VALUE\n" + Hint(), "--annotation requires KEY=VALUE"},
      {"monitor-self annotation without =",
       {L"--monitor-self-annotation=novalue", database, pipe},
       name + ": --monitor-self-annotation requires KEY=VALUE\n" + Hint(),
       "--monitor-self-annotation requires KEY=VALUE"},
      {"pipe name of 300 characters",
       {database, L"--pipe-name=\\\\.\\pipe\\" + std::wstring(291, L'p')}, bad_pipe, nullptr},
      {"pipe name without the pipe prefix", {database, L"--pipe-name=faultbay_test"}, bad_pipe,
       nullptr},
      {"pipe name with only the prefix", {database, L"--pipe-name=\\\\.\\pipe\\"}, bad_pipe,
       nullptr},
      {"pipe name of another server", {database, L"--pipe-name=\\\\host\\pipe\\x"}, bad_pipe,
       nullptr},
      {"bad initial client data",
       {L"--initial-client-data=0x1,0x2,0x3", database},
       name + ": failed to parse --initial-client-data\n" + Hint(),
       "expected 8 comma separated arguments"},
      {"unknown option", {L"--bogus", database, pipe},
       name + ": unrecognized option '--bogus'\n" + Hint(), nullptr},
      // The test-only crash switch is not reachable by abbreviation.
      {"abbreviated test-only switch", {L"--t", database, pipe},
       name + ": unrecognized option '--t'\n" + Hint(), nullptr},
      // Option names are the handler's own, case and all (only the launcher's
      // switches are filtered out whatever their case).
      {"option in another case", {L"--DATABASE=x", pipe},
       name + ": unrecognized option '--DATABASE=x'\n" + Hint(), nullptr},
      {"short option", {L"-x", database, pipe}, name + ": invalid option -- 'x'\n" + Hint(),
       nullptr},
      {"stray argument", {L"stray", database, pipe}, Hint(), nullptr},
      {"both client data and pipe name, no database", {client, pipe},
       name + ": --initial-client-data and --pipe-name are incompatible\n" + Hint(), nullptr},
      {"neither client data nor pipe name", {database},
       name + ": --initial-client-data or --pipe-name is required\n" + Hint(), nullptr},
      {"no database", {pipe}, name + ": --database is required\n" + Hint(), nullptr},
      {"empty database", {L"--database=", pipe}, name + ": --database is required\n" + Hint(),
       nullptr},
      {"database cannot be opened", {bad_database, pipe},
       name + ": --database: cannot open or create a report database at " +
           WideToUTF8(temp.path()) + "\\file\\db\n" + Hint(),
       nullptr},
      {"database naming a file", {L"--database=" + temp.path() + L"\\file", pipe},
       name + ": --database: cannot open or create a report database at " +
           WideToUTF8(temp.path()) + "\\file\n" + Hint(),
       nullptr},
      {"database path of 32,000 characters", {L"--database=" + long_path, pipe},
       name + ": --database: cannot open or create a report database at " +
           WideToUTF8(long_path.substr(0, 200)) + "... (32000 characters)\n" + Hint(),
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ULONGLONG start = GetTickCount64();
    CapturedRun run = RunCapturingOutput(HandlerCommandLine(c.args), kTimeoutMs, inherit,
                                         /*capture_debug_output=*/c.log != nullptr);
    SCOPED_TRACE("ran " + std::to_string(GetTickCount64() - start) + " ms");
    ASSERT_TRUE(run.started) << run.start_error;
    EXPECT_EQ(run.exit_code, std::optional<uint32_t>(1u));
    EXPECT_EQ(run.standard_error, c.standard_error);
    if (c.log) {
      EXPECT_NE(run.FindLog(c.log), "") << run.AllDebugOutput();
    }
    // The handler's own records go to the debug log only.
    EXPECT_EQ(run.raw_standard_error.find("faultbay/handler"), std::string::npos)
        << run.raw_standard_error;
  }
}

// The fallback role started by hand with bad or missing values says which one, and
// exits with 1 as before.
TEST(HandlerMainTest, FallbackRoleSaysWhatIsWrongWithItsArguments) {
  const struct {
    const char* what;
    std::vector<std::wstring> args;
    const char* problem;
  } cases[] = {
      {"no switches", {}, "--process must be a handle value in decimal"},
      {"process abc", {L"--process=abc"}, "--process must be a handle value in decimal"},
      {"process naming nothing", {L"--process=16380"}, "--process names no process handle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::wstring> args = {L"--type=fallback-handler"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CapturedRun run = RunCapturingOutput(BuildCommandLine(KestrelExePath(), args), kTimeoutMs, {},
                                         /*capture_debug_output=*/false);
    ASSERT_TRUE(run.started) << run.start_error;
    EXPECT_EQ(run.exit_code, std::optional<uint32_t>(1u));
    EXPECT_EQ(run.standard_error,
              "kestrel.exe --type=fallback-handler: " + std::string(c.problem) + "\n");
  }
}

// The role's filter drops "--type=" and "--user-data-dir=" elements as written, case
// and all: the same switches in another case reach the handler's options, which do not
// know them. (The launcher still picks the role from "--TYPE", its switches ignoring
// case.)
TEST(HandlerMainTest, RoleFilterComparesCaseSensitively) {
  const std::wstring pipe = L"--pipe-name=\\\\.\\pipe\\faultbay_role_filter_unused";
  const std::string name = ProgramName();
  const struct {
    const char* what;
    std::vector<std::wstring> args;
    std::string standard_error;
  } cases[] = {
      {"type in capitals", {L"--TYPE=faultbay-handler", pipe},
       name + ": unrecognized option '--TYPE=faultbay-handler'\n" + Hint()},
      {"user data dir in mixed case",
       {L"--type=faultbay-handler", L"--User-Data-Dir=C:\\u", pipe},
       name + ": unrecognized option '--User-Data-Dir=C:\\u'\n" + Hint()},
      // As written, it is dropped: the next problem is the missing database.
      {"user data dir as written", {L"--type=faultbay-handler", L"--user-data-dir=C:\\u", pipe},
       name + ": --database is required\n" + Hint()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CapturedRun run = RunCapturingOutput(BuildCommandLine(KestrelExePath(), c.args), kTimeoutMs,
                                         {}, /*capture_debug_output=*/false);
    ASSERT_TRUE(run.started) << run.start_error;
    EXPECT_EQ(run.exit_code, std::optional<uint32_t>(1u));
    EXPECT_EQ(run.standard_error, c.standard_error);
  }
}

TEST(HandlerMainTest, AnnotationErrorIsTheWholeLogLine) {
  CapturedRun run = RunCapturingOutput(
      HandlerCommandLine({L"--annotation=novalue", L"--database=x", L"--pipe-name=x"}),
      kTimeoutMs);
  EXPECT_EQ(run.exit_code, std::optional<uint32_t>(1u));
  EXPECT_EQ(run.FindLog("requires"), "--annotation requires KEY=VALUE") << run.AllDebugOutput();
  EXPECT_NE(run.debug_output.size(), 0u);
}

TEST(HandlerMainTest, HelpAndVersionGoToStandardError) {
  const std::string name = ProgramName();
  struct Case {
    std::vector<std::wstring> args;
    std::string standard_error;
  } cases[] = {
      {{L"--help"}, HandlerUsageText(name)},
      {{L"--version"}, name + " (Faultbay) 0.8.0\nWritten by the Kestrel authors.\n"},
      // Options are read in order: help wins over what follows it, even a bad one.
      {{L"--help", L"--annotation=novalue"}, HandlerUsageText(name)},
      {{L"--version", L"--help"}, HandlerVersionText(name)},
      // ... and a bad one before it wins over help.
      {{L"--bogus", L"--help"}, name + ": unrecognized option '--bogus'\n" + Hint()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUTF8(c.args[0]));
    CapturedRun run = RunCapturingOutput(HandlerCommandLine(c.args), kTimeoutMs, {},
                                         /*capture_debug_output=*/false);
    EXPECT_EQ(run.exit_code, std::optional<uint32_t>(c.args[0] == L"--bogus" ? 1u : 0u));
    EXPECT_EQ(run.standard_error, c.standard_error);
  }
  // The first lines, literally.
  const std::string usage = HandlerUsageText(name);
  EXPECT_EQ(usage.substr(0, usage.find("\n\n") + 2),
            "Usage: " + name + " [OPTION]...\nFaultbay's exception handler server.\n\n");
  EXPECT_NE(usage.find("\nReport " + name + " bugs to\n"), std::string::npos);
  EXPECT_NE(usage.find("\nFaultbay home page: <"), std::string::npos);
}

// The server of a handler started for one client ends when that client's process
// has ended, and the handler then exits with 0. The arguments that belong to the
// executable (--type=, --user-data-dir=, anything starting with '/') never reach the
// option parser, which would refuse them.
TEST(HandlerMainTest, ServesItsInitialClientUntilItEnds) {
  kestrel_test::ScopedTempDir temp;
  ASSERT_TRUE(temp.ok());
  TestInitialClient client(1500);
  ASSERT_TRUE(client.ok());
  CapturedRun run = RunCapturingOutput(
      HandlerCommandLine({L"--database=" + temp.path() + L"\\db", client.Argument(),
                          L"/prefetch:7", L"--user-data-dir=" + temp.path(), L"--no-rate-limit"}),
      kTimeoutMs, client.Handles());
  EXPECT_EQ(run.exit_code, std::optional<uint32_t>(0u)) << run.standard_error
                                                          << run.AllDebugOutput();
  EXPECT_EQ(run.standard_error, "");
  // The database exists now.
  EXPECT_NE(GetFileAttributesW((temp.path() + L"\\db\\reports").c_str()), INVALID_FILE_ATTRIBUTES);
}

// Warnings that do not stop the handler: a duplicate annotation key (the first value
// stays), and --monitor-self-argument=--monitor-self (nothing is launched). An empty
// --url= must not take the next option as its value.
TEST(HandlerMainTest, WarningsThatDoNotStopTheHandler) {
  kestrel_test::ScopedTempDir temp;
  ASSERT_TRUE(temp.ok());
  TestInitialClient client(1000);
  ASSERT_TRUE(client.ok());
  CapturedRun run = RunCapturingOutput(
      HandlerCommandLine({L"--annotation=k=v1", L"--annotation=k=v2=x", L"--url=",
                          L"--database=" + temp.path() + L"\\db", L"--monitor-self",
                          L"--monitor-self-argument=--monitor-self", client.Argument()}),
      kTimeoutMs, client.Handles());
  EXPECT_EQ(run.exit_code, std::optional<uint32_t>(0u)) << run.standard_error
                                                          << run.AllDebugOutput();
  EXPECT_EQ(run.FindLog("duplicate"), "--annotation has duplicate key k, discarding value v2=x")
      << run.AllDebugOutput();
  EXPECT_EQ(run.FindLog("is not supported"),
            "--monitor-self-argument=--monitor-self is not supported")
      << run.AllDebugOutput();
}

// The crash-handler role of the executable watches the browser it was started for
// and records the browser's exit code in the handler's metrics file.
TEST(HandlerRoleTest, RecordsTheInitialClientsExitCode) {
  struct Case {
    const char* what;
    bool no_periodic_tasks;
    std::optional<std::map<int64_t, int64_t>> expected;
  } cases[] = {
      {"watched", false, std::map<int64_t, int64_t>{{3, 1}}},
      // A handler started by another handler carries --no-periodic-tasks: no watcher.
      {"not watched with --no-periodic-tasks", true, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kestrel_test::ScopedTempDir temp;
    ASSERT_TRUE(temp.ok());
    const std::wstring metrics = temp.path() + L"\\metrics";
    ASSERT_TRUE(CreateDirectoryW(metrics.c_str(), nullptr));
    TestInitialClient client(2000, /*exit_code=*/3);
    ASSERT_TRUE(client.ok());
    std::vector<std::wstring> args = {L"--database=" + temp.path() + L"\\db",
                                      L"--metrics-dir=" + metrics, client.Argument()};
    if (c.no_periodic_tasks) args.push_back(L"--no-periodic-tasks");
    CapturedRun run = RunCapturingOutput(HandlerCommandLine(args), kTimeoutMs, client.Handles());
    ASSERT_EQ(run.exit_code, std::optional<uint32_t>(0u)) << run.raw_standard_error
                                                            << run.AllDebugOutput();
    const std::wstring file = metrics + L"\\FaultbayMetrics-active.pma";
    EXPECT_EQ(faultbay::test::ReadHistogramSamples(file, "Stability.BrowserExitCodes"),
              c.expected);
    // The handler's life: Started, then ExitedNormally when its last client went.
    EXPECT_EQ(
        faultbay::test::ReadHistogramSamples(file, "Faultbay.HandlerLifetimeMilestone"),
        (std::map<int64_t, int64_t>{{0, 1}, {1, 1}}));
  }
}

// The metrics file is open before the upload thread starts: the skip that its first
// pass records (uploads are off in a fresh database) is in the file, as the metrics
// tool reads it after the handler has ended.
TEST(HandlerRoleTest, FirstUploadPassRecordsIntoTheMetricsFile) {
  kestrel_test::ScopedTempDir temp;
  ASSERT_TRUE(temp.ok());
  const std::wstring metrics = temp.path() + L"\\metrics";
  const std::wstring db_path = temp.path() + L"\\db";
  ASSERT_TRUE(CreateDirectoryW(metrics.c_str(), nullptr));
  UUID uuid;
  {
    auto db = CrashReportDatabase::Create(db_path, true);
    ASSERT_TRUE(db);
    std::unique_ptr<ReportDraft> draft;
    ASSERT_EQ(db->PrepareNewCrashReport(&draft), DatabaseStatus::kOk);
    ASSERT_TRUE(draft->DumpWriter()->Write("MDMP", 4));
    ASSERT_EQ(db->FinishedWritingCrashReport(std::move(draft), &uuid), DatabaseStatus::kOk);
  }
  TestInitialClient client(5000);
  ASSERT_TRUE(client.ok());
  // Nothing listens at port 9: uploads being off, nothing is sent anyway.
  CapturedRun run = RunCapturingOutput(
      HandlerCommandLine({L"--database=" + db_path, L"--metrics-dir=" + metrics,
                          L"--url=http://127.0.0.1:9/upload", client.Argument()}),
      kTimeoutMs, client.Handles(), /*capture_debug_output=*/false);
  ASSERT_EQ(run.exit_code, std::optional<uint32_t>(0u)) << run.raw_standard_error;

  // The pass ran: the report was skipped.
  auto db = CrashReportDatabase::Create(db_path, false);
  ASSERT_TRUE(db);
  std::vector<ReportRecord> completed;
  ASSERT_EQ(db->ListCompletedReports(&completed), DatabaseStatus::kOk);
  ASSERT_EQ(completed.size(), 1u) << "the upload pass did not run while the handler lived";

  metrics_tool::FormatOptions options;
  options.name_filter = "Faultbay.CrashUpload.Skipped";
  std::string text;
  ASSERT_TRUE(metrics_tool::FormatMetricsFile(metrics + L"\\FaultbayMetrics-active.pma",
                                              options, &text))
      << text;
  EXPECT_NE(text.find("1 histograms\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Histogram: Faultbay.CrashUpload.Skipped"), std::string::npos) << text;
  EXPECT_NE(text.find("  1 samples, sum 0,"), std::string::npos) << text;
  // Reason 0 (uploads off) holds the one sample.
  EXPECT_NE(text.find("  0  #"), std::string::npos) << text;
  // And no histogram at all came before the file: the store counts those.
  options.name_filter = "Metrix.PersistentAllocator.EarlyHistograms.";
  text.clear();
  ASSERT_TRUE(metrics_tool::FormatMetricsFile(metrics + L"\\FaultbayMetrics-active.pma",
                                              options, &text));
  EXPECT_NE(text.find("0 histograms\n"), std::string::npos) << text;
}

// A handler that fails while its browser runs on exits at once with its own code: the
// watcher is stopped rather than waited for.
TEST(HandlerRoleTest, FailingHandlerDoesNotWaitForTheBrowser) {
  kestrel_test::ScopedTempDir temp;
  ASSERT_TRUE(temp.ok());
  ASSERT_TRUE(kestrel_test::WriteFileBytes(temp.path() + L"\\file", "x"));
  TestInitialClient client(60000);
  ASSERT_TRUE(client.ok());
  const ULONGLONG start = GetTickCount64();
  CapturedRun run = RunCapturingOutput(
      HandlerCommandLine({L"--database=" + temp.path() + L"\\file\\db", client.Argument()}),
      kTimeoutMs, client.Handles());
  EXPECT_EQ(run.exit_code, std::optional<uint32_t>(1u));
  EXPECT_LT(GetTickCount64() - start, 20000u);
}

// The session-end watcher's window of process `pid`, or null.
HWND FindSessionEndWindow(DWORD pid) {
  struct Search {
    DWORD pid;
    HWND found;
  } search = {pid, nullptr};
  EnumWindows(
      [](HWND window, LPARAM parameter) -> BOOL {
        auto* s = reinterpret_cast<Search*>(parameter);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t name[64] = {};
        GetClassNameW(window, name, 64);
        if (owner == s->pid && wcscmp(name, L"faultbay_SessionEndWatcher") == 0) {
          s->found = window;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The end of the user's session is the handler's exit milestone (Terminated); its
// server ending normally afterwards records nothing more.
TEST(HandlerMainTest, SessionEndIsTheOnlyExitMilestone) {
  kestrel_test::ScopedTempDir temp;
  ASSERT_TRUE(temp.ok());
  const std::wstring metrics = temp.path() + L"\\metrics";
  ASSERT_TRUE(CreateDirectoryW(metrics.c_str(), nullptr));
  TestInitialClient client(6000);
  ASSERT_TRUE(client.ok());
  kestrel_test::SpawnOptions options;
  options.inherit = client.Handles();
  auto handler = kestrel_test::SpawnCommandLine(
      HandlerCommandLine({L"--database=" + temp.path() + L"\\db", L"--metrics-dir=" + metrics,
                          client.Argument()}),
      options);
  ASSERT_TRUE(handler);
  HWND window = nullptr;
  for (int i = 0; i < 100 && !window; ++i) {
    Sleep(50);
    window = FindSessionEndWindow(handler->pid());
  }
  ASSERT_NE(window, nullptr);
  DWORD_PTR result = 0;
  // As Windows sends it when the session really ends (wParam TRUE).
  ASSERT_TRUE(SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, 0, SMTO_BLOCK, 10000, &result));
  EXPECT_EQ(handler->WaitForExit(30000), std::optional<uint32_t>(0u));
  EXPECT_EQ(faultbay::test::ReadHistogramSamples(metrics + L"\\FaultbayMetrics-active.pma",
                                                       "Faultbay.HandlerLifetimeMilestone"),
            (std::map<int64_t, int64_t>{{0, 1}, {4, 1}}));  // Started, Terminated
  // The crash filter's histogram is made at start-up, so it is there without a crash.
  EXPECT_EQ(faultbay::test::ReadHistogramSamples(metrics + L"\\FaultbayMetrics-active.pma",
                                                 "Faultbay.HandlerCrash.ExceptionCode.Win"),
            (std::map<int64_t, int64_t>{}));
}

TEST(HandlerOptionsTest, KeyValueSplitsAtTheFirstEquals) {
  HandlerOptions options;
  ASSERT_EQ(ParseHandlerOptions({"--annotation=a=b=c", "--monitor-self-annotation==x=y",
                                 "--annotation=e=", "--pipe-name=\\\\.\\pipe\\p", "--database=d"},
                                "prog", &options),
            HandlerOptionsStatus::kRun);
  EXPECT_EQ(options.annotations, (std::map<std::string, std::string>{{"a", "b=c"}, {"e", ""}}));
  EXPECT_EQ(options.monitor_self_annotations,
            (std::map<std::string, std::string>{{"", "x=y"}}));
}

TEST(HandlerOptionsTest, FlagsAndLists) {
  HandlerOptions options;
  ASSERT_EQ(ParseHandlerOptions({"--pipe-name=\\\\.\\pipe\\p", "--database=d", "--attachment=a", "--attachment=b",
                                 "--no-identify-client-via-url", "--no-periodic-tasks",
                                 "--no-rate-limit", "--no-upload-gzip", "--metrics-dir=m",
                                 "--url=u", "--monitor-self-argument=x",
                                 "--monitor-self-argument=y"},
                                "prog", &options),
            HandlerOptionsStatus::kRun);
  EXPECT_EQ(options.attachments, (std::vector<std::wstring>{L"a", L"b"}));
  EXPECT_FALSE(options.identify_client_via_url);
  EXPECT_FALSE(options.periodic_tasks);
  EXPECT_FALSE(options.rate_limit);
  EXPECT_FALSE(options.upload_gzip);
  EXPECT_EQ(options.metrics_dir, L"m");
  EXPECT_EQ(options.url, "u");
  EXPECT_EQ(options.pipe_name, "\\\\.\\pipe\\p");
  EXPECT_EQ(options.database, L"d");
  EXPECT_FALSE(options.monitor_self);
}

TEST(HandlerOptionsTest, MonitorSelfArguments) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::vector<std::string> expected;
  } cases[] = {
      // The role is always the handler's, given or not.
      {"defaults", {}, {"--type=faultbay-handler", "--no-periodic-tasks"}},
      {"everything",
       {"--monitor-self-argument=--type=faultbay-handler", "--monitor-self-argument=b",
        "--no-identify-client-via-url", "--no-rate-limit", "--no-upload-gzip",
        "--no-periodic-tasks", "--monitor-self-annotation=z=1",
        "--monitor-self-annotation=a=2=3"},
       {"--type=faultbay-handler", "b", "--no-identify-client-via-url", "--no-periodic-tasks",
        "--no-rate-limit", "--no-upload-gzip", "--monitor-self-annotation=a=2=3",
        "--monitor-self-annotation=z=1"}},
      {"another role is left out",
       {"--monitor-self-argument=--type=renderer", "--monitor-self-argument=--no-rate-limit"},
       {"--type=faultbay-handler", "--no-rate-limit", "--no-periodic-tasks"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HandlerOptions options;
    std::vector<std::string> args = c.args;
    args.push_back("--pipe-name=\\\\.\\pipe\\p");
    args.push_back("--database=d");
    ASSERT_EQ(ParseHandlerOptions(args, "prog", &options), HandlerOptionsStatus::kRun);
    EXPECT_EQ(MonitorSelfArguments(options), c.expected);
  }
}

}  // namespace
}  // namespace faultbay
