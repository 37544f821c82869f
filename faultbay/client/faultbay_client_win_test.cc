// The crash client end to end: a client process launches a handler process (this
// test executable again, running an ExceptionHandlerServer with a recording delegate
// in place of the real handler role), then crashes in one of the ways the hooks
// catch. The test, the grandparent of the handler, checks what each side wrote.
#include "faultbay/client/faultbay_client_win.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/command_line.h"
#include "base/strings/utf_convert.h"
#include "base/win/scoped_find_handle_win.h"
#include "base/win/scoped_handle_win.h"
#include "faultbay/client/exception_handoff.h"
#include "faultbay/util/win/exception_handler_server_win.h"
#include "faultbay/util/win/initial_client_data_win.h"
#include "test/child_process.h"

namespace faultbay {
namespace {

using base::win::ScopedHandle;

constexpr uint32_t kHandlerExitCode = 0xE1234567;

CommandLine ParseChildArgs(const std::vector<std::wstring>& args) {
  std::vector<std::wstring> argv = {L"child"};
  argv.insert(argv.end(), args.begin(), args.end());
  return CommandLine(argv);
}

// Writes `text` to dir\name through a temporary file, so that a reader never sees half
// of it.
void WriteResult(const std::wstring& dir, const std::wstring& name, const std::string& text) {
  std::wstring temp = dir + L"\\" + name + L".tmp";
  std::wstring final_path = dir + L"\\" + name;
  if (kestrel_test::WriteFileBytes(temp, text)) {
    MoveFileExW(temp.c_str(), final_path.c_str(), MOVEFILE_REPLACE_EXISTING);
  }
}

[[nodiscard]] std::optional<std::string> WaitForResult(const std::wstring& dir,
                                                       const std::wstring& name,
                                                       DWORD timeout_ms = 20000) {
  for (DWORD waited = 0; waited <= timeout_ms; waited += 20) {
    if (auto text = kestrel_test::ReadFileBytes(dir + L"\\" + name)) return text;
    Sleep(20);
  }
  return std::nullopt;
}

std::map<std::string, std::string> ParseFields(const std::string& line) {
  std::map<std::string, std::string> fields;
  std::istringstream in(line);
  std::string word;
  while (in >> word) {
    size_t eq = word.find('=');
    if (eq != std::string::npos) fields[word.substr(0, eq)] = word.substr(eq + 1);
  }
  return fields;
}

std::string Hex(uint64_t value) {
  char text[32];
  snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

template <typename T>
[[nodiscard]] bool ReadRemote(HANDLE process, uint64_t address, T* out) {
  SIZE_T read = 0;
  return ReadProcessMemory(process, reinterpret_cast<void*>(address), out, sizeof(T), &read) &&
         read == sizeof(T);
}

// The handler's stand-in delegate: reads the handoff and the exception it points to
// out of the client, as a capture would, and writes what it found to calls.txt.
class StandInCaptureDelegate : public ExceptionHandlerServer::Delegate {
 public:
  // With `await_entered` > 0 the capture ends only once that many threads of the
  // client have entered its filter (each leaves an entered_TID.txt in `results`).
  StandInCaptureDelegate(std::wstring results, uint64_t crash_handoff, int await_entered)
      : results_(std::move(results)), crash_handoff_(crash_handoff),
        await_entered_(await_entered) {}

  uint32_t OnClientException(HANDLE process, uint64_t handoff_address,
                             uint64_t critical_section_address) override {
    std::ostringstream line;
    line << "kind=" << (handoff_address == crash_handoff_ ? "crash" : "dump");
    ExceptionHandoff handoff;
    EXCEPTION_POINTERS pointers;
    EXCEPTION_RECORD record;
    CONTEXT context;
    if (ReadRemote(process, handoff_address, &handoff)) {
      line << " tid=" << handoff.thread_id << " pointers=" << Hex(handoff.exception_pointers);
      if (ReadRemote(process, handoff.exception_pointers, &pointers) &&
          ReadRemote(process, reinterpret_cast<uintptr_t>(pointers.ExceptionRecord), &record) &&
          ReadRemote(process, reinterpret_cast<uintptr_t>(pointers.ContextRecord), &context)) {
        line << " code=" << Hex(record.ExceptionCode) << " flags=" << Hex(record.ExceptionFlags)
             << " address=" << Hex(reinterpret_cast<uintptr_t>(record.ExceptionAddress))
             << " info1=" << Hex(record.NumberParameters >= 2 ? record.ExceptionInformation[1] : 0)
             << " rip=" << Hex(context.Rip) << " context_flags=" << Hex(context.ContextFlags);
      }
    }
    line << " critical_section=" << Hex(critical_section_address);
    {
      absl::MutexLock lock(&mutex_);
      lines_ += line.str() + "\n";
      WriteResult(results_, L"calls.txt", lines_);
    }
    // Every other crashing thread reaches the filter before the process goes.
    const ULONGLONG end = GetTickCount64() + 20000;
    while (EnteredThreads() < await_entered_ && GetTickCount64() < end) Sleep(5);
    return kHandlerExitCode;
  }

 private:
  const std::wstring results_;
  const uint64_t crash_handoff_;
  int EnteredThreads() const {
    WIN32_FIND_DATAW found;
    base::win::ScopedFindHandle find(
        FindFirstFileW((results_ + L"\\entered_*.txt").c_str(), &found));
    if (!find.is_valid()) return 0;
    int count = 0;
    do {
      ++count;
    } while (FindNextFileW(find.get(), &found));
    return count;
  }

  const int await_entered_;
  absl::Mutex mutex_;
  std::string lines_ ABSL_GUARDED_BY(mutex_);
};

std::string DescribeHandle(const std::wstring& text) {
  if (text.empty()) return "none";
  HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(wcstoull(text.c_str(), nullptr, 0)));
  DWORD flags = 0;
  if (!GetHandleInformation(handle, &flags)) return "invalid";
  return "valid";
}

// The handler role's stand-in. Records its command line, probes the handles it was
// told about, writes to its standard output and error, then serves its initial client
// until that client's process ends.
KESTREL_CHILD_MAIN(StandInHandler) {
  CommandLine command_line = ParseChildArgs(args);
  std::wstring results = command_line.SwitchValueNative("results");
  if (results.empty()) return 2;
  std::string arguments;
  for (const auto& a : args) arguments += WideToUTF8(a) + "\n";
  WriteResult(results, L"handler_args.txt", arguments);
  WriteResult(results, L"handler_probes.txt",
              "listed=" + DescribeHandle(command_line.SwitchValueNative("probe-listed")) +
                  " unlisted=" + DescribeHandle(command_line.SwitchValueNative("probe-unlisted")) +
                  "\n");
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "handler stdout\n", 15, &written, nullptr);
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), "handler stderr\n", 15, &written, nullptr);

  InitialClientData data;
  if (!data.InitializeFromString(command_line.SwitchValueAscii("initial-client-data"))) return 3;
  const std::wstring await_entered_text = command_line.SwitchValueNative("await-entered");
  const int await_entered = static_cast<int>(wcstoul(await_entered_text.c_str(), nullptr, 10));
  StandInCaptureDelegate delegate(results, data.crash_exception_information(), await_entered);
  ExceptionHandlerServer server(/*persistent=*/false);
  server.RegisterInitialClient(data, &delegate);
  server.Run(&delegate);
  WriteResult(results, L"handler_ended.txt", "ended\n");
  return 0;
}

