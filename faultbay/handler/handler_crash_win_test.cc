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
#include "faultbay/handler/test/persistent_handler_win.h"
#include "faultbay/util/win/exception_handler_server_win.h"
#include "faultbay/util/win/registration_protocol_win.h"
#include "test/child_process.h"
#include "test/pipe_client_win.h"
#include "test/system_handle_kinds_win.h"

#include <dbghelp.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <wctype.h>

namespace faultbay {
namespace {

using faultbay::test::HandlerCommandLine;
using faultbay::test::PersistentHandler;
using kestrel_test::HandleKindChanges;
using kestrel_test::HandleKinds;
using kestrel_test::HandleKindsText;
using kestrel_test::NoKindAbove;
using kestrel_test::TotalHandles;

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
  base::win::ScopedHandle ready(OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, args[1].c_str()));
  if (ready.is_valid()) ReleaseSemaphore(ready.get(), 1, nullptr);
  if (args.size() > 2 && !args[2].empty()) {
    base::win::ScopedHandle go(OpenEventW(SYNCHRONIZE, FALSE, args[2].c_str()));
    if (go.is_valid()) WaitForSingleObject(go.get(), 180000);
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

// A client that asks for far more than its share. args: pipe, ready semaphore, go
// event, registrations, dump requests, exception code of the dumps. Registers again
// and again (each registration that succeeds replaces the events kept), then asks for
// dump after dump on the last registration, each time waiting for the dump-done
// event, then reports ready and waits for the go. Exits with the number of
// registrations that succeeded, plus 0x10000 if a dump request went unanswered.
KESTREL_CHILD_MAIN(HandlerGreedyClient) {
  static HandlerTestClient client;
  if (args.size() < 6) return 0x20000;
  const int registrations = _wtoi(args[3].c_str());
  const int dumps = _wtoi(args[4].c_str());
  const uint32_t code = static_cast<uint32_t>(wcstoul(args[5].c_str(), nullptr, 0));
  int registered = 0;
  for (int i = 0; i < registrations; ++i) {
    if (client.Register(args[0])) ++registered;
  }
  if (registered == 0) return 0x30000;
  bool all_answered = true;
  for (int i = 0; i < dumps; ++i) {
    if (client.RequestDump(code, 60000) != DumpRequestResult::kDone) {
      all_answered = false;
      break;
    }
  }
  ReportReadyAndWait(args);
  return registered + (all_answered ? 0 : 0x10000);
}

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
[[nodiscard]] std::optional<std::map<std::string, std::string>> UploadFields(
    const std::wstring& dump_path) {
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

// The reports keyed by their exception code, for clients that each raise their own
// code (process ids are reused over many clients); *count gets the number of reports.
std::map<uint32_t, DumpFacts> ReportsByExceptionCode(const std::wstring& database,
                                                     size_t* count) {
  std::map<uint32_t, DumpFacts> by_code;
  const std::vector<ReportRecord> reports = PendingReports(database);
  *count = reports.size();
  for (const ReportRecord& report : reports) {
    DumpFacts facts = ReadDump(report.file_path);
    if (facts.ok) by_code[facts.exception_code] = facts;
  }
  return by_code;
}

class NamedSync {
 public:
  NamedSync()
      : ready_name_(UniqueName(L"Local\\kestrel_handler_ready")),
        go_name_(UniqueName(L"Local\\kestrel_handler_go")),
        ready_(CreateSemaphoreW(nullptr, 0, 1000, ready_name_.c_str())),
        go_(CreateEventW(nullptr, TRUE, FALSE, go_name_.c_str())) {}
  bool ok() const { return ready_.is_valid() && go_.is_valid(); }
  // Waits for `count` clients to say they are ready, each within `timeout_ms`.
  [[nodiscard]] bool WaitReady(int count, DWORD timeout_ms = 120000) {
    for (int i = 0; i < count; ++i)
      if (WaitForSingleObject(ready_.get(), timeout_ms) != WAIT_OBJECT_0) return false;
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

// Storms of sixteen clients crashing at the same moment: each report is its own
// client's, and once a first storm has brought the handler to its steady state, later
// storms leave no per-client handle of any kind and no per-client memory behind.
//
// What the handler holds between storms is measured once its handles have been quiet
// for longer than the thread pool keeps idle threads: during and shortly after a
// storm, pool threads (each with a thread handle and an event of the C runtime's
// per-thread state) come and go. A very few objects are created lazily, once, by the
// system libraries when threads first contend (seen: one event after the eighth storm
// of a run); they are allowed for, a kind at most kLazyHandles above the steady
// state. Anything the handler keeps per client or per capture (3 events, 3 waits and a
// process handle per registration; thread handles and a dump file per capture) comes
// to kClients per storm, far above that.
TEST(HandlerCrashTest, CrashStormOfSixteenClients) {
  kestrel_test::ScopedTempDir temp;
  ASSERT_TRUE(temp.ok());
  const std::wstring database = temp.path() + L"\\db";
  PersistentHandler handler(database);
  ASSERT_TRUE(handler.serving());

  constexpr int kClients = 16;
  constexpr int kRounds = 5;  // the first one warms up
  // Longer than the thread pool keeps an idle thread (5 s under Wine).
  constexpr ULONGLONG kQuietMs = 6000;
  // How long the pool may take to let its extra threads go after a storm.
  constexpr ULONGLONG kHandleReturnMs = 30000;
  constexpr int kLazyHandles = 2;
  // Heap pages that the allocator keeps (measured on two loaded cores: 0.2 to 0.9 MiB a
  // storm, 1.8 MiB after four). A leak of per-client state (a snapshot holds several MiB
  // of a client, times sixteen clients) passes this in one storm.
  constexpr size_t kBytesPerRound = 2 * 1024 * 1024;
  HandleKinds steady;
  size_t bytes_after_warm_up = 0;
  for (int round = 0; round < kRounds; ++round) {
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

    size_t report_count = 0;
    const std::map<uint32_t, DumpFacts> reports = ReportsByExceptionCode(database, &report_count);
    EXPECT_EQ(report_count, static_cast<size_t>(kClients * (round + 1)));
    for (StormClient& client : clients) {
      SCOPED_TRACE("client " + std::to_string(client.process->pid()));
      auto it = reports.find(client.code);
      ASSERT_NE(it, reports.end());
      EXPECT_EQ(it->second.process_id, client.process->pid());
      EXPECT_EQ(it->second.exception_thread_id, client.process->tid());
      EXPECT_EQ(it->second.thread_ids.count(client.process->tid()), 1u);
    }
    clients.clear();
    ASSERT_TRUE(handler.still_running());
    if (round == 0) {
      steady = kestrel_test::QuietHandleKinds(handler.process(), kQuietMs);
      bytes_after_warm_up = handler.PrivateBytes();
      printf("steady state after the warm-up: %d handles (%s), %zu private bytes\n",
             TotalHandles(steady), HandleKindsText(steady).c_str(), bytes_after_warm_up);
      continue;
    }
    ULONGLONG waited_ms = 0;
    const HandleKinds handles =
        kestrel_test::HandleKindsBackTo(handler.process(), steady, kLazyHandles, kHandleReturnMs,
                                        &waited_ms);
    // A pool thread that has not gone yet still holds its stack and thread data, which
    // are no leak (seen: Thread +1 and +2.3 MiB after one storm, +0.6 MiB after the
    // next ones): the memory is read once the thread handles are back as well.
    const int steady_threads = steady.count("Thread") ? steady.at("Thread") : 0;
    for (ULONGLONG thread_deadline = GetTickCount64() + kHandleReturnMs;
         GetTickCount64() < thread_deadline;) {
      const HandleKinds now = kestrel_test::SystemHandleKinds(handler.process());
      if ((now.count("Thread") ? now.at("Thread") : 0) <= steady_threads) break;
      Sleep(100);
    }
    const size_t bytes = handler.PrivateBytes();
    printf("round %d: %d handles after %llu ms (above the steady state: %s), %zu private bytes "
           "(%+lld)\n",
           round, TotalHandles(handles), static_cast<unsigned long long>(waited_ms),
           HandleKindChanges(steady, handles).c_str(), bytes,
           static_cast<long long>(bytes) - static_cast<long long>(bytes_after_warm_up));
    EXPECT_TRUE(NoKindAbove(handles, steady, kLazyHandles))
        << "handles left behind " << kHandleReturnMs << " ms after the storm: "
        << HandleKindChanges(steady, handles);
    EXPECT_LE(bytes, bytes_after_warm_up + kBytesPerRound * round);
  }

  // Still serving: a new client registers and its crash is captured.
  std::vector<StormClient> last = RunStorm(handler, 1, kPlainCode);
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].process->WaitForExit(60000), std::optional<uint32_t>(kPlainCode));
  EXPECT_EQ(PendingReports(database).size(), static_cast<size_t>(kRounds * kClients + 1));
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

// The processes whose parent is `parent`.
std::vector<uint32_t> ChildProcessIds(uint32_t parent) {
  std::vector<uint32_t> children;
  base::win::ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.is_valid()) return children;
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
       more = Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ParentProcessID == parent) children.push_back(entry.th32ProcessID);
  }
  return children;
}

// The lower-cased base names of the modules loaded in process `pid`.
std::set<std::wstring> ModuleNames(uint32_t pid) {
  std::set<std::wstring> names;
  base::win::ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid));
  if (!snapshot.is_valid()) return names;
  MODULEENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = Module32FirstW(snapshot.get(), &entry); more;
       more = Module32NextW(snapshot.get(), &entry)) {
    std::wstring name = entry.szModule;
    for (wchar_t& c : name) c = static_cast<wchar_t>(towlower(c));
    names.insert(name);
  }
  return names;
}

