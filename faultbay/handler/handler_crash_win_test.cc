// Crash handler runs with real clients: many clients crashing at once, clients that
// lie to the handler, and the handler's own crash caught by a second handler.
//
// Each test starts a crash handler process (see handler_test_util_win.h) and client
// processes that register over its pipe (HandlerTestClient), then checks the reports
// in the database with dbghelp's own minidump reader.
#include <stddef.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "faultbay/client/crash_report_database.h"
#include "faultbay/handler/minidump_to_upload_parameters.h"
#include "faultbay/snapshot/minidump/process_snapshot_minidump.h"
#include "faultbay/util/file_reader_win.h"
#include "faultbay/handler/test/handler_test_client_win.h"
#include "faultbay/handler/test/handler_test_util_win.h"
#include "faultbay/util/win/registration_protocol_win.h"
#include "test/child_process.h"
#include "test/pipe_client_win.h"

#include <dbghelp.h>
#include <psapi.h>

namespace faultbay {
namespace {

using faultbay::test::HandlerCommandLine;

// The exception codes the clients raise: a base plus the client's index.
constexpr DWORD kStormCodeBase = 0xE0001000;
constexpr DWORD kBogusThreadCode = 0xE0002000;
constexpr DWORD kTwiceCode = 0xE0003000;
constexpr DWORD kPlainCode = 0xE0004000;
constexpr DWORD kSnapshotFailedCode = 0xFFFF7002;

std::wstring UniqueName(const wchar_t* what) {
  static int counter = 0;
  return std::wstring(what) + L"_" + std::to_wstring(GetCurrentProcessId()) + L"_" +
         std::to_wstring(GetTickCount64()) + L"_" + std::to_wstring(++counter);
}

// Tells the test that this client is registered, by releasing the named semaphore
// args[1], and waits for the named event args[2] (if any).
void ReportReadyAndWait(const std::vector<std::wstring>& args) {
  HANDLE ready = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, args[1].c_str());
  if (ready) {
    ReleaseSemaphore(ready, 1, nullptr);
    CloseHandle(ready);
  }
  if (args.size() > 2 && !args[2].empty()) {
    HANDLE go = OpenEventW(SYNCHRONIZE, FALSE, args[2].c_str());
    if (go) {
      WaitForSingleObject(go, 180000);
      CloseHandle(go);
    }
  }
}

// args: pipe, ready semaphore, go event, exception code. Registers, waits for the go,
// and raises the exception on its main thread.
KESTREL_CHILD_MAIN(HandlerCrashingClient) {
  static HandlerTestClient client;
  if (args.size() < 4 || !client.Register(args[0])) return 40;
  client.InstallCrashFilter();
  ReportReadyAndWait(args);
  RaiseException(static_cast<DWORD>(wcstoul(args[3].c_str(), nullptr, 0)),
                 EXCEPTION_NONCONTINUABLE, 0, nullptr);
  return 41;
}

// The hostile clients. args: pipe, ready semaphore, kind.
KESTREL_CHILD_MAIN(HandlerHostileClient) {
  static HandlerTestClient client;
  if (args.size() < 3) return 50;
  const std::wstring kind = args[2];
  static EXCEPTION_RECORD record = {};
  static CONTEXT context = {};
  static EXCEPTION_POINTERS pointers = {&record, &context};
  RtlCaptureContext(&context);
  record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
  if (kind == L"unmapped-handoff") {
    // The handoff the handler is told about lives in a page that is gone by the
    // time the crash is signalled.
    void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (!page) return 51;
    auto* handoff = static_cast<ExceptionHandoff*>(page);
    handoff->exception_pointers = reinterpret_cast<uintptr_t>(&pointers);
    handoff->thread_id = GetCurrentThreadId();
    if (!client.Register(args[0], reinterpret_cast<uintptr_t>(page))) return 52;
    if (!VirtualFree(page, 0, MEM_RELEASE)) return 53;
    record.ExceptionCode = kPlainCode;
    ReportReadyAndWait(args);
    SetEvent(client.crash_event());
  } else if (kind == L"bogus-thread") {
    if (!client.Register(args[0])) return 52;
    record.ExceptionCode = kBogusThreadCode;
    ReportReadyAndWait(args);
    // Thread ids are multiples of 4 and never this large in practice.
    client.SignalCrash(0x7FFFFFF0, &pointers);
  } else if (kind == L"event-twice") {
    if (!client.Register(args[0])) return 52;
    record.ExceptionCode = kTwiceCode;
    ReportReadyAndWait(args);
    client.SignalCrash(GetCurrentThreadId(), &pointers);
    SetEvent(client.crash_event());
  } else {
    return 54;
  }
  // The handler terminates this process; if it does not, the test sees this code.
  Sleep(60000);
  return 55;
}

// The number of handles that `process_id` holds, from the system's handle list
// (NtQuerySystemInformation, SystemExtendedHandleInformation); 0 when it cannot be
// read.
DWORD SystemHandleCount(DWORD process_id) {
  struct Entry {
    void* object;
    ULONG_PTR process_id;
    ULONG_PTR handle_value;
    ULONG granted_access;
    USHORT creator_back_trace_index;
    USHORT object_type_index;
    ULONG handle_attributes;
    ULONG reserved;
  };
  struct Information {
    ULONG_PTR number_of_handles;
    ULONG_PTR reserved;
    Entry handles[1];
  };
  constexpr ULONG kSystemExtendedHandleInformation = 64;
  using QueryFunction = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
  auto query = reinterpret_cast<QueryFunction>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) return 0;
  std::vector<uint64_t> buffer(1 << 17);
  for (int attempt = 0; attempt < 8; ++attempt) {
    ULONG needed = 0;
    const LONG status = query(kSystemExtendedHandleInformation, buffer.data(),
                              static_cast<ULONG>(buffer.size() * 8), &needed);
    if (status == 0) {
      const auto* information = reinterpret_cast<const Information*>(buffer.data());
      const size_t room = (buffer.size() * 8 - offsetof(Information, handles)) / sizeof(Entry);
      DWORD count = 0;
      for (size_t i = 0; i < information->number_of_handles && i < room; ++i)
        if (information->handles[i].process_id == process_id) ++count;
      return count;
    }
    buffer.resize(buffer.size() * 2);
  }
  return 0;
}

