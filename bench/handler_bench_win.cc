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
// With --upload-mib=N[,M...] it measures the upload instead, end to end: a handler
// uploading a dump of N MiB to the collection server's /sink, the body's wire time from
// its first byte to its last as the server saw them, against zlib's deflate of the same
// file at the same level in the same run, and the handler's memory during the upload
// against the same handler at rest (see RunUploadBenchmark).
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
#include "bench/bench_dump_file_win.h"
#include "bench/bench_result.h"
#include "faultbay/client/crash_report_database.h"
#include "faultbay/client/crash_report_database_win.h"
#include "faultbay/client/settings.h"
#include "faultbay/handler/test/handler_test_client_win.h"
#include "faultbay/util/file_reader_win.h"
#include "faultbay/util/win/registration_protocol_win.h"
#include "test/child_process.h"
#include "test/collection_server_client.h"
#include "test/pipe_client_win.h"

#include <zlib.h>

#include <dbghelp.h>
#include <psapi.h>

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
  // A fresh directory: Wine reuses process ids, and a database left by an earlier run
  // would hold reports that count as this run's.
  kestrel_test::ScopedTempDir work_dir;
  if (!work_dir.ok()) return 1;
  const std::wstring work = work_dir.path();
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

// ---------------------------------------------------------------------------------------
// The end-to-end upload (--upload-mib=N[,M...]).

struct MemorySample {
  double working_set_mib = 0;
  double private_mib = 0;
};

MemorySample SampleMemory(HANDLE process) {
  MemorySample sample;
  PROCESS_MEMORY_COUNTERS_EX counters = {};
  counters.cb = sizeof(counters);
  if (GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                           sizeof(counters))) {
    sample.working_set_mib = static_cast<double>(counters.WorkingSetSize) / (1024.0 * 1024.0);
    // PagefileUsage is the commit charge: private bytes (Wine leaves PrivateUsage 0).
    sample.private_mib = static_cast<double>(counters.PagefileUsage) / (1024.0 * 1024.0);
  }
  return sample;
}

// zlib's deflate of the file alone, with the upload's settings (level -1, 31 window bits,
// memory level 8, default strategy), reading `read_size` bytes at a time and writing
// 32 KiB blocks. The baseline reads 4 KiB, as a plain deflate loop does; the upload reads
// 64 KiB, and a deflate reading as much is measured beside it. Seconds, or -1 on a
// failure; the compressed size in `compressed`.
double DeflateFileSeconds(const std::wstring& path, size_t read_size, uint64_t* compressed) {
  faultbay::FileReader reader;
  if (!reader.Open(path)) return -1;
  const int64_t start = Qpc();
  z_stream z = {};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return -1;
  }
  std::vector<uint8_t> in(read_size), out(32768);
  int flush = Z_NO_FLUSH;
  int status = Z_OK;
  uint64_t sum = 0, output = 0;
  do {
    if (z.avail_in == 0 && flush == Z_NO_FLUSH) {
      const faultbay::FileOperationResult n = reader.Read(in.data(), in.size());
      if (n < 0) break;
      if (n == 0) flush = Z_FINISH;
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(n);
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    status = deflate(&z, flush);
    const size_t produced = out.size() - z.avail_out;
    if (produced) sum += out[0] + out[produced - 1];  // the bytes are looked at, as sent
    output += produced;
  } while (status == Z_OK || status == Z_BUF_ERROR);
  deflateEnd(&z);
  const double seconds = Ms(start, Qpc()) / 1000.0;
  *compressed = output;
  if (sum == 1) printf(" ");  // keeps the look at the bytes
  return status == Z_STREAM_END ? seconds : -1;
}

// Copies the file into a new committed report of `database`.
[[nodiscard]] bool AddReportFromFile(faultbay::CrashReportDatabase* database,
                                     const std::wstring& path) {
  std::unique_ptr<faultbay::ReportDraft> draft;
  if (database->PrepareNewCrashReport(&draft) != faultbay::DatabaseStatus::kOk) return false;
  faultbay::FileReader reader;
  if (!reader.Open(path)) return false;
  std::vector<uint8_t> piece(1 << 20);
  for (;;) {
    const faultbay::FileOperationResult n = reader.Read(piece.data(), piece.size());
    if (n < 0) return false;
    if (n == 0) break;
    if (!draft->DumpWriter()->Write(piece.data(), static_cast<size_t>(n))) return false;
  }
  faultbay::UUID uuid;
  return database->FinishedWritingCrashReport(std::move(draft), &uuid) ==
         faultbay::DatabaseStatus::kOk;
}

