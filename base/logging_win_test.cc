/*
 * Checks logging in two ways: formatting and last-error behaviour are tested in this process,
 * while destinations, crashes and command-line verbosity are tested in child processes. A child
 * body runs under the name its parent passes on, and sends its result back through its exit code,
 * a log file or redirected standard error. The parent therefore waits for the child to end before
 * it reads the files or judges the code. Table-driven tests name the current case with
 * SCOPED_TRACE, so a failure inside a loop can be told apart.
 */
#include "base/logging.h"

#include <gtest/gtest.h>

#include "base/command_line.h"

#include "base/win/windows_include.h"
#include "test/child_process.h"

namespace {

TEST(LoggingTest, PrefixTable) {
  struct Case {
    const char* file;
    int line;
    int severity;
    const char* want;
  };
  const Case cases[] = {
      {"..\\..\\foo\\bar.x", 12, logging::LOGGING_ERROR, "[1231/235959.001:ERROR:foo\\bar.x:12] "},
      {"base/x.cc", 1, logging::LOGGING_INFO, "[1231/235959.001:INFO:base/x.cc:1] "},
      {"./abcdef.cc", 3, logging::LOGGING_WARNING, "[1231/235959.001:WARNING:ef.cc:3] "},
      {"f", 9, 5, "[1231/235959.001:UNKNOWN:f:9] "},
      {"f", 9, -2, "[1231/235959.001:VERBOSE2:f:9] "},
      {"f", 9, logging::LOGGING_FATAL, "[1231/235959.001:FATAL:f:9] "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(logging::FormatPrefix(c.file, c.line, c.severity, 12, 31, 23, 59, 59, 1), c.want);
  }
}

TEST(LoggingTest, ErrorCodeTextEndsWithCode) {
  std::string text = logging::ErrorCodeText(2);
  // The suffix " (0x2)" is six characters long. Asking for more than six demands some message text
  // before it and keeps the subtraction below from wrapping.
  ASSERT_GT(text.size(), 6u);
  EXPECT_EQ(text.substr(text.size() - 6), " (0x2)");
  // System message texts normally end in CR LF, which would split a log record in two.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(LoggingTest, PreservesLastError) {
  SetLastError(1234);
  LOG(INFO) << "keeps the last error";
  EXPECT_EQ(GetLastError(), 1234u);
}

// A child process logs with the given destinations and log file; the parent reads what
// reached the file and standard error.
KESTREL_CHILD_MAIN(LogWithDestinations) {
  logging::LoggingSettings settings;
  settings.destinations = static_cast<uint32_t>(_wtoi(args[0].c_str()));
  // The path argument is read only when the file bit is set.
  if (settings.destinations & logging::LOG_TO_FILE) settings.log_file_path = args[1];
  // Exit code 3 tells a failed configuration apart from a finished run, which returns 0.
  if (!logging::ConfigureLogging(settings)) return 3;
  LOG(WARNING) << "a warning";
  LOG(ERROR) << "an error";
  // Set directly before PLOG, whose record takes the code from the last error; the parent searches
  // for the resulting " (0x2)".
  SetLastError(2);
  PLOG(ERROR) << "CreateFileW";
  return 0;
}

TEST(LoggingTest, DestinationsReachFileAndStderr) {
  kestrel_test::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  std::wstring log = dir.path() + L"\\debug.log";
  std::wstring err = dir.path() + L"\\stderr.txt";
  // The final TRUE makes the handle inheritable. The child gets it only because CreateProcessW
  // below is also told to inherit handles.
  SECURITY_ATTRIBUTES sa = {sizeof(sa), nullptr, TRUE};
  struct Case {
    int destinations;
    bool file_has_warning;
    bool stderr_has_error;
    bool stderr_has_warning;
  };
  // An error is expected on standard error whatever the destinations, even 0, whereas a warning
  // gets there only with 4. The file is written only with 1.
  const Case cases[] = {
      {1, true, true, false},
      {4, false, true, true},
      {0, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.destinations);
    // Removes the log of the previous case; otherwise the warning from case 1 would still be found
    // in case 4. On the first pass there is nothing to delete, so the result is ignored.
    DeleteFileW(log.c_str());
    base::win::ScopedHandle out(CreateFileW(err.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa,
                                            CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(out.is_valid());
    STARTUPINFOW si = {sizeof(si)};
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdError = out.get();
    si.hStdOutput = out.get();
    // CreateProcessW may write to its command-line buffer, so this string must be modifiable. The
    // quotes keep paths with spaces as single arguments.
    std::wstring cmd = L"\"" + kestrel_test::SelfPath() +
                       L"\" --kestrel-test-child=LogWithDestinations " +
                       std::to_wstring(c.destinations) + L" \"" + log + L"\"";
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &si, &pi));
    base::win::ScopedHandle process(pi.hProcess), thread(pi.hThread);
    ASSERT_EQ(WaitForSingleObject(process.get(), 30000), WAIT_OBJECT_0);
    // If the exit code can't be fetched, 99 remains and the expectation below fails.
    DWORD code = 99;
    GetExitCodeProcess(process.get(), &code);
    EXPECT_EQ(code, 0u);
    // The child has ended, so closing the parent's handle as well finishes the writing before the
    // file is read.
    out.Close();
    // A file that can't be read counts as empty, which suits the cases where no log is expected.
    std::string file = kestrel_test::ReadFileBytes(log).value_or("");
    std::string stderr_text = kestrel_test::ReadFileBytes(err).value_or("");
    EXPECT_EQ(file.find("a warning") != std::string::npos, c.file_has_warning) << file;
    EXPECT_EQ(stderr_text.find("an error") != std::string::npos, c.stderr_has_error)
        << stderr_text;
    EXPECT_EQ(stderr_text.find("a warning") != std::string::npos, c.stderr_has_warning)
        << stderr_text;
    if (c.stderr_has_error) {
      EXPECT_NE(stderr_text.find(":ERROR:"), std::string::npos);
      EXPECT_NE(stderr_text.find("CreateFileW: "), std::string::npos);
      // The C runtime writes descriptor 2 in text mode, so a line may end in CR LF.
      size_t code_at = stderr_text.find(" (0x2)");
      // Must come before the indexing: npos + 6 would wrap round to 5 and test an unrelated
      // character. If the text stops right after the suffix, the index equals the size and yields
      // a null character, which fails the check.
      ASSERT_NE(code_at, std::string::npos);
      EXPECT_TRUE(stderr_text[code_at + 6] == '\n' || stderr_text[code_at + 6] == '\r');
    }
  }
}

KESTREL_CHILD_MAIN(FailCheck) {
  logging::LoggingSettings settings;
  settings.destinations = logging::LOG_TO_STDERR;
  (void)logging::ConfigureLogging(settings);
  int a = 1, b = 2;
  // 1 and 2 differ, so the return below is reached only if a failed check lets the process go on;
  // the parent would then see 0.
  CHECK_EQ(a, b) << "values differ";
  return 0;
}

TEST(LoggingTest, FailedCheckEndsProcessByCrash) {
  auto child = kestrel_test::SpawnChild("FailCheck", {});
  ASSERT_TRUE(child);
  auto code = child->WaitForExit(30000);
  ASSERT_TRUE(code);
  // A breakpoint trap ends the process (no debugger is attached).
  EXPECT_EQ(*code, 0x80000003u);
}

KESTREL_CHILD_MAIN(OutOfMemory) {
  // Installed before the call that raises, and at the front of the vectored handlers, which run
  // ahead of frame-based ones. The lambda captures nothing, as a plain function pointer is needed,
  // so the size 12345 is repeated inside it.
  AddVectoredExceptionHandler(1, [](EXCEPTION_POINTERS* info) -> LONG {
    const EXCEPTION_RECORD* r = info->ExceptionRecord;
    if (r->ExceptionCode == 0xE0000008 && r->NumberParameters == 3 &&
        r->ExceptionInformation[0] == 12345 && (r->ExceptionFlags & EXCEPTION_NONCONTINUABLE)) {
      // Exit code 42 is produced only when the code, the parameter count, the size and the
      // noncontinuable flag all match. Any mismatch continues the search, and the parent sees a
      // different code.
      TerminateProcess(GetCurrentProcess(), 42);
    }
    return EXCEPTION_CONTINUE_SEARCH;
  });
  logging::TerminateForOutOfMemory(12345);
}

TEST(LoggingTest, TerminateForOutOfMemoryRaisesItsException) {
  auto child = kestrel_test::SpawnChild("OutOfMemory", {});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->WaitForExit(30000), 42u);
}

}  // namespace