// A crash handler process serving a pipe of its own, for the life of the object.
class PersistentHandler {
 public:
  explicit PersistentHandler(const std::wstring& database, std::vector<std::wstring> extra = {})
      : pipe_name_(L"\\\\.\\pipe\\" + UniqueName(L"faultbay_crash_test")) {
    std::vector<std::wstring> args = {L"--pipe-name=" + pipe_name_, L"--database=" + database};
    args.insert(args.end(), extra.begin(), extra.end());
    process_ = kestrel_test::SpawnCommandLine(HandlerCommandLine(args));
    if (!process_) return;
    // Serving once a ping gets its answer.
    serving_ = kestrel_test::WaitForPipeServer(
        pipe_name_, 30000,
        [&] {
          RegistrationReply reply;
          return SendToHandlerServer(pipe_name_, HandlerRequest::Ping(), &reply);
        },
        [&] { return WaitForSingleObject(process_->process(), 0) == WAIT_OBJECT_0; });
  }

  bool serving() const { return serving_; }
  bool still_running() const {
    return process_ && WaitForSingleObject(process_->process(), 0) == WAIT_TIMEOUT;
  }
  const std::wstring& pipe_name() const { return pipe_name_; }
  HANDLE process() const { return process_ ? process_->process() : nullptr; }

