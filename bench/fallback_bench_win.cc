// Benchmark of the fallback crash handler: a crash handler's own crash to its report
// committed through the fallback process, against the main route in the same run: a
// client's fault to its report committed by a running handler, for a client with as
// many threads as the crashed handler has.
//
//   fallback_bench.exe [--runs=5]
//
// Both routes write into one database. Main route (as in handler_bench): one handler
// serves a pipe for the whole run; each run starts a client (this program in its client
// role) that registers, notes the time in shared memory and faults. Fallback route: each
// run starts a handler of its own (kestrel.exe --type=faultbay-handler), waits until it
// serves, and makes it crash: a thread created in it by this program starts at address
// 0, an access violation on a handler thread. The time is taken right before that
// thread is created. Either way the end is the moment the database lists one more
// report (polled every millisecond). The two routes alternate within each run.
//
// Under Wine the fallback route's cost is mostly the system writer (MiniDumpWriteDump),
// which is much slower there than on Windows, so the ratio does not carry over.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/scoped_mapped_view_win.h"
#include "base/win/windows_include.h"
#include "bench/bench_clock_win.h"
#include "bench/bench_result.h"
#include "faultbay/client/crash_report_database.h"
#include "faultbay/client/crash_report_database_win.h"
#include "faultbay/handler/test/handler_test_client_win.h"
#include "faultbay/util/win/registration_protocol_win.h"

#include <tlhelp32.h>

namespace {

constexpr uint32_t kFallbackTerminationCode = 0xFFFF8001;

// What a client and the benchmark share, in a named mapping.
struct Shared {
  volatile LONG ready;
  volatile LONG go;
  volatile int64_t fault_qpc;
};

using bench::Frequency;
using bench::KestrelPath;
using bench::Ms;
using bench::Qpc;
using bench::SelfPath;

struct Process {
  base::win::ScopedHandle process;
  base::win::ScopedHandle thread;
  DWORD pid = 0;
};

std::optional<Process> Start(const std::wstring& command_line) {
  std::wstring mutable_line = command_line;
  STARTUPINFOW startup = {sizeof(startup)};
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(nullptr, mutable_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    return std::nullopt;
  }
  Process process;
  process.process.Set(info.hProcess);
  process.thread.Set(info.hThread);
  process.pid = info.dwProcessId;
  return process;
}

// A crash handler serving `pipe` with `database`, once it answers a ping.
std::optional<Process> StartHandler(const std::wstring& pipe, const std::wstring& database) {
  std::optional<Process> handler =
      Start(CommandLine::QuoteArgument(KestrelPath()) + L" --type=faultbay-handler --pipe-name=" +
            pipe + L" " + CommandLine::QuoteArgument(L"--database=" + database));
  if (!handler) return std::nullopt;
  for (int i = 0; i < 300; ++i) {
    faultbay::RegistrationReply reply;
    if (WaitNamedPipeW(pipe.c_str(), 100) &&
        faultbay::SendToHandlerServer(pipe, faultbay::HandlerRequest::Ping(), &reply)) {
      return handler;
    }
    if (WaitForSingleObject(handler->process.get(), 50) == WAIT_OBJECT_0) break;
  }
  TerminateProcess(handler->process.get(), 1);
  return std::nullopt;
}

int ThreadCount(DWORD pid) {
  base::win::ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
  if (!snapshot.is_valid()) return 0;
  THREADENTRY32 entry = {sizeof(entry)};
  int count = 0;
  for (BOOL more = Thread32First(snapshot.get(), &entry); more;
       more = Thread32Next(snapshot.get(), &entry)) {
    if (entry.th32OwnerProcessID == pid) ++count;
  }
  return count;
}

size_t ReportCount(faultbay::CrashReportDatabaseWin* database) {
  std::vector<faultbay::CrashReportDatabaseWin::RecordWithState> all;
  if (database->ListAllReports(&all) != faultbay::DatabaseStatus::kOk) return 0;
  return all.size();
}

// The moment the database lists more than `before` reports, or 0 after two minutes.
int64_t WaitForReport(faultbay::CrashReportDatabaseWin* database, size_t before) {
  const int64_t deadline = Qpc() + static_cast<int64_t>(Frequency() * 120);
  while (Qpc() < deadline) {
    if (ReportCount(database) > before) return Qpc();
    Sleep(1);
  }
  return 0;
}

double Median(std::vector<double> values) {
  values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return v < 0; }),
               values.end());
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// ---------------------------------------------------------------------------------------
// The client role (the main route's crashing process).

