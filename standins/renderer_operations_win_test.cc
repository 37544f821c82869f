// The stand-in renderer's operations: which ones run, the outcome line of each, where
// requests come from, and what happens when the outcomes file cannot be written. Run
// in child processes of this test so that their environment is under the test's
// control.
#include "standins/renderer_operations_win.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "standins/renderer_crash_client_win.h"
#include "test/child_process.h"

namespace standins {
namespace {

// args: the renderer's switches. Exit code 0 when every line was written, 1 if not.
// Registers with a crash handler first, as the stand-in's children do.
KESTREL_CHILD_MAIN(RendererOperations) {
  RegisterRendererCrashClient();
  std::vector<std::wstring> argv = {L"kestrel.exe", L"--type=renderer"};
  argv.insert(argv.end(), args.begin(), args.end());
  const CommandLine command_line(argv);
  const std::wstring outcomes = RendererOutcomesPath(command_line);
  if (outcomes.empty()) return 2;
  return RunRendererOperations(command_line, outcomes) ? 0 : 1;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no line break>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(RendererOperationsTest, EnvironmentNamesOfABlock) {
  struct Case {
    std::wstring block;  // without its closing NUL
    const wchar_t* names;
  } cases[] = {
      {std::wstring(L"Path=C:\\x\0TEMP=C:\\t\0", 20), L"Path TEMP"},
      // Per-drive current directories are not variables; an entry without "=" is
      // a name alone.
      {std::wstring(L"=C:=C:\\w\0A=1\0LONE\0", 18), L"A LONE"},
      // A value holding "=" names the part before the first one.
      {std::wstring(L"K=a=b\0", 6), L"K"},
      {std::wstring(), L""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUTF8(c.names));
    std::wstring block = c.block;
    block.push_back(L'\0');
    block.push_back(L'\0');
    EXPECT_EQ(EnvironmentNames(block.c_str()), c.names);
  }
}

TEST(RendererOperationsTest, OutcomeLinesPerRequest) {
  kestrel_test::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::wstring readable = dir.path() + L"\\readable.txt";
  ASSERT_TRUE(kestrel_test::WriteFileBytes(readable, "line one\r\n\x01" + std::string(80, 'x')));
  const std::wstring missing = dir.path() + L"\\missing.txt";
  const std::string readable_line = "open-file " + WideToUTF8(readable) +
                                    " opened=1 error=0 bytes=64 text=line one???" +
                                    std::string(53, 'x');
  const std::string missing_line =
      "open-file " + WideToUTF8(missing) + " opened=0 error=2 bytes=0 text=";
  const std::wstring event_name =
      L"Local\\kestrel-operations-event-" + std::to_wstring(GetCurrentProcessId());
  base::win::ScopedHandle event(CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));
  ASSERT_TRUE(event.is_valid());
  const std::wstring no_event = event_name + L"-none";
  const std::string no_handler_line =
      "requested-dump error: no crash handler (QUASAR_FAULTBAY_PIPE_NAME not set, or the "
      "registration failed)";
  struct Case {
    const char* name;
    std::vector<std::wstring> switches;  // --standin-outcomes is added
    std::vector<std::wstring> env;
    std::vector<std::string> third_line;  // the lines after started and environment
  } cases[] = {
      {"nothing else asked", {}, {}, {}},
      {"stay alive by switch", {L"--standin-stay-alive-ms=300"}, {}, {"stayed-alive 300"}},
      {"stay alive by variable", {}, {L"KESTREL_STANDIN_STAY_ALIVE_MS=250"}, {"stayed-alive 250"}},
      // The switch wins over the variable.
      {"switch over variable",
       {L"--standin-stay-alive-ms=200"},
       {L"KESTREL_STANDIN_STAY_ALIVE_MS=100000"},
       {"stayed-alive 200"}},
      {"bad time", {L"--standin-stay-alive-ms=12x"}, {}, {"stayed-alive error: bad time \"12x\""}},
      {"too long", {L"--standin-stay-alive-ms=600001"}, {},
       {"stayed-alive error: bad time \"600001\""}},
      // At most 64 bytes are read; what is not printable ASCII shows as '?'.
      {"one file", {L"--standin-open-files=" + readable}, {}, {readable_line}},
      {"files in their order, by variable",
       {},
       {L"KESTREL_STANDIN_OPEN_FILES=" + missing + L"||" + readable},
       {missing_line, readable_line}},
      {"no path", {L"--standin-open-files=|"}, {}, {"open-file error: no path"}},
      {"event", {L"--standin-open-event=" + event_name}, {},
       {"open-event " + WideToUTF8(event_name) + " opened=1 error=0"}},
      {"missing event", {L"--standin-open-event=" + no_event}, {},
       {"open-event " + WideToUTF8(no_event) + " opened=0 error=2"}},
      // A dump request needs a crash handler that registered the process (a real one
      // serves it in SandboxedRendererTest).
      {"dump without a handler", {L"--standin-request-dump=1"}, {}, {no_handler_line}},
      {"dump, nobody serves the handler's pipe",
       {},
       {L"KESTREL_STANDIN_REQUEST_DUMP=1",
        L"QUASAR_FAULTBAY_PIPE_NAME=\\\\.\\pipe\\kestrel-operations-no-handler-" +
            std::to_wstring(GetCurrentProcessId())},
       {no_handler_line}},
      // The operations run in table order, whatever the order of the switches.
      {"table order",
       {L"--standin-stay-alive-ms=10", L"--standin-open-event=" + event_name,
        L"--standin-open-files=" + missing},
       {},
       {missing_line, "open-event " + WideToUTF8(event_name) + " opened=1 error=0",
        "stayed-alive 10"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring outcomes = dir.path() + L"\\outcomes" + std::to_wstring(++n) + L".txt";
    std::vector<std::wstring> args = c.switches;
    args.push_back(L"--standin-outcomes=" + outcomes);
    kestrel_test::SpawnOptions options;
    options.extra_env = c.env;
    options.extra_env.push_back(L"KESTREL_OPERATIONS_TEST_MARK=1");
    const ULONGLONG start = GetTickCount64();
    std::optional<kestrel_test::ChildProcess> child =
        kestrel_test::SpawnChild("RendererOperations", args, options);
    ASSERT_TRUE(child);
    EXPECT_EQ(child->WaitForExit(30000), 0u);
    const ULONGLONG elapsed = GetTickCount64() - start;
    std::optional<std::string> text = kestrel_test::ReadFileBytes(outcomes);
    ASSERT_TRUE(text);
    const std::vector<std::string> lines = Lines(*text);
    ASSERT_EQ(lines.size(), 2 + c.third_line.size()) << *text;
    // Nobody set this child up as a target.
    EXPECT_EQ(lines[0], "started sandboxed=0");
    ASSERT_EQ(lines[1].rfind("environment ", 0), 0u) << lines[1];
    const std::string names = " " + lines[1].substr(12) + " ";
    EXPECT_NE(names.find(" KESTREL_OPERATIONS_TEST_MARK "), std::string::npos) << names;
    EXPECT_EQ(names.find('='), std::string::npos) << names;
    for (size_t i = 0; i < c.third_line.size(); ++i) EXPECT_EQ(lines[2 + i], c.third_line[i]);
    if (!c.third_line.empty() && c.third_line[0].rfind("stayed-alive ", 0) == 0 &&
        c.third_line[0].find("error") == std::string::npos) {
      const uint64_t asked = std::stoull(c.third_line[0].substr(13));
      EXPECT_GE(elapsed, asked);
    }
  }
}

TEST(RendererOperationsTest, CrashWritesItsLineLastThenCrashes) {
  kestrel_test::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::wstring outcomes = dir.path() + L"\\outcomes.txt";
  std::optional<kestrel_test::ChildProcess> child = kestrel_test::SpawnChild(
      "RendererOperations", {L"--standin-crash=1", L"--standin-stay-alive-ms=20",
                             L"--standin-outcomes=" + outcomes});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->WaitForExit(30000), static_cast<uint32_t>(EXCEPTION_ACCESS_VIOLATION));
  const std::vector<std::string> lines =
      Lines(kestrel_test::ReadFileBytes(outcomes).value_or(""));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], "stayed-alive 20");
  EXPECT_EQ(lines[3], "crashing");
}

TEST(RendererOperationsTest, UnwritableOutcomesFileFailsAndTheRestStillRuns) {
  kestrel_test::ScopedTempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::wstring missing = dir.path() + L"\\no such folder\\outcomes.txt";
  const ULONGLONG start = GetTickCount64();
  std::optional<kestrel_test::ChildProcess> child = kestrel_test::SpawnChild(
      "RendererOperations", {L"--standin-outcomes=" + missing, L"--standin-stay-alive-ms=200"});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->WaitForExit(30000), 1u);
  // The stay-alive still happened although no line could be written.
  EXPECT_GE(GetTickCount64() - start, 200u);
  EXPECT_FALSE(kestrel_test::ReadFileBytes(missing));
}

TEST(RendererOperationsTest, NoOutcomesFileAsksForNothing) {
  const CommandLine command_line(std::vector<std::wstring>{L"kestrel.exe", L"--type=renderer"});
  // The test's own environment names no outcomes file either.
  ASSERT_EQ(GetEnvironmentVariableW(L"KESTREL_STANDIN_OUTCOMES", nullptr, 0), 0u);
  EXPECT_TRUE(RendererOutcomesPath(command_line).empty());
  std::optional<kestrel_test::ChildProcess> child = kestrel_test::SpawnChild(
      "RendererOperations", {}, {.extra_env = {L"KESTREL_STANDIN_OUTCOMES="}});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->WaitForExit(30000), 2u);
}

}  // namespace
}  // namespace standins