  // The handler's open handles. Wine's GetProcessHandleCount answers 0 for every
  // process (no live process has none on Windows); the system's handle list, which
  // both have, then gives the number.
  DWORD HandleCount() const {
    DWORD count = 0;
    if (GetProcessHandleCount(process(), &count) && count != 0) return count;
    return SystemHandleCount(GetProcessId(process()));
  }
  // Committed private memory. PagefileUsage is the commit charge on Windows (equal to
  // PrivateUsage); Wine leaves PrivateUsage 0 but fills PagefileUsage.
  size_t PrivateBytes() const {
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof(counters);
    GetProcessMemoryInfo(process(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                         sizeof(counters));
    return counters.PagefileUsage;
  }

 private:
  std::wstring pipe_name_;
  std::optional<kestrel_test::ChildProcess> process_;
  bool serving_ = false;
};

// What dbghelp reads from a stored dump.
struct DumpFacts {
  bool ok = false;
  uint32_t process_id = 0;
  uint32_t exception_thread_id = 0;
  uint32_t exception_code = 0;
  std::set<uint32_t> thread_ids;
};

DumpFacts ReadDump(const std::wstring& path) {
  DumpFacts facts;
  std::optional<std::string> bytes = kestrel_test::ReadFileBytes(path);
  if (!bytes || bytes->size() < 32) return facts;
  // dbghelp reads from memory; the file's bytes are copied into an aligned buffer.
  std::vector<uint64_t> buffer((bytes->size() + 7) / 8);
  memcpy(buffer.data(), bytes->data(), bytes->size());
  void* base = buffer.data();
  MINIDUMP_DIRECTORY* directory = nullptr;
  void* stream = nullptr;
  ULONG size = 0;
  if (!MiniDumpReadDumpStream(base, ExceptionStream, &directory, &stream, &size) ||
      size < sizeof(MINIDUMP_EXCEPTION_STREAM)) {
    return facts;
  }
  const auto* exception = static_cast<const MINIDUMP_EXCEPTION_STREAM*>(stream);
  facts.exception_thread_id = exception->ThreadId;
  facts.exception_code = exception->ExceptionRecord.ExceptionCode;
  if (MiniDumpReadDumpStream(base, MiscInfoStream, &directory, &stream, &size) &&
      size >= sizeof(MINIDUMP_MISC_INFO)) {
    const auto* misc = static_cast<const MINIDUMP_MISC_INFO*>(stream);
    if (misc->Flags1 & MINIDUMP_MISC1_PROCESS_ID) facts.process_id = misc->ProcessId;
  }
  if (MiniDumpReadDumpStream(base, ThreadListStream, &directory, &stream, &size) &&
      size >= sizeof(ULONG32)) {
    const auto* list = static_cast<const MINIDUMP_THREAD_LIST*>(stream);
    const size_t room = (size - sizeof(ULONG32)) / sizeof(MINIDUMP_THREAD);
    for (size_t i = 0; i < list->NumberOfThreads && i < room; ++i)
      facts.thread_ids.insert(list->Threads[i].ThreadId);
  }
  facts.ok = true;
  return facts;
}

// The form fields the report's upload would carry (process annotations first, then
// the modules' annotations), read back with the program's own dump reader.
std::optional<std::map<std::string, std::string>> UploadFields(const std::wstring& dump_path) {
  FileReader reader;
  if (!reader.Open(dump_path)) return std::nullopt;
  MinidumpProcessReader dump;
  if (!dump.Initialize(&reader)) return std::nullopt;
  return UploadParametersFromMinidump(dump);
}

std::vector<ReportRecord> PendingReports(const std::wstring& database) {
  std::vector<ReportRecord> reports;
  std::unique_ptr<CrashReportDatabase> db = CrashReportDatabase::Create(database, false);
  if (db) (void)db->ListPendingReports(&reports);
  return reports;
}

// The reports keyed by the process id in their dump.
std::map<uint32_t, DumpFacts> ReportsByProcess(const std::wstring& database) {
  std::map<uint32_t, DumpFacts> by_process;
  for (const ReportRecord& report : PendingReports(database)) {
    DumpFacts facts = ReadDump(report.file_path);
    if (facts.ok) by_process[facts.process_id] = facts;
  }
  return by_process;
}

// Waits until the handler's handle count stops changing (the main loop removes ended
// clients after their processes are gone).
DWORD SettledHandleCount(const PersistentHandler& handler) {
  DWORD last = handler.HandleCount();
  int stable = 0;
  for (int i = 0; i < 100 && stable < 10; ++i) {
    Sleep(100);
    const DWORD now = handler.HandleCount();
    stable = now == last ? stable + 1 : 0;
    last = now;
  }
  return last;
}

class NamedSync {
 public:
  NamedSync()
      : ready_name_(UniqueName(L"Local\\kestrel_handler_ready")),
        go_name_(UniqueName(L"Local\\kestrel_handler_go")),
        ready_(CreateSemaphoreW(nullptr, 0, 1000, ready_name_.c_str())),
        go_(CreateEventW(nullptr, TRUE, FALSE, go_name_.c_str())) {}
  bool ok() const { return ready_.is_valid() && go_.is_valid(); }
  // Waits for `count` clients to say they are ready.
  bool WaitReady(int count) {
    for (int i = 0; i < count; ++i)
      if (WaitForSingleObject(ready_.get(), 120000) != WAIT_OBJECT_0) return false;
    return true;
  }
  void Go() { SetEvent(go_.get()); }
  const std::wstring& ready_name() const { return ready_name_; }
  const std::wstring& go_name() const { return go_name_; }

