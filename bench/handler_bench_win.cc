// Benchmark of the crash handler's road from a fault to a stored and an uploaded
// report, against dbghelp's MiniDumpWriteDump of the same client in the same run.
//
//   handler_bench.exe [--runs=5] [--threads=20]
//   python3 standins/with_collection_server.py -- wine out/<dir>/bench/handler_bench.exe
//
// One crash handler (kestrel.exe --type=faultbay-handler --pipe-name=...) serves the
// whole run, with upload consent on and, when FAULTBAY_COLLECTION_SERVER names a local
// collection server, that server as its upload URL. Each run starts a client (this
// program in its client role) with the given number of threads that registers over the
// pipe. The benchmark first writes a dump of that client with MiniDumpWriteDump
// (MiniDumpNormal, the baseline), then lets it fault. The client notes the time of its
// fault in shared memory right before the faulting store; the benchmark watches the
// database for the report to be committed, and then to be uploaded. All times are
// QueryPerformanceCounter readings, which every process of the machine shares.
//
// The database is read every millisecond, each read taking the database's lock for a
// moment; that can delay the handler's commit by about as much.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/scoped_mapped_view_win.h"
#include "base/win/windows_include.h"
#include "bench/bench_clock_win.h"
#include "bench/bench_result.h"
#include "faultbay/client/crash_report_database.h"
#include "faultbay/client/crash_report_database_win.h"
#include "faultbay/client/settings.h"
#include "faultbay/handler/test/handler_test_client_win.h"
#include "faultbay/util/win/registration_protocol_win.h"
#include "test/pipe_client_win.h"

#include <dbghelp.h>