// Installed over OnUnhandledException in the two-thread case, to see every thread
// that reaches the filter and any that comes back out of it.
std::wstring* g_filter_results = nullptr;
LONG WINAPI WatchingFilter(EXCEPTION_POINTERS* pointers) {
  WriteResult(*g_filter_results, L"entered_" + std::to_wstring(GetCurrentThreadId()) + L".txt", "");
  LONG result = OnUnhandledException(pointers);
  WriteResult(*g_filter_results, L"returned.txt", "returned\n");
  return result;
}

HANDLE g_start_crashing = nullptr;
DWORD WINAPI CrashingThread(void* address) {
  WaitForSingleObject(g_start_crashing, INFINITE);
  *static_cast<volatile int*>(address) = 1;
  return 0;
}

__attribute__((noinline)) void WriteToAddress(uintptr_t address) {
  *reinterpret_cast<volatile int*>(address) = 1;
}

// The crash client. --mode chooses what it does after the launch:
//   launch-only   return 0
//   av            write to address 0x10 on the main thread
//   two-threads   two threads write to 0x10 and 0x20 at the same moment
//   abort         abort()
//   heap          raise STATUS_HEAP_CORRUPTION
// --async launches asynchronously; --handler overrides the handler path.
KESTREL_CHILD_MAIN(CrashClient) {
  CommandLine command_line = ParseChildArgs(args);
  static std::wstring results = command_line.SwitchValueNative("results");
  std::string mode = command_line.SwitchValueAscii("mode");
  std::wstring handler = command_line.SwitchValueNative("handler");
  if (handler.empty()) handler = kestrel_test::SelfPath();

  // Standard output to an inheritable file and standard error to one that is not:
  // only the first may reach the handler.
  SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), nullptr, TRUE};
  ScopedHandle out(CreateFileW((results + L"\\stdout.txt").c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ, &inheritable, CREATE_ALWAYS, 0, nullptr));
  ScopedHandle err(CreateFileW((results + L"\\stderr.txt").c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr));
  SetStdHandle(STD_OUTPUT_HANDLE, out.get());
  SetStdHandle(STD_ERROR_HANDLE, err.get());

  // One handle passed on purpose, one inheritable handle that is not.
  ScopedHandle listed_owner(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ScopedHandle unlisted_owner(CreateEventW(&inheritable, TRUE, FALSE, nullptr));
  HANDLE listed = listed_owner.get();
  HANDLE unlisted = unlisted_owner.get();

  std::vector<std::string> arguments = {
      "--kestrel-test-child=StandInHandler",
      "--results=" + WideToUTF8(results),
      "--await-entered=" + WideToUTF8(command_line.SwitchValueNative("await-entered")),
      "--probe-listed=" + Hex(reinterpret_cast<uintptr_t>(listed)),
      "--probe-unlisted=" + Hex(reinterpret_cast<uintptr_t>(unlisted)),
  };
  std::map<std::string, std::string> annotations = {{"prod", "Kestrel"}, {"empty", ""}};
  FaultbayClient client;
  bool launched = client.LaunchHandler(
      handler, results + L"\\db dir\\", L"", "http://127.0.0.1:1/upload?a=b", annotations,
      arguments, command_line.ContainsSwitch("async"), {L"C:\\some dir\\attachment.txt"},
      {listed});

  std::ostringstream client_line;
  client_line << "launched=" << launched << " tid=" << GetCurrentThreadId()
              << " pipe=" << WideToUTF8(client.pipe_name());
  WriteResult(results, L"client.txt", client_line.str() + "\n");

  if (mode == "launch-only") return 0;
  if (mode == "av") WriteToAddress(0x10);
  if (mode == "abort") abort();
  if (mode == "heap") RaiseException(0xC0000374, 0, 0, nullptr);
  if (mode == "two-threads") {
    g_filter_results = &results;
    SetUnhandledExceptionFilter(&WatchingFilter);
    ScopedHandle start(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    g_start_crashing = start.get();
    DWORD tids[2];
    ScopedHandle threads[2];
    threads[0].Set(CreateThread(nullptr, 0, &CrashingThread, reinterpret_cast<void*>(0x10), 0,
                                &tids[0]));
    threads[1].Set(CreateThread(nullptr, 0, &CrashingThread, reinterpret_cast<void*>(0x20), 0,
                                &tids[1]));
    WriteResult(results, L"threads.txt",
                "t0=" + std::to_string(tids[0]) + " t1=" + std::to_string(tids[1]) + "\n");
    SetEvent(start.get());
    HANDLE both[2] = {threads[0].get(), threads[1].get()};
    WaitForMultipleObjects(2, both, TRUE, 30000);
    return 21;  // neither thread may ever finish
  }
  Sleep(30000);
  return 20;
}

[[nodiscard]] std::optional<kestrel_test::ChildProcess> SpawnClient(
    const std::wstring& dir, const std::string& mode, std::vector<std::wstring> extra = {}) {
  std::vector<std::wstring> args = {L"--results=" + dir, L"--mode=" + UTF8ToWide(mode)};
  args.insert(args.end(), extra.begin(), extra.end());
  return kestrel_test::SpawnChild("CrashClient", args);
}

std::map<std::string, std::string> ClientFields(const std::wstring& dir) {
  auto text = WaitForResult(dir, L"client.txt");
  return text ? ParseFields(*text) : std::map<std::string, std::string>{};
}

std::vector<std::map<std::string, std::string>> Calls(const std::wstring& dir) {
  std::vector<std::map<std::string, std::string>> calls;
  auto text = kestrel_test::ReadFileBytes(dir + L"\\calls.txt");
  if (!text) return calls;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) calls.push_back(ParseFields(line));
  return calls;
}

class FaultbayClientTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  kestrel_test::ScopedTempDir dir_;
};

// The launched handler sees the command line the client built, the handles it was
// meant to inherit and no others, and answers the ping; it ends with its client.
TEST_F(FaultbayClientTest, LaunchedHandlerSeesItsInitialClientData) {
  auto client = SpawnClient(dir_.path(), "launch-only");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->WaitForExit(30000), std::optional<uint32_t>(0));
  auto fields = ClientFields(dir_.path());
  EXPECT_EQ(fields["launched"], "1");
  EXPECT_EQ(fields["pipe"].rfind("\\\\.\\pipe\\faultbay_" + std::to_string(client->pid()) + "_", 0), 0u)
      << fields["pipe"];
  EXPECT_EQ(fields["pipe"].size(), std::string("\\\\.\\pipe\\faultbay_").size() +
                                       std::to_string(client->pid()).size() + 1 + 16);

  auto handler_args = WaitForResult(dir_.path(), L"handler_args.txt");
  ASSERT_TRUE(handler_args);
  std::vector<std::string> lines;
  std::istringstream in(*handler_args);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::string db = WideToUTF8(dir_.path()) + "\\db dir\\";
  // The extra arguments, then the options in their fixed order; no metrics directory
  // because it was empty.
  const std::vector<std::string> expected_prefix = {
      "--results=" + WideToUTF8(dir_.path()),
      "--await-entered=",
  };
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines[0], expected_prefix[0]);
  EXPECT_EQ(lines[1], expected_prefix[1]);
  EXPECT_EQ(lines[2].rfind("--probe-listed=", 0), 0u);
  EXPECT_EQ(lines[3].rfind("--probe-unlisted=", 0), 0u);
  EXPECT_EQ(lines[4], "--database=" + db);
  EXPECT_EQ(lines[5], "--url=http://127.0.0.1:1/upload?a=b");
  EXPECT_EQ(lines[6], "--annotation=empty=");
  EXPECT_EQ(lines[7], "--annotation=prod=Kestrel");
  EXPECT_EQ(lines[8], "--attachment=C:\\some dir\\attachment.txt");
  EXPECT_EQ(lines[9].rfind("--initial-client-data=", 0), 0u);
  EXPECT_EQ(lines.size(), 10u);
  InitialClientData data;
  EXPECT_TRUE(data.InitializeFromString(lines[9].substr(strlen("--initial-client-data="))));

  auto probes = WaitForResult(dir_.path(), L"handler_probes.txt");
  ASSERT_TRUE(probes);
  auto probe_fields = ParseFields(*probes);
  EXPECT_EQ(probe_fields["listed"], "valid");
  EXPECT_EQ(probe_fields["unlisted"], "invalid") << "an inheritable handle outside the list leaked";

  // The non-persistent handler ends once its only client has.
  EXPECT_TRUE(WaitForResult(dir_.path(), L"handler_ended.txt"));
  auto out = kestrel_test::ReadFileBytes(dir_.path() + L"\\stdout.txt");
  ASSERT_TRUE(out);
  EXPECT_NE(out->find("handler stdout"), std::string::npos);
  auto err = kestrel_test::ReadFileBytes(dir_.path() + L"\\stderr.txt");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->find("handler stderr"), std::string::npos);
}