 private:
  std::wstring ready_name_, go_name_;
  base::win::ScopedHandle ready_, go_;
};

struct StormClient {
  std::optional<kestrel_test::ChildProcess> process;
  DWORD code = 0;
};

// Starts `count` clients, waits until all have registered and lets them crash at the
// same moment. Returns them with their expected codes; *go_time (if given) receives
// the moment of the go.
std::vector<StormClient> RunStorm(const PersistentHandler& handler, int count, DWORD code_base,
                                  ULONGLONG* go_time = nullptr) {
  NamedSync sync;
  std::vector<StormClient> clients(count);
  if (!sync.ok()) return {};
  for (int i = 0; i < count; ++i) {
    clients[i].code = code_base + static_cast<DWORD>(i);
    clients[i].process = kestrel_test::SpawnChild(
        "HandlerCrashingClient",
        {handler.pipe_name(), sync.ready_name(), sync.go_name(), std::to_wstring(clients[i].code)});
    if (!clients[i].process) return {};
  }
  if (!sync.WaitReady(count)) return {};
  if (go_time) *go_time = GetTickCount64();
  sync.Go();
  return clients;
}

TEST(HandlerCrashTest, CrashStormOfSixteenClients) {
  kestrel_test::ScopedTempDir temp;
  ASSERT_TRUE(temp.ok());
  const std::wstring database = temp.path() + L"\\db";
  PersistentHandler handler(database);
  ASSERT_TRUE(handler.serving());

  constexpr int kClients = 16;
  // Two storms: the first brings the handler to its steady state (thread pool,
  // database, heap); the second must leave nothing behind.
  size_t handles_after_first = 0, bytes_after_first = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const DWORD base_code = kStormCodeBase + static_cast<DWORD>(round) * 0x100;
    ULONGLONG start = 0;
    std::vector<StormClient> clients = RunStorm(handler, kClients, base_code, &start);
    ASSERT_EQ(clients.size(), static_cast<size_t>(kClients));
    for (StormClient& client : clients) {
      // The handler terminates each client with its own exception code.
      EXPECT_EQ(client.process->WaitForExit(120000), std::optional<uint32_t>(client.code));
    }
    const ULONGLONG elapsed = GetTickCount64() - start;
    printf("round %d: %d clients crashed at once, all captured within %llu ms\n", round, kClients,
           static_cast<unsigned long long>(elapsed));

    std::map<uint32_t, DumpFacts> reports = ReportsByProcess(database);
    EXPECT_EQ(reports.size(), static_cast<size_t>(kClients * (round + 1)));
    for (StormClient& client : clients) {
      SCOPED_TRACE("client " + std::to_string(client.process->pid()));
      auto it = reports.find(client.process->pid());
      ASSERT_NE(it, reports.end());
      EXPECT_EQ(it->second.exception_code, client.code);
      EXPECT_EQ(it->second.exception_thread_id, client.process->tid());
      EXPECT_EQ(it->second.thread_ids.count(client.process->tid()), 1u);
    }
    clients.clear();
    ASSERT_TRUE(handler.still_running());
    const DWORD handles = SettledHandleCount(handler);
    const size_t bytes = handler.PrivateBytes();
    printf("round %d: handler has %lu handles, %zu private bytes\n", round,
           static_cast<unsigned long>(handles), bytes);
    if (round == 0) {
      handles_after_first = handles;
      bytes_after_first = bytes;
    } else {
      EXPECT_LE(handles, handles_after_first);
      // Heap pages may be kept by the allocator; a leak of the per-client state (a
      // snapshot holds several MiB of a client) would show far above this.
      EXPECT_LE(bytes, bytes_after_first + 2 * 1024 * 1024);
    }
  }