namespace {

// What the client and the benchmark share, in a named mapping.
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

std::wstring EnvironmentValue(const wchar_t* name) {
  wchar_t buffer[4096];
  const DWORD length = GetEnvironmentVariableW(name, buffer, 4096);
  if (length == 0 || length >= 4096) return {};
  return std::wstring(buffer, length);
}

[[nodiscard]] std::optional<PROCESS_INFORMATION> Start(const std::wstring& command_line) {
  std::wstring mutable_line = command_line;
  STARTUPINFOW startup = {sizeof(startup)};
  PROCESS_INFORMATION info = {};
  if (!CreateProcessW(nullptr, mutable_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    return std::nullopt;
  }
  return info;
}

// ---------------------------------------------------------------------------------------
// The client role.

DWORD WINAPI IdleThread(void*) {
  Sleep(INFINITE);
  return 0;
}

__attribute__((noinline)) void Fault(Shared* shared) {
  shared->fault_qpc = Qpc();
  volatile int* volatile address = nullptr;
  *address = 1;
}

[[nodiscard]] int RunClient(const std::wstring& pipe, const std::wstring& mapping_name,
                            int threads) {
  base::win::ScopedHandle mapping(OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, mapping_name.c_str()));
  if (!mapping.is_valid()) return 60;
  base::win::ScopedMappedView view(MapViewOfFile(mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
  if (!view.is_valid()) return 61;
  auto* shared = static_cast<Shared*>(view.get());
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
// The benchmark role.

struct RunTimes {
  double minidump_write_dump_ms = -1;
  double committed_ms = -1;
  double uploaded_ms = -1;
};

double Median(std::vector<double> values) {
  values.erase(std::remove(values.begin(), values.end(), -1.0), values.end());
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Whether the run's report has been committed, and uploaded, given the number of
// reports of the runs before (each run adds one).
struct Seen {
  bool committed = false;
  bool uploaded = false;
};

Seen Look(faultbay::CrashReportDatabaseWin* database, size_t already) {
  Seen seen;
  // Every record in every state: a report being uploaded is committed too.
  std::vector<faultbay::CrashReportDatabaseWin::RecordWithState> all;
  if (database->ListAllReports(&all) != faultbay::DatabaseStatus::kOk) return seen;
  seen.committed = all.size() > already;
  size_t uploaded = 0;
  for (const auto& report : all)
    if (report.record.uploaded) ++uploaded;
  seen.uploaded = uploaded > already;
  return seen;
}

[[nodiscard]] int RunBenchmark(int runs, int threads) {
  wchar_t temp[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring work = std::wstring(temp) + L"handler_bench_" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(work.c_str(), nullptr);
  const std::wstring database_path = work + L"\\db";
  {
    std::unique_ptr<faultbay::CrashReportDatabase> database =
        faultbay::CrashReportDatabase::Create(database_path, true);
    if (!database || !database->GetSettingsObject()->SetUploadsEnabled(true)) {
      fprintf(stderr, "cannot prepare the database\n");
      return 1;
    }
  }
  const std::wstring server = EnvironmentValue(L"FAULTBAY_COLLECTION_SERVER");
  const std::wstring pipe =
      L"\\\\.\\pipe\\handler_bench_" + std::to_wstring(GetCurrentProcessId());
  std::wstring handler_line = CommandLine::QuoteArgument(KestrelPath()) +
                              L" --type=faultbay-handler --no-rate-limit --pipe-name=" + pipe +
                              L" " + CommandLine::QuoteArgument(L"--database=" + database_path);
  if (!server.empty()) handler_line += L" --url=" + server + L"/upload";
  std::optional<PROCESS_INFORMATION> handler = Start(handler_line);
  if (!handler) {
    fprintf(stderr, "cannot start %ls\n", KestrelPath().c_str());
    return 1;
  }
  base::win::ScopedHandle handler_process(handler->hProcess);
  base::win::ScopedHandle handler_thread(handler->hThread);
  const bool serving = kestrel_test::WaitForPipeServer(pipe, 45000, [&] {
    faultbay::RegistrationReply reply;
    return faultbay::SendToHandlerServer(pipe, faultbay::HandlerRequest::Ping(), &reply);
  });
  if (!serving) {
    fprintf(stderr, "the handler does not serve %ls\n", pipe.c_str());
    TerminateProcess(handler_process.get(), 1);
    return 1;
  }

  std::unique_ptr<faultbay::CrashReportDatabaseWin> database =
      faultbay::CrashReportDatabaseWin::Open(database_path, false);
  if (!database) return 1;
  std::vector<RunTimes> times;
  for (int run = 0; run < runs; ++run) {
    RunTimes t;
    const std::wstring mapping_name =
        L"Local\\handler_bench_" + std::to_wstring(GetCurrentProcessId()) + L"_" + std::to_wstring(run);
    base::win::ScopedHandle mapping(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                                       0, sizeof(Shared), mapping_name.c_str()));
    base::win::ScopedMappedView view(MapViewOfFile(mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!view.is_valid()) return 1;
    auto* shared = static_cast<Shared*>(view.get());
    std::optional<PROCESS_INFORMATION> client =
        Start(CommandLine::QuoteArgument(SelfPath()) + L" --client=" + pipe + L" --mapping=" +
              mapping_name + L" --threads=" + std::to_wstring(threads));
    if (!client) return 1;
    base::win::ScopedHandle client_process(client->hProcess);
    base::win::ScopedHandle client_thread(client->hThread);
    while (InterlockedCompareExchange(&shared->ready, 0, 0) == 0) {
      if (WaitForSingleObject(client_process.get(), 1) == WAIT_OBJECT_0) {
        fprintf(stderr, "the client ended before it was ready\n");
        return 1;
      }
    }
    Sleep(100);  // let the client's threads reach their waits

    // Baseline: the system's dump writer on the same client, as it is now.
    const std::wstring baseline_path = work + L"\\baseline_" + std::to_wstring(run) + L".dmp";
    {
      base::win::ScopedHandle file(CreateFileW(baseline_path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                               0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                               nullptr));
      const int64_t start = Qpc();
      if (file.is_valid() &&
          MiniDumpWriteDump(client_process.get(), client->dwProcessId, file.get(), MiniDumpNormal,
                            nullptr, nullptr, nullptr)) {
        t.minidump_write_dump_ms = Ms(start, Qpc());
      }
    }
    DeleteFileW(baseline_path.c_str());

    size_t already = static_cast<size_t>(run);
    InterlockedExchange(&shared->go, 1);
    const int64_t deadline = Qpc() + static_cast<int64_t>(Frequency() * 120);
    int64_t committed = 0, uploaded = 0;
    while (Qpc() < deadline) {
      const Seen seen = Look(database.get(), already);
      const int64_t now = Qpc();
      if (seen.committed && committed == 0) committed = now;
      if (seen.uploaded && uploaded == 0) uploaded = now;
      if (committed && (uploaded || server.empty())) break;
      Sleep(1);
    }
    const int64_t fault = shared->fault_qpc;
    if (fault && committed) t.committed_ms = Ms(fault, committed);
    if (fault && uploaded) t.uploaded_ms = Ms(fault, uploaded);
    WaitForSingleObject(client_process.get(), 30000);
    DWORD exit_code = 0;
    GetExitCodeProcess(client_process.get(), &exit_code);
    printf("run %d: MiniDumpWriteDump %.1f ms; fault -> committed %.1f ms; fault -> uploaded %s;"
           " client exit 0x%lx\n",
           run, t.minidump_write_dump_ms, t.committed_ms,
           t.uploaded_ms < 0 ? "-" : (std::to_string(t.uploaded_ms).substr(0, 7) + " ms").c_str(),
           static_cast<unsigned long>(exit_code));
    view.reset();
    times.push_back(t);
  }
  TerminateProcess(handler_process.get(), 0);
  WaitForSingleObject(handler_process.get(), 10000);

  std::vector<double> baseline, committed, uploaded;
  for (const RunTimes& t : times) {
    baseline.push_back(t.minidump_write_dump_ms);
    committed.push_back(t.committed_ms);
    uploaded.push_back(t.uploaded_ms);
  }
  const double b = Median(baseline), c = Median(committed), u = Median(uploaded);
  printf("\n%d runs, client with %d threads (medians)\n", runs, threads);
  printf("  baseline  dbghelp MiniDumpWriteDump (MiniDumpNormal)  %8.1f ms\n", b);
  printf("  handler   fault -> report committed                 %8.1f ms   ratio %.2f\n", c,
         b > 0 && c > 0 ? c / b : 0.0);
  if (server.empty()) {
    printf("  handler   fault -> report uploaded                  (no FAULTBAY_COLLECTION_SERVER)\n");
  } else {
    printf("  handler   fault -> report uploaded                  %8.1f ms   ratio %.2f\n", u,
           b > 0 && u > 0 ? u / b : 0.0);
  }
  const std::string clients = "(" + std::to_string(threads) + "_thread_client)";
  PrintBenchResult({"handler", "fault_to_committed" + clients, c, "ms",
                    "MiniDumpWriteDump_MiniDumpNormal", b, b > 0 && c > 0 ? c / b : 0.0, "-"});
  if (!server.empty()) {
    PrintBenchResult({"handler", "fault_to_uploaded" + clients, u, "ms",
                      "MiniDumpWriteDump_MiniDumpNormal", b, b > 0 && u > 0 ? u / b : 0.0, "-"});
  }
  return c > 0 ? 0 : 1;
}

}  // namespace

int wmain() {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  const CommandLine command_line = CommandLine::FromRawText(GetCommandLineW());
  const int threads = std::max(1, _wtoi(command_line.SwitchValueNative("threads").empty()
                                            ? L"20"
                                            : command_line.SwitchValueNative("threads").c_str()));
  if (command_line.ContainsSwitch("client")) {
    return RunClient(command_line.SwitchValueNative("client"),
                     command_line.SwitchValueNative("mapping"), threads);
  }
  const int runs = std::max(1, _wtoi(command_line.SwitchValueNative("runs").empty()
                                         ? L"5"
                                         : command_line.SwitchValueNative("runs").c_str()));
  return RunBenchmark(runs, threads);
}