struct UploadRun {
  double deflate_s = -1;
  double deflate_large_reads_s = -1;
  double wire_s = -1;
  uint64_t body_bytes = 0;
  uint64_t deflate_bytes = 0;
  MemorySample idle;
  MemorySample peak;
};

// One handler serves every run of one size. Each run commits the large report while the
// handler is at rest (its first pass, at its start, found nothing), measures the handler
// at rest, and then lets a one-thread client crash: the handler captures it, and its
// upload pass sends that small report and then every pending one, the large one last.
// The collection server's /sink notes the monotonic times of the first and the last body
// byte of each request; the last request is the large report's.
[[nodiscard]] int RunUploadBenchmark(const std::vector<uint64_t>& sizes_mib, int runs) {
  const std::wstring server = EnvironmentValue(L"FAULTBAY_COLLECTION_SERVER");
  if (server.empty()) {
    fprintf(stderr, "--upload-mib needs FAULTBAY_COLLECTION_SERVER "
                    "(run under standins/with_collection_server.py)\n");
    return 1;
  }
  // Removed with everything in it at the end (the reports are as large as the dumps).
  kestrel_test::ScopedTempDir work_dir;
  if (!work_dir.ok()) return 1;
  const std::wstring work = work_dir.path();
  bool all_ok = true;
  for (const uint64_t size_mib : sizes_mib) {
    const std::wstring dump = work + L"\\large.dmp";
    if (!bench::WriteDumpLikeFile(dump, size_mib * 1024 * 1024)) {
      fprintf(stderr, "cannot write %ls\n", dump.c_str());
      return 1;
    }
    const std::wstring database_path = work + L"\\db_" + std::to_wstring(size_mib);
    std::unique_ptr<faultbay::CrashReportDatabase> database =
        faultbay::CrashReportDatabase::Create(database_path, true);
    if (!database || !database->GetSettingsObject()->SetUploadsEnabled(true)) return 1;
    const std::wstring pipe = L"\\\\.\\pipe\\handler_upload_bench_" +
                              std::to_wstring(GetCurrentProcessId()) + L"_" +
                              std::to_wstring(size_mib);
    std::optional<PROCESS_INFORMATION> handler =
        Start(CommandLine::QuoteArgument(KestrelPath()) +
              L" --type=faultbay-handler --no-rate-limit --pipe-name=" + pipe + L" " +
              CommandLine::QuoteArgument(L"--database=" + database_path) + L" --url=" + server +
              L"/sink");
    if (!handler) return 1;
    base::win::ScopedHandle handler_process(handler->hProcess);
    base::win::ScopedHandle handler_thread(handler->hThread);
    const bool serving = kestrel_test::WaitForPipeServer(pipe, 45000, [&] {
      faultbay::RegistrationReply reply;
      return faultbay::SendToHandlerServer(pipe, faultbay::HandlerRequest::Ping(), &reply);
    });
    if (!serving) {
      TerminateProcess(handler_process.get(), 1);
      return 1;
    }
    std::unique_ptr<faultbay::CrashReportDatabaseWin> watcher =
        faultbay::CrashReportDatabaseWin::Open(database_path, false);
    if (!watcher) return 1;
    Sleep(1000);  // the handler's first pass (nothing pending) is over

    // A one-thread client that crashes: its report is captured and uploaded at once.
    auto crash_client = [&](int index) {
      const std::wstring mapping_name = L"Local\\handler_upload_bench_" +
                                        std::to_wstring(GetCurrentProcessId()) + L"_" +
                                        std::to_wstring(size_mib) + L"_" + std::to_wstring(index);
      base::win::ScopedHandle mapping(CreateFileMappingW(
          INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(Shared), mapping_name.c_str()));
      base::win::ScopedMappedView view(MapViewOfFile(mapping.get(), FILE_MAP_ALL_ACCESS, 0, 0, 0));
      if (!view.is_valid()) return false;
      auto* shared = static_cast<Shared*>(view.get());
      std::optional<PROCESS_INFORMATION> client =
          Start(CommandLine::QuoteArgument(SelfPath()) + L" --client=" + pipe + L" --mapping=" +
                mapping_name + L" --threads=1");
      if (!client) return false;
      base::win::ScopedHandle client_process(client->hProcess);
      base::win::ScopedHandle client_thread(client->hThread);
      while (InterlockedCompareExchange(&shared->ready, 0, 0) == 0) {
        if (WaitForSingleObject(client_process.get(), 1) == WAIT_OBJECT_0) return false;
      }
      InterlockedExchange(&shared->go, 1);
      return true;
    };
    // A first small report makes the handler load and use everything an upload needs
    // (WinHTTP among it) before it is measured at rest.
    if (!crash_client(-1)) return 1;
    for (int i = 0; i < 3000; ++i) {
      std::vector<faultbay::CrashReportDatabaseWin::RecordWithState> all;
      if (watcher->ListAllReports(&all) == faultbay::DatabaseStatus::kOk && all.size() == 1 &&
          all[0].record.uploaded) {
        break;
      }
      Sleep(10);
    }
    Sleep(500);

    std::vector<UploadRun> results;
    double last_sink_index = -1;
    for (int run = 0; run < runs; ++run) {
      UploadRun r;
      r.deflate_s = DeflateFileSeconds(dump, 4096, &r.deflate_bytes);
      uint64_t large_reads_bytes = 0;
      r.deflate_large_reads_s = DeflateFileSeconds(dump, 64 * 1024, &large_reads_bytes);
      const size_t already = 1 + static_cast<size_t>(run) * 2;
      if (!AddReportFromFile(database.get(), dump)) return 1;
      Sleep(500);
      std::vector<double> ws, priv;
      for (int i = 0; i < 5; ++i) {
        const MemorySample m = SampleMemory(handler_process.get());
        ws.push_back(m.working_set_mib);
        priv.push_back(m.private_mib);
        Sleep(100);
      }
      r.idle = {Median(ws), Median(priv)};

      if (!crash_client(run)) return 1;
      // Both reports (the small one and the large one) uploaded.
      const int64_t deadline = Qpc() + static_cast<int64_t>(Frequency() * 900);
      bool done = false;
      // The memory is taken from the moment the server receives the first body on: the
      // capture before the uploads is not theirs. The server is asked only until then,
      // so that its queries do not slow the upload.
      const std::string receiving_url = WideToUTF8(server) + "/receiving";
      bool uploading = false;
      while (Qpc() < deadline && !done) {
        if (!uploading) {
          std::optional<kestrel_test::JsonValue> receiving =
              kestrel_test::FetchJson(receiving_url);
          uploading = receiving && receiving->number >= 1;
        }
        const MemorySample m = SampleMemory(handler_process.get());
        if (uploading) {
          r.peak.working_set_mib = std::max(r.peak.working_set_mib, m.working_set_mib);
          r.peak.private_mib = std::max(r.peak.private_mib, m.private_mib);
        }
        std::vector<faultbay::CrashReportDatabaseWin::RecordWithState> all;
        if (watcher->ListAllReports(&all) == faultbay::DatabaseStatus::kOk) {
          size_t uploaded = 0;
          for (const auto& report : all) uploaded += report.record.uploaded ? 1 : 0;
          done = uploaded >= already + 2;
        }
        Sleep(5);
      }
      // The handler may have its answer (an early one, under Wine) before the server has
      // read the last body byte: wait for a request newer than the last run's that holds
      // the large report's body.
      std::optional<kestrel_test::JsonValue> sink;
      for (int i = 0; i < 1000 && done; ++i) {
        sink = kestrel_test::FetchJson(WideToUTF8(server) + "/sink/last");
        if (sink && (*sink)["index"].number > last_sink_index &&
            (*sink)["body_bytes"].number > r.deflate_bytes / 2.0) {
          break;
        }
        sink.reset();
        Sleep(10);
      }
      if (sink) last_sink_index = (*sink)["index"].number;
      if (done && sink && (*sink)["errors"].array.empty()) {
        r.wire_s = (*sink)["last_body_byte_time"].number - (*sink)["first_body_byte_time"].number;
        r.body_bytes = static_cast<uint64_t>((*sink)["body_bytes"].number);
      }
      printf("%4llu MiB, run %d: deflate alone %.3f s (%.1f MiB out; %.3f s with 64 KiB reads); "
             "upload wire time %.3f s "
             "(%.1f MiB body); handler working set %.1f -> %.1f MiB, private %.1f -> %.1f MiB\n",
             static_cast<unsigned long long>(size_mib), run, r.deflate_s,
             r.deflate_bytes / 1048576.0, r.deflate_large_reads_s, r.wire_s, r.body_bytes / 1048576.0,
             r.idle.working_set_mib, r.peak.working_set_mib, r.idle.private_mib,
             r.peak.private_mib);
      fflush(stdout);
      results.push_back(r);
    }
    TerminateProcess(handler_process.get(), 0);
    WaitForSingleObject(handler_process.get(), 10000);
    watcher.reset();
    database.reset();
    DeleteFileW(dump.c_str());

    std::vector<double> ratios, ratios_large_reads, wire, deflate, deflate_large_reads,
        growth_ws, growth_private;
    bool ok = true;
    for (const UploadRun& r : results) {
      ok = ok && r.wire_s > 0 && r.deflate_s > 0;
      if (r.wire_s > 0 && r.deflate_s > 0) ratios.push_back(r.deflate_s / r.wire_s);
      if (r.wire_s > 0 && r.deflate_large_reads_s > 0) {
        ratios_large_reads.push_back(r.deflate_large_reads_s / r.wire_s);
      }
      deflate_large_reads.push_back(r.deflate_large_reads_s);
      wire.push_back(r.wire_s);
      deflate.push_back(r.deflate_s);
      growth_ws.push_back(r.peak.working_set_mib - r.idle.working_set_mib);
      growth_private.push_back(r.peak.private_mib - r.idle.private_mib);
    }
    all_ok = all_ok && ok;
    const double ratio = Median(ratios);
    const double worst_ws = *std::max_element(growth_ws.begin(), growth_ws.end());
    const double worst_private = *std::max_element(growth_private.begin(), growth_private.end());
    const double ratio_large_reads = ratios_large_reads.empty() ? 0.0 : Median(ratios_large_reads);
    printf("%llu MiB dump, %d runs (medians): deflate alone %.3f s, upload wire time %.3f s, "
           "throughput ratio %.3f (target >= 1.0); against deflate with 64 KiB reads (%.3f s) "
           "%.3f; handler memory during the upload above "
           "idle, worst run: working set %+.2f MiB, private %+.2f MiB (target <= 4)\n\n",
           static_cast<unsigned long long>(size_mib), runs, Median(deflate), Median(wire), ratio,
           Median(deflate_large_reads), ratio_large_reads, worst_ws, worst_private);
    const std::string which = "(" + std::to_string(size_mib) + "_MiB_dump)";
    const double mib = static_cast<double>(size_mib);
    PrintBenchResult({"upload_end_to_end", "wire_throughput" + which, mib / Median(wire), "MiB/s",
                      "zlib_deflate_same_file_same_level", mib / Median(deflate), ratio, ">=1.0"});
    PrintBenchResult({"upload_end_to_end", "wire_throughput" + which, mib / Median(wire), "MiB/s",
                      "zlib_deflate_same_file_same_level_64KiB_reads",
                      mib / Median(deflate_large_reads), ratio_large_reads, "-"});
    PrintBenchResult({"upload_end_to_end", "handler_working_set_above_idle" + which, worst_ws,
                      "MiB", "idle_handler", 0.0, 0.0, "<=4_MiB"});
    PrintBenchResult({"upload_end_to_end", "handler_private_bytes_above_idle" + which,
                      worst_private, "MiB", "idle_handler", 0.0, 0.0, "<=4_MiB"});
  }
  return all_ok ? 0 : 1;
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
  if (command_line.ContainsSwitch("upload-mib")) {
    std::vector<uint64_t> sizes;
    const std::wstring list = command_line.SwitchValueNative("upload-mib");
    for (size_t at = 0; at < list.size();) {
      const size_t comma = std::min(list.find(L',', at), list.size());
      const uint64_t size = wcstoull(list.substr(at, comma - at).c_str(), nullptr, 10);
      if (size > 0) sizes.push_back(size);
      at = comma + 1;
    }
    if (sizes.empty()) {
      fprintf(stderr, "--upload-mib=N[,M...] wants sizes in MiB\n");
      return 2;
    }
    return RunUploadBenchmark(sizes, runs);
  }
  return RunBenchmark(runs, threads);
}