// A real access violation, caught by the unhandled-exception filter, reaches the
// delegate with the faulting thread and its exception; the handler terminates the
// client with the delegate's code.
TEST(FaultbayClientCrashTest, CrashReachesHandlerAndClientIsTerminated) {
  struct Case {
    const char* name;
    std::string mode;
    std::vector<std::wstring> extra;
    DWORD code;
  } cases[] = {
      {"access violation", "av", {}, 0xC0000005},
      {"access violation, asynchronous launch", "av", {L"--async"}, 0xC0000005},
      {"heap corruption through the vectored handler", "heap", {}, 0xC0000374},
      {"abort signal", "abort", {}, 0x40000015},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrel_test::ScopedTempDir dir;
    ASSERT_TRUE(dir.ok());
    auto client = SpawnClient(dir.path(), c.mode, c.extra);
    ASSERT_TRUE(client);
    EXPECT_EQ(client->WaitForExit(30000), std::optional<uint32_t>(kHandlerExitCode));
    auto fields = ClientFields(dir.path());
    EXPECT_EQ(fields["launched"], "1");
    ASSERT_TRUE(WaitForResult(dir.path(), L"handler_ended.txt"));
    auto calls = Calls(dir.path());
    ASSERT_EQ(calls.size(), 1u);
    auto& call = calls[0];
    EXPECT_EQ(call["kind"], "crash");
    EXPECT_EQ(call["tid"], fields["tid"]);
    EXPECT_EQ(call["code"], Hex(c.code));
    EXPECT_NE(call["critical_section"], "0x0");
    if (c.mode == "av") {
      EXPECT_EQ(call["info1"], "0x10") << "the faulting address";
      EXPECT_EQ(call["rip"], call["address"]);
    }
    if (c.mode == "abort") {
      EXPECT_EQ(call["flags"], "0x1");
      EXPECT_EQ(call["context_flags"], "0x10000f");
      EXPECT_EQ(call["rip"], call["address"]);
    }
  }
}