namespace {

// The verbosity table comes from the process command line; the child gets the
// switches and reports each file's level as its exit code's digits.
KESTREL_CHILD_MAIN(VerboseLevels) {
  (void)CommandLine::InitFromProcess();  // false only when it already exists
  logging::LoggingSettings settings;
  settings.destinations = logging::LOG_TO_STDERR;
  (void)logging::ConfigureLogging(settings);
  const char* const files[] = {"..\\..\\base\\foo.cc", "x/foo-inl.h", "..\\..\\quasar\\app\\a.cc",
                               "other/bar.cc"};
  int code = 0;
  // Levels must stay within 0 to 9 to keep one digit each. With foo=2 the levels are 2, 2, 0, 0,
  // giving 2200; leading zeros vanish, so 0, 0, 1, 0 gives 10.
  for (const char* f : files) code = code * 10 + logging::VerboseLevelFor(f);
  return code;
}

TEST(LoggingTest, VmoduleTable) {
  struct Case {
    std::vector<std::wstring> args;
    uint32_t want;
  };
  // The pattern foo also covers foo-inl.h, and a pattern with slashes is matched against the
  // directories. In the third case foo matches both entries and gets 3, not 1.
  const Case cases[] = {
      {{L"--vmodule=foo=2"}, 2200},
      {{L"--vmodule=*/app/*=1"}, 10},
      {{L"--vmodule=fo?=3,*=1", L"--v=0"}, 3311},
      {{L"--v=4"}, 4444},
      {{L"--vmodule=bar=x"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto child = kestrel_test::SpawnChild("VerboseLevels", c.args);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->WaitForExit(30000), c.want);
  }
}

// As VerboseLevels, logging to the file named by --test-log-file; logging is
// configured twice, as a process may do.
KESTREL_CHILD_MAIN(VerbositySwitchWarnings) {
  (void)CommandLine::InitFromProcess();  // false only when it already exists
  logging::LoggingSettings settings;
  settings.destinations = logging::LOG_TO_FILE;
  settings.log_file_path = CommandLine::ForCurrentProcess()->SwitchValueNative("test-log-file");
  // Codes 99 and 98 tell which configuration failed; no case in the parent's table expects either.
  if (!logging::ConfigureLogging(settings)) return 99;
  settings.append = true;
  if (!logging::ConfigureLogging(settings)) return 98;
  const char* const files[] = {"..\\..\\base\\foo.cc", "x/foo-inl.h", "..\\..\\quasar\\app\\a.cc",
                               "other/bar.cc"};
  int code = 0;
  for (const char* f : files) code = code * 10 + logging::VerboseLevelFor(f);
  return code;
}

// Moves on by one character after each hit, so overlapping matches count: "aa" occurs twice in
// "aaa".
size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// An unsupported --v or --vmodule value is reported once, by one WARNING record that
// names the switch and the value, and is ignored; the supported parts still apply.
TEST(LoggingTest, UnsupportedVerbosityValuesWarnOnceAndAreIgnored) {
  kestrel_test::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  struct Case {
    std::vector<std::wstring> args;
    uint32_t want_levels;
    std::vector<std::string> want_warnings;  // each in its own record
  };
  // A warning quotes just the rejected entries, then the whole switch value. "2x" is rejected
  // outright instead of being read as 2, hence 3300 and not 3322.
  const Case cases[] = {
      {{L"--vmodule=foo=2", L"--v=1"}, 2211, {}},
      {{L"--vmodule=bar=x"}, 0, {"--vmodule entries \"bar=x\" of \"bar=x\""}},
      {{L"--vmodule=foo=2,bar=,baz"},
       2200,
       {"--vmodule entries \"bar=,baz\" of \"foo=2,bar=,baz\""}},
      {{L"--v=abc"}, 0, {"--v value \"abc\""}},
      {{L"--v=2x", L"--vmodule=foo=3"}, 3300, {"--v value \"2x\""}},
      {{L"--v=-", L"--vmodule=*=q"},
       0,
       {"--vmodule entries \"*=q\" of \"*=q\"", "--v value \"-\""}},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // A separate file per case keeps the warnings of one run out of the next count.
    const std::wstring log = dir.path() + L"\\warnings" + std::to_wstring(run++) + L".log";
    std::vector<std::wstring> args = c.args;
    args.push_back(L"--test-log-file=" + log);
    auto child = kestrel_test::SpawnChild("VerbositySwitchWarnings", args);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->WaitForExit(30000), c.want_levels);
    const std::string text = kestrel_test::ReadFileBytes(log).value_or("");
    // The total rules out extra warnings, and the loop below requires each expected one exactly
    // once, although the child configures logging twice.
    EXPECT_EQ(CountOf(text, ":WARNING:"), c.want_warnings.size()) << text;
    for (const std::string& warning : c.want_warnings) {
      EXPECT_EQ(CountOf(text, "ignoring unsupported " + warning), 1u) << text;
    }
  }
}

}  // namespace