DWORD WINAPI IdleThread(void*) {
  Sleep(INFINITE);
  return 0;
}

__attribute__((noinline)) void Fault(Shared* shared) {
  shared->fault_qpc = Qpc();
  volatile int* volatile address = nullptr;
  *address = 1;
}

int RunClient(const std::wstring& pipe, const std::wstring& mapping_name, int threads) {
  base::win::ScopedHandle mapping(OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, mapping_name.c_str()));
  if (!mapping.is_valid()) return 60;
  auto* shared = static_cast<Shared*>(MapViewOfFile(mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (!shared) return 61;
  static faultbay::HandlerTestClient client;
  if (!client.Register(pipe)) return 62;
  client.InstallCrashFilter();
  for (int i = 1; i < threads; ++i) {
    base::win::ScopedHandle thread(CreateThread(nullptr, 0, &IdleThread, nullptr, 0, nullptr));
  }
  InterlockedExchange(&shared->ready, 1);
  while (InterlockedCompareExchange(&shared->go, 0, 0) == 0) Sleep(1);
  Fault(shared);
  return 63;
}

// ---------------------------------------------------------------------------------------
// The benchmark.

// Main route: a client of `threads` threads faults; its report is committed by the
// handler serving `pipe`. -1 on failure.
double MainRoute(faultbay::CrashReportDatabaseWin* database, const std::wstring& pipe, int threads,
                 int run) {
  const std::wstring mapping_name =
      L"Local\\fallback_bench_" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(run);
  base::win::ScopedHandle mapping(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                                     0, sizeof(Shared), mapping_name.c_str()));
  if (!mapping.is_valid()) return -1;
  base::win::ScopedMappedView view(MapViewOfFile(mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
  auto* shared = static_cast<Shared*>(view.get());
  if (!shared) return -1;
  double result = -1;
  std::optional<Process> client =
      Start(CommandLine::QuoteArgument(SelfPath()) + L" --client=" + pipe + L" --mapping=" +
            mapping_name + L" --threads=" + std::to_wstring(threads));
  if (client) {
    bool ready = true;
    while (InterlockedCompareExchange(&shared->ready, 0, 0) == 0) {
      if (WaitForSingleObject(client->process.get(), 1) == WAIT_OBJECT_0) {
        ready = false;
        break;
      }
    }
    if (ready) {
      Sleep(100);  // let the client's threads reach their waits
      const size_t before = ReportCount(database);
      InterlockedExchange(&shared->go, 1);
      const int64_t committed = WaitForReport(database, before);
      if (committed && shared->fault_qpc) result = Ms(shared->fault_qpc, committed);
      WaitForSingleObject(client->process.get(), 30000);
    }
  }
  return result;
}

// Fallback route: a handler of its own crashes; the fallback process commits its
// report. -1 on failure. *threads gets the handler's thread count before the crash.
double FallbackRoute(faultbay::CrashReportDatabaseWin* database, const std::wstring& database_path,
                     int run, int* threads, uint32_t* handler_exit) {
  const std::wstring pipe = L"\\\\.\\pipe\\fallback_bench_crash_" +
                            std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(run);
  std::optional<Process> handler = StartHandler(pipe, database_path);
  if (!handler) return -1;
  *threads = ThreadCount(handler->pid);
  const size_t before = ReportCount(database);
  const int64_t crash = Qpc();
  // A thread that starts at address 0 faults at once: the handler's own crash.
  base::win::ScopedHandle crashing(CreateRemoteThread(handler->process.get(), nullptr, 0, nullptr,
                                                      nullptr, 0, nullptr));
  if (!crashing.is_valid()) {
    TerminateProcess(handler->process.get(), 1);
    return -1;
  }
  const int64_t committed = WaitForReport(database, before);
  DWORD exit_code = 0;
  if (WaitForSingleObject(handler->process.get(), 30000) == WAIT_OBJECT_0)
    GetExitCodeProcess(handler->process.get(), &exit_code);
  *handler_exit = exit_code;
  return committed && exit_code == kFallbackTerminationCode ? Ms(crash, committed) : -1;
}

int RunBenchmark(int runs) {
  wchar_t temp[MAX_PATH];
  const DWORD length = GetTempPathW(MAX_PATH, temp);
  if (length == 0 || length >= MAX_PATH) return 1;
  const std::wstring work =
      std::wstring(temp, length) + L"fallback_bench_" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(work.c_str(), nullptr);
  const std::wstring database_path = work + L"\\db";
  if (!faultbay::CrashReportDatabase::Create(database_path, true)) {
    fprintf(stderr, "cannot create the database\n");
    return 1;
  }
  std::unique_ptr<faultbay::CrashReportDatabaseWin> database =
      faultbay::CrashReportDatabaseWin::Open(database_path, false);
  if (!database) return 1;

  const std::wstring main_pipe =
      L"\\\\.\\pipe\\fallback_bench_main_" + std::to_wstring(GetCurrentProcessId());
  std::optional<Process> main_handler = StartHandler(main_pipe, database_path);
  if (!main_handler) {
    fprintf(stderr, "cannot start the handler %ls\n", KestrelPath().c_str());
    return 1;
  }

  std::vector<double> main_times, fallback_times;
  int threads = 0;
  for (int run = 0; run < runs; ++run) {
    uint32_t handler_exit = 0;
    int handler_threads = 0;
    const double fallback = FallbackRoute(database.get(), database_path, run, &handler_threads,
                                          &handler_exit);
    if (handler_threads > 0) threads = handler_threads;
    const double main = MainRoute(database.get(), main_pipe, std::max(threads, 1), run);
    printf("run %d: handler of %d threads crash -> committed %.1f ms (handler exit 0x%x); "
           "client of %d threads fault -> committed %.1f ms\n",
           run, handler_threads, fallback, handler_exit, std::max(threads, 1), main);
    fflush(stdout);
    fallback_times.push_back(fallback);
    main_times.push_back(main);
  }
  TerminateProcess(main_handler->process.get(), 0);
  WaitForSingleObject(main_handler->process.get(), 10000);

  const double b = Median(main_times), f = Median(fallback_times);
  const double ratio = b > 0 && f > 0 ? f / b : 0.0;
  printf("\n%d runs, %d threads in the crashing process (medians)\n", runs, threads);
  printf("  baseline  main route: client fault -> report committed          %8.1f ms\n", b);
  printf("  fallback  handler crash -> report committed (fallback process)  %8.1f ms   ratio %.2f\n",
         f, ratio);
  PrintBenchResult({"fallback_handler", "crash-to-report", f, "ms",
                    "main-route-crash-to-report", b, ratio, "-"});
  return b > 0 && f > 0 ? 0 : 1;
}

}  // namespace

int wmain() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  const CommandLine command_line = CommandLine::FromRawText(GetCommandLineW());
  if (command_line.ContainsSwitch("client")) {
    const int threads = std::max(1, _wtoi(command_line.SwitchValueNative("threads").c_str()));
    return RunClient(command_line.SwitchValueNative("client"),
                     command_line.SwitchValueNative("mapping"), threads);
  }
  const std::wstring runs_text = command_line.SwitchValueNative("runs");
  const int runs = std::max(1, runs_text.empty() ? 5 : _wtoi(runs_text.c_str()));
  return RunBenchmark(runs);
}