// --monitor-self starts the second process as a crash handler whatever the
// monitor-self arguments say: without --monitor-self-argument=--type=faultbay-handler,
// with another --type among them, and with a browser's window asked for in the
// environment it inherits (the stand-in main module would keep one open). The monitor
// never loads the main module, the launch does not wait out the launch ping's
// time-out, and the first handler's crash is captured by the monitor.
TEST(HandlerCrashTest, MonitorSelfAlwaysStartsAHandler) {
  struct Case {
    const char* what;
    std::vector<std::wstring> monitor_arguments;
    bool browser_window_wanted;
    bool crash_after_start;
  } cases[] = {
      {"no role given", {L"--monitor-self-argument=--no-rate-limit"}, false, false},
      {"another role given", {L"--monitor-self-argument=--type=renderer"}, false, false},
      {"a browser window wanted", {}, true, false},
      {"the first handler crashing", {}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    kestrel_test::ScopedTempDir temp;
    ASSERT_TRUE(temp.ok());
    const std::wstring database = temp.path() + L"\\db";
    const std::wstring metrics = temp.path() + L"\\metrics";
    ASSERT_TRUE(CreateDirectoryW(metrics.c_str(), nullptr));
    const std::wstring pipe_name = L"\\\\.\\pipe\\" + UniqueName(L"faultbay_monitor_self_role");
    std::vector<std::wstring> args = {L"--pipe-name=" + pipe_name, L"--database=" + database,
                                      L"--metrics-dir=" + metrics, L"--monitor-self"};
    args.insert(args.end(), c.monitor_arguments.begin(), c.monitor_arguments.end());
    if (c.crash_after_start) args.push_back(L"--test-crash-after-start");
    // The handler passes its environment on to the process it launches.
    kestrel_test::SpawnOptions options;
    if (c.browser_window_wanted) {
      options.extra_env = {
          L"KESTREL_STANDIN_WINDOW_TITLE=" + UniqueName(L"kestrel_monitor_self_browser"),
          L"KESTREL_STANDIN_LIFETIME_MS=120000"};
    }
    const ULONGLONG start = GetTickCount64();
    auto handler = kestrel_test::SpawnCommandLine(HandlerCommandLine(args), options);
    ASSERT_TRUE(handler);

    if (c.crash_after_start) {
      // The monitor terminates the first handler with its exception code.
      EXPECT_EQ(handler->WaitForExit(60000), std::optional<uint32_t>(0xC0000005u));
      const std::map<uint32_t, DumpFacts> reports = ReportsByProcess(database);
      ASSERT_EQ(reports.size(), 1u);
      auto it = reports.find(handler->pid());
      ASSERT_NE(it, reports.end());
      EXPECT_EQ(it->second.exception_code, 0xC0000005u);
      auto milestones = faultbay::test::ReadHistogramSamples(
          metrics + L"\\FaultbayMetrics-active.pma", "Faultbay.HandlerLifetimeMilestone");
      ASSERT_TRUE(milestones.has_value());
      EXPECT_EQ(*milestones, (std::map<int64_t, int64_t>{{0, 1}, {5, 1}}));  // Started, Crashed
      continue;
    }
    const bool serving = kestrel_test::WaitForPipeServer(
        pipe_name, 30000,
        [&] {
          RegistrationReply reply;
          return SendToHandlerServer(pipe_name, HandlerRequest::Ping(), &reply);
        },
        [&] { return WaitForSingleObject(handler->process(), 0) == WAIT_OBJECT_0; });
    const ULONGLONG elapsed = GetTickCount64() - start;
    ASSERT_TRUE(serving);
    // Well inside the launch ping's time-out: the monitor answered it.
    EXPECT_LT(elapsed, ULONGLONG{kHandlerExchangeTimeoutMs});
    const std::vector<uint32_t> children = ChildProcessIds(handler->pid());
    ASSERT_EQ(children.size(), 1u);
    base::win::ScopedHandle monitor(
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE,
                    children[0]));
    ASSERT_TRUE(monitor.is_valid());
    EXPECT_EQ(WaitForSingleObject(monitor.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT))
        << "the monitor is still serving";
    const std::set<std::wstring> modules = ModuleNames(children[0]);
    EXPECT_TRUE(modules.count(L"kestrel.exe")) << "the module list could not be read";
    EXPECT_FALSE(modules.count(L"quasar.dll")) << "the monitor loaded the main module";
    handler->Terminate(0);
    // The monitor ends once its only client, the first handler, has gone.
    EXPECT_EQ(WaitForSingleObject(monitor.get(), 30000), static_cast<DWORD>(WAIT_OBJECT_0));
  }
}