// Two threads crash at the same moment: one dump request, and the second thread
// never comes back out of the filter.
TEST_F(FaultbayClientTest, TwoCrashingThreadsMakeOneRequest) {
  auto client = SpawnClient(dir_.path(), "two-threads", {L"--await-entered=2"});
  ASSERT_TRUE(client);
  EXPECT_EQ(client->WaitForExit(30000), std::optional<uint32_t>(kHandlerExitCode));
  ASSERT_TRUE(WaitForResult(dir_.path(), L"handler_ended.txt"));
  auto threads = WaitForResult(dir_.path(), L"threads.txt");
  ASSERT_TRUE(threads);
  auto tids = ParseFields(*threads);
  auto calls = Calls(dir_.path());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["kind"], "crash");
  EXPECT_TRUE(calls[0]["tid"] == tids["t0"] || calls[0]["tid"] == tids["t1"]) << calls[0]["tid"];
  EXPECT_EQ(calls[0]["info1"], calls[0]["tid"] == tids["t0"] ? "0x10" : "0x20");
  // Both threads reached the filter; neither returned from it.
  for (const char* t : {"t0", "t1"}) {
    EXPECT_TRUE(kestrel_test::ReadFileBytes(dir_.path() + L"\\entered_" + UTF8ToWide(tids[t]) + L".txt"))
        << t;
  }
  EXPECT_FALSE(kestrel_test::ReadFileBytes(dir_.path() + L"\\returned.txt"));
}

// A launch that fails leaves the crash hooks in place, and a crash then ends the
// process at once with the no-dump code.
TEST_F(FaultbayClientTest, FailedLaunchMeansCrashTerminatesWithoutDump) {
  auto client = SpawnClient(dir_.path(), "av", {L"--handler=C:\\no such dir\\handler.exe"});
  ASSERT_TRUE(client);
  EXPECT_EQ(client->WaitForExit(30000), std::optional<uint32_t>(kTerminationCodeCrashNoDump));
  EXPECT_EQ(ClientFields(dir_.path())["launched"], "0");
  EXPECT_FALSE(kestrel_test::ReadFileBytes(dir_.path() + L"\\calls.txt"));
}

TEST(FaultbayClientHooksTest, HeapCorruptionHandlerPassesOtherExceptionsOn) {
  EXCEPTION_RECORD record = {};
  CONTEXT context = {};
  EXCEPTION_POINTERS pointers = {&record, &context};
  for (DWORD code : {0xC0000005u, 0x80000003u, 0xE06D7363u, 0x40000015u}) {
    record.ExceptionCode = code;
    EXPECT_EQ(OnHeapCorruption(&pointers), EXCEPTION_CONTINUE_SEARCH);
  }
  EXPECT_EQ(GetHandlerStartupState(), HandlerStartupState::kNotReady);
}

TEST(FaultbayClientHooksTest, DebugCriticalSectionHasDebugInfo) {
  CRITICAL_SECTION section;
  ASSERT_TRUE(InitDebugCriticalSection(&section));
  ASSERT_NE(section.DebugInfo, nullptr);
  ASSERT_NE(section.DebugInfo, reinterpret_cast<PRTL_CRITICAL_SECTION_DEBUG>(-1));
  EXPECT_EQ(section.DebugInfo->CriticalSection, &section);
  EnterCriticalSection(&section);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(section.OwningThread), GetCurrentThreadId());
  LeaveCriticalSection(&section);
  DeleteCriticalSection(&section);
}

}  // namespace
}  // namespace faultbay