  // Still serving: a new client registers and its crash is captured.
  std::vector<StormClient> last = RunStorm(handler, 1, kPlainCode);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].process->WaitForExit(60000), std::optional<uint32_t>(kPlainCode));
  EXPECT_EQ(PendingReports(database).size(), static_cast<size_t>(2 * kClients + 1));
}

TEST(HandlerCrashTest, SurvivesHostileClients) {
  kestrel_test::ScopedTempDir temp;
  ASSERT_TRUE(temp.ok());
  const std::wstring database = temp.path() + L"\\db";
  PersistentHandler handler(database);
  ASSERT_TRUE(handler.serving());

  struct Case {
    const wchar_t* kind;
    // The codes the handler may end the client with; never the client's own
    // self-termination after a minute.
    std::set<uint32_t> codes;
    size_t reports;  // reports of this client
  } cases[] = {
      // The handoff cannot be read: nothing to capture.
      {L"unmapped-handoff", {kSnapshotFailedCode}, 0},
      // The named thread does not exist: captured without it, or refused.
      {L"bogus-thread", {kBogusThreadCode, kSnapshotFailedCode}, 1},
      // The second signal finds the client gone (or being terminated).
      {L"event-twice", {kTwiceCode}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(WideToUTF8(c.kind));
    NamedSync sync;
    ASSERT_TRUE(sync.ok());
    auto client = kestrel_test::SpawnChild(
        "HandlerHostileClient", {handler.pipe_name(), sync.ready_name(), c.kind});
    ASSERT_TRUE(client);
    ASSERT_TRUE(sync.WaitReady(1));
    std::optional<uint32_t> code = client->WaitForExit(120000);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(c.codes.count(*code), 1u) << std::hex << *code;
    const std::map<uint32_t, DumpFacts> reports = ReportsByProcess(database);
    if (*code == kSnapshotFailedCode) {
      EXPECT_EQ(reports.count(client->pid()), 0u);
    } else {
      EXPECT_EQ(reports.count(client->pid()), c.reports);
    }
    // The handler is there for the next client.
    ASSERT_TRUE(handler.still_running());
  }

  // After all of them, an honest client's crash is still captured.
  std::vector<StormClient> last = RunStorm(handler, 1, kPlainCode);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].process->WaitForExit(60000), std::optional<uint32_t>(kPlainCode));
  const std::map<uint32_t, DumpFacts> reports = ReportsByProcess(database);
  auto it = reports.find(last[0].process->pid());
  ASSERT_NE(it, reports.end());
  EXPECT_EQ(it->second.exception_code, kPlainCode);
  EXPECT_TRUE(handler.still_running());
}

// The handler's --annotation values are the process annotations of every report: a
// value keeps its later '=' characters, and of a key given twice the first value stays.
TEST(HandlerCrashTest, ProcessAnnotationsReachTheReport) {
  kestrel_test::ScopedTempDir temp;
  ASSERT_TRUE(temp.ok());
  const std::wstring database = temp.path() + L"\\db";
  PersistentHandler handler(database, {L"--annotation=prod=Kestrel", L"--annotation=key=v=w=x",
                                       L"--annotation=prod=Other", L"--annotation=empty="});
  ASSERT_TRUE(handler.serving());
  std::vector<StormClient> clients = RunStorm(handler, 1, kPlainCode);
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].process->WaitForExit(60000), std::optional<uint32_t>(kPlainCode));
  const std::vector<ReportRecord> pending = PendingReports(database);
  ASSERT_EQ(pending.size(), 1u);
  std::optional<std::map<std::string, std::string>> fields = UploadFields(pending[0].file_path);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ((*fields)["prod"], "Kestrel");
  EXPECT_EQ((*fields)["key"], "v=w=x");
  EXPECT_EQ(fields->count("empty"), 1u);
  EXPECT_EQ((*fields)["empty"], "");
}