// One client that registers 10,000 times and asks for 1,000 dumps gets
// kMaxRegistrationsPerClientProcess registrations and kMaxDumpRequestsPerClientProcess
// reports, and every one of its dump requests is answered. Meanwhile the handler holds
// no more than those registrations' handles (3 events, 3 waits and a process handle
// each, counted by kind), once the client has gone none of them, and a second client's
// crash is captured as usual.
TEST(HandlerCrashTest, OneGreedyClientGetsItsLimitsAndNoMore) {
  kestrel_test::ScopedTempDir temp;
  ASSERT_TRUE(temp.ok());
  const std::wstring database = temp.path() + L"\\db";
  PersistentHandler handler(database);
  ASSERT_TRUE(handler.serving());
  // Longer than the thread pool keeps an idle thread (5 s under Wine).
  const HandleKinds steady = kestrel_test::QuietHandleKinds(handler.process(), 6000);

  constexpr int kRegistrations = 10000;
  constexpr int kDumps = 1000;
  constexpr DWORD kDumpCode = 0xE0005000;
  NamedSync sync;
  ASSERT_TRUE(sync.ok());
  const ULONGLONG start = GetTickCount64();
  auto greedy = kestrel_test::SpawnChild(
      "HandlerGreedyClient", {handler.pipe_name(), sync.ready_name(), sync.go_name(),
                              std::to_wstring(kRegistrations), std::to_wstring(kDumps),
                              std::to_wstring(kDumpCode)});
  ASSERT_TRUE(greedy);
  // About 20 s on an idle machine; on one loaded by parallel builds it took 6 times
  // longer (as did the storm test before it).
  ASSERT_TRUE(sync.WaitReady(1, 400000));
  printf("%d registrations and %d dump requests took %llu ms\n", kRegistrations, kDumps,
         static_cast<unsigned long long>(GetTickCount64() - start));

  // While the greedy client is registered: its registrations' handles and a few pool
  // threads (a thread handle and an event each), far below one per request.
  constexpr int kPerRegistration = 3;  // events, and waits, per registration
  constexpr int kPoolAllowance = 8;
  const HandleKinds during = kestrel_test::SystemHandleKinds(handler.process());
  printf("handles while the greedy client is registered: %d (%s; above the steady state: %s)\n",
         TotalHandles(during), HandleKindsText(during).c_str(),
         HandleKindChanges(steady, during).c_str());
  EXPECT_TRUE(NoKindAbove(during, steady,
                          kPerRegistration * int{kMaxRegistrationsPerClientProcess} + kPoolAllowance))
      << HandleKindChanges(steady, during);
  EXPECT_LE(TotalHandles(during),
            TotalHandles(steady) + 7 * int{kMaxRegistrationsPerClientProcess} + 2 * kPoolAllowance)
      << HandleKindChanges(steady, during);

  sync.Go();
  EXPECT_EQ(greedy->WaitForExit(60000),
            std::optional<uint32_t>(static_cast<uint32_t>(kMaxRegistrationsPerClientProcess)));
  size_t report_count = 0;
  (void)ReportsByExceptionCode(database, &report_count);
  EXPECT_EQ(report_count, kMaxDumpRequestsPerClientProcess);

  ULONGLONG waited_ms = 0;
  const HandleKinds after =
      kestrel_test::HandleKindsBackTo(handler.process(), steady, 2, 30000, &waited_ms);
  EXPECT_TRUE(NoKindAbove(after, steady, 2)) << HandleKindChanges(steady, after);

  // Everyone else is served as before.
  std::vector<StormClient> honest = RunStorm(handler, 1, kPlainCode);
  ASSERT_EQ(honest.size(), 1u);
  EXPECT_EQ(honest[0].process->WaitForExit(60000), std::optional<uint32_t>(kPlainCode));
  const std::map<uint32_t, DumpFacts> reports = ReportsByExceptionCode(database, &report_count);
  EXPECT_EQ(report_count, kMaxDumpRequestsPerClientProcess + 1);
  auto it = reports.find(kPlainCode);
  ASSERT_NE(it, reports.end());
  EXPECT_EQ(it->second.process_id, honest[0].process->pid());
  EXPECT_TRUE(handler.still_running());
}

}  // namespace
}  // namespace faultbay