// --monitor-self-annotation sets the annotation in the handler's own info record even
// without --monitor-self, beside the "ptype" that every handler carries; a value keeps
// its later '=' characters.
TEST(HandlerCrashTest, MonitorSelfAnnotationsWithoutMonitorSelf) {
  kestrel_test::ScopedTempDir temp;
  ASSERT_TRUE(temp.ok());
  PersistentHandler handler(temp.path() + L"\\db",
                            {L"--monitor-self-annotation=note=a=b",
                             L"--monitor-self-annotation=note=ignored",
                             L"--monitor-self-annotation=build=7"});
  ASSERT_TRUE(handler.serving());
  std::optional<std::map<std::string, std::string>> annotations =
      faultbay::test::ReadExecutableAnnotations(handler.process());
  ASSERT_TRUE(annotations.has_value());
  EXPECT_EQ(*annotations, (std::map<std::string, std::string>{
                              {"ptype", "faultbay-handler"}, {"note", "a=b"}, {"build", "7"}}));
}

// A crash of a handler started with --monitor-self is counted in its metrics file
// (Crashed, with the exception code) and captured by the second handler it launched,
// into the same database.
TEST(HandlerCrashTest, MonitorSelfCapturesTheHandlersOwnCrash) {
  kestrel_test::ScopedTempDir temp;
  ASSERT_TRUE(temp.ok());
  const std::wstring database = temp.path() + L"\\db";
  const std::wstring metrics = temp.path() + L"\\metrics";
  ASSERT_TRUE(CreateDirectoryW(metrics.c_str(), nullptr));
  auto first = kestrel_test::SpawnCommandLine(HandlerCommandLine(
      {L"--pipe-name=\\\\.\\pipe\\" + UniqueName(L"faultbay_monitor_self"),
       L"--database=" + database, L"--metrics-dir=" + metrics, L"--monitor-self",
       L"--monitor-self-argument=--type=faultbay-handler",
       L"--monitor-self-annotation=monitored=first=1", L"--test-crash-after-start"}));
  ASSERT_TRUE(first);
  // The second handler terminates the first with its exception code.
  EXPECT_EQ(first->WaitForExit(60000), std::optional<uint32_t>(0xC0000005u));

  const std::map<uint32_t, DumpFacts> reports = ReportsByProcess(database);
  ASSERT_EQ(reports.size(), 1u);
  auto it = reports.find(first->pid());
  ASSERT_NE(it, reports.end());
  EXPECT_EQ(it->second.exception_code, 0xC0000005u);
  EXPECT_EQ(it->second.exception_thread_id, first->tid());
  // The first handler's own annotations travel with its dump: the process type that
  // every handler carries and the --monitor-self-annotation.
  const std::vector<ReportRecord> pending = PendingReports(database);
  ASSERT_EQ(pending.size(), 1u);
  std::optional<std::map<std::string, std::string>> fields = UploadFields(pending[0].file_path);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ((*fields)["ptype"], "faultbay-handler");
  EXPECT_EQ((*fields)["monitored"], "first=1");

  const std::wstring metrics_file = metrics + L"\\FaultbayMetrics-active.pma";
  auto milestones =
      faultbay::test::ReadHistogramSamples(metrics_file, "Faultbay.HandlerLifetimeMilestone");
  ASSERT_TRUE(milestones.has_value());
  EXPECT_EQ(*milestones, (std::map<int64_t, int64_t>{{0, 1}, {5, 1}}));  // Started, Crashed
  auto codes = faultbay::test::ReadHistogramSamples(
      metrics_file, "Faultbay.HandlerCrash.ExceptionCode.Win");
  ASSERT_TRUE(codes.has_value());
  EXPECT_EQ(*codes, (std::map<int64_t, int64_t>{{static_cast<int32_t>(0xC0000005u), 1}}));
}

}  // namespace
}  // namespace faultbay
