// Benchmark of the report upload body: the gzip-compressed multipart body of a large
// dump, pulled through the body streams exactly as the HTTP transport pulls it, against
// zlib's own deflate of the same bytes at the same settings, in the same run.
//
//   upload_bench.exe [--size-mib=200] [--runs=1] [--dir=PATH]
//
// Each measurement runs in a fresh child process of this program, so that its peak
// working set is its own: "idle" only opens the dump (the baseline for memory),
// "zlib" deflates the file in 4 KiB blocks into a 32 KiB buffer (level -1, 31 window
// bits, memory level 8: the upload's settings), "body" builds the upload's multipart
// body with MultipartBuilder and frames it in chunks as the transport does, into a sink
// in memory. With FAULTBAY_COLLECTION_SERVER set (run it under
// standins/with_collection_server.py), "http" also sends the body through WinHTTP to
// the server's /sink, which checks the chunk framing and keeps nothing. With --runs=N
// the measurements take turns N times, each figure is that of its median run, and the
// throughput ratio is the median of the rounds' ratios.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "bench/bench_dump_file_win.h"
#include "bench/bench_result.h"
#include "faultbay/util/file_reader_win.h"
#include "faultbay/util/file_writer_win.h"
#include "faultbay/util/net/concurrent_body_stream_win.h"
#include "faultbay/util/net/http_multipart_builder.h"
#include "faultbay/util/net/http_transport.h"

#include <psapi.h>

namespace {

using faultbay::FileReader;

// The child writes this struct to a file as raw bytes and the parent reads it back the same way,
// so its members must stay plain values: no strings, pointers or containers. `ok` starts false, so
// every early return counts as a failed measurement.
struct Result {
  double seconds = 0;
  uint64_t input_bytes = 0;
  uint64_t output_bytes = 0;
  uint64_t peak_working_set = 0;
  uint64_t peak_private = 0;
  bool ok = false;
};

// Seconds on the performance counter, whose zero point is arbitrary; only the difference of two
// calls means anything.
double Now() {
  LARGE_INTEGER f, c;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&c);
  return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

// Both figures are peaks since the process started, so this can be called once, after the work.
// When the query fails they keep their zeros and `ok` is not touched.
void FillMemoryCounters(Result* result) {
  PROCESS_MEMORY_COUNTERS_EX counters = {};
  counters.cb = sizeof(counters);
  // The extended struct begins with the fields of the basic one, which makes the cast valid; the
  // size passed tells the function which of the two it got.
  if (GetProcessMemoryInfo(GetCurrentProcess(),
                           reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                           sizeof(counters))) {
    result->peak_working_set = counters.PeakWorkingSetSize;
    result->peak_private = counters.PeakPagefileUsage;
  }
}

Result RunIdle(const std::wstring& path) {
  Result r;
  FileReader reader;
  r.ok = reader.Open(path);
  FillMemoryCounters(&r);
  return r;
}

Result RunZlib(const std::wstring& path) {
  Result r;
  FileReader reader;
  if (!reader.Open(path)) return r;
  const double start = Now();
  // Zeroing selects zlib's default allocator and leaves `avail_in` at 0, which makes the first
  // pass of the loop read from the file.
  z_stream z = {};
  // 31 is 15 + 16: a 32 KiB window with a gzip header and trailer instead of zlib's own. If these
  // settings drift from the upload's, the ratios no longer compare like with like.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return r;
  }
  std::vector<uint8_t> in(4096), out(32768);
  int flush = Z_NO_FLUSH;
  int status = Z_OK;
  do {
    // Input left over means deflate stopped because the output buffer was full, so it is called
    // again before the next read. After end of file, `flush` stays Z_FINISH and nothing more is
    // read; further passes only drain what zlib still holds.
    if (z.avail_in == 0 && flush == Z_NO_FLUSH) {
      faultbay::FileOperationResult n = reader.Read(in.data(), in.size());
      // `status` is still Z_OK or Z_BUF_ERROR here, not Z_STREAM_END, so a read error ends as a
      // failed run.
      if (n < 0) break;
      if (n == 0) flush = Z_FINISH;
      z.next_in = in.data();
      z.avail_in = static_cast<uInt>(n);
      r.input_bytes += static_cast<uint64_t>(n);
    }
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    status = deflate(&z, flush);
    // Only the count is kept; the next pass overwrites the buffer. With 32000 of the 32768 bytes
    // still free, this adds 768.
    r.output_bytes += out.size() - z.avail_out;
  } while (status == Z_OK || status == Z_BUF_ERROR);
  deflateEnd(&z);
  r.seconds = Now() - start;
  r.ok = status == Z_STREAM_END;
  FillMemoryCounters(&r);
  return r;
}

// Shared by the in-memory and the HTTP measurement, so both send the same fields. The body reads
// through `dump`, so callers keep that reader open and alive until the body is finished.
std::unique_ptr<faultbay::HttpBodyStream> BuildUploadBody(faultbay::MultipartBuilder* builder,
                                                          FileReader* dump) {
  builder->EnableGzip(true);
  builder->AddFormField("prod", "Kestrel");
  builder->AddFormField("ver", "1.2.3");
  builder->AddFormField("guid", "0123abcd-4567-4890-a1b2-c3d4e5f60718");
  builder->AddFileField("upload_file_minidump", "report.dmp", dump, "application/octet-stream");
  return builder->BuildBody();
}

Result RunBody(const std::wstring& path) {
  Result r;
  FileReader reader;
  if (!reader.Open(path)) return r;
  // The clock covers building the body as well as pulling it, just as the zlib run's covers
  // deflateInit2 and deflateEnd. Opening the file is outside both.
  const double start = Now();
  faultbay::MultipartBuilder builder;
  std::unique_ptr<faultbay::HttpBodyStream> body = BuildUploadBody(&builder, &reader);
  // As the transport: 32 KiB pieces, each framed as one chunk in one buffer.
  std::vector<uint8_t> buffer(32768 + 12);
  uint64_t checksum = 0;
  faultbay::HttpBodyRead n;
  // The data goes in at offset 10, leaving room in front for a size line of up to 10 characters
  // and two bytes behind for the closing line break. The loop ends on 0 at the end of the body and
  // on a negative value for an error.
  while ((n = body->ReadChunk(buffer.data() + 10, 32768)) > 0) {
    char size_line[16];
    const int length = snprintf(size_line, sizeof(size_line), "%llx\r\n",
                                static_cast<unsigned long long>(n));
    // The size line is placed to end right where the data begins, so the chunk is contiguous
    // without moving the data. For n = 32768 the line is "8000\r\n", 6 characters, copied to
    // offsets 4 to 9; the closing "\r\n" then fills offsets 32778 and 32779, the last two of the
    // buffer.
    memcpy(buffer.data() + 10 - length, size_line, static_cast<size_t>(length));
    memcpy(buffer.data() + 10 + n, "\r\n", 2);
    checksum += buffer[10] + buffer[10 + n - 1];  // the sink looks at what it got
    r.output_bytes += static_cast<uint64_t>(n);
  }
  r.seconds = Now() - start;
  // `n` separates a finished body from a read error. Testing `checksum` also gives the bytes read
  // a use, and it is nonzero for a gzip body, whose first byte is 0x1f.
  r.ok = n == 0 && checksum != 0;
  // The reader's position after the run is the number of dump bytes the body consumed. Form fields
  // and part headers are not counted.
  r.input_bytes = static_cast<uint64_t>(reader.Seek(0, faultbay::FileSeekOrigin::kCurrent));
  FillMemoryCounters(&r);
  return r;
}

Result RunHttp(const std::wstring& path, const std::string& server, bool concurrent) {
  Result r;
  // Declared before the transport, and so destroyed after it and the body stream it takes over,
  // which reads from this reader.
  FileReader reader;
  if (!reader.Open(path)) return r;
  const double start = Now();
  faultbay::MultipartBuilder builder;
  std::unique_ptr<faultbay::HttpBodyStream> body = BuildUploadBody(&builder, &reader);
  std::unique_ptr<faultbay::HttpTransport> http = faultbay::HttpTransport::Create();
  faultbay::HttpHeaders headers;
  builder.FillContentHeaders(&headers);
  for (const auto& [name, value] : headers) http->SetHeader(name, value);
  if (concurrent) {
    // As the upload thread sends it: compressed on a thread of its own meanwhile.
    body = std::make_unique<faultbay::ConcurrentBodyStream>(std::move(body),
                                                             faultbay::ConcurrentBodyStream::StopCheck());
  }
  http->SetBodyStream(std::move(body));
  http->SetUrl(server + "/sink");
  http->SetTimeout(600.0);
  std::string response;
  r.ok = http->Execute(&response);
  r.seconds = Now() - start;
  // The sink's reply is expected to start with a decimal byte count. A reply without leading
  // digits gives 0, which `wmain` treats as "count not reported" rather than as a failure.
  r.output_bytes = strtoull(response.c_str(), nullptr, 10);
  r.input_bytes = static_cast<uint64_t>(reader.Seek(0, faultbay::FileSeekOrigin::kCurrent));
  FillMemoryCounters(&r);
  return r;
}

std::wstring SelfPath() {
  wchar_t buffer[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return std::wstring(buffer, n);
}

// Runs this program as `--child=MODE` and reads the result it writes.
Result RunChild(const std::wstring& mode, const std::wstring& dump, const std::wstring& dir) {
  Result r;
  const std::wstring result_path = dir + L"\\result-" + mode + L".bin";
  // Removes the result of an earlier round or run; otherwise a child that died before writing
  // would appear to have delivered that old result.
  DeleteFileW(result_path.c_str());
  // The order mode, dump, result path must match what `wmain` hands to `ChildMain`. The quotes
  // keep paths with spaces in one argument each, so that the child sees exactly four.
  std::wstring command = L"\"" + SelfPath() + L"\" --child=" + mode + L" \"" + dump + L"\" \"" +
                         result_path + L"\"";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  // CreateProcessW may write into the command line, hence the mutable `data()`. The null
  // environment lets the child inherit FAULTBAY_COLLECTION_SERVER, which it looks up for itself.
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &info)) {
    fprintf(stderr, "CreateProcess failed: %lu\n", GetLastError());
    return r;
  }
  base::win::ScopedHandle process(info.hProcess);
  base::win::ScopedHandle thread(info.hThread);
  WaitForSingleObject(process.get(), INFINITE);
  FileReader reader;
  // The exit code is not consulted: a complete result file is the evidence. A short read may have
  // filled part of `r`, so failure returns a fresh, failed Result instead.
  if (reader.Open(result_path) && reader.ReadExactly(&r, sizeof(r))) return r;
  return Result();
}

int ChildMain(const std::wstring& mode, const std::wstring& dump, const std::wstring& out) {
  Result r;
  char server[256];
  // Returns 0 when the variable is not set and the size needed, terminator included, when the
  // buffer is too small. The value is therefore usable only for 0 < n < 256.
  DWORD n = GetEnvironmentVariableA("FAULTBAY_COLLECTION_SERVER", server, sizeof(server));
  // A mode that matches none of these, or an HTTP mode without a usable server, leaves `r` in its
  // failed default, which is still written out.
  if (mode == L"idle") r = RunIdle(dump);
  if (mode == L"zlib") r = RunZlib(dump);
  if (mode == L"body") r = RunBody(dump);
  if (mode == L"http" && n > 0 && n < sizeof(server)) r = RunHttp(dump, std::string(server, n), false);
  if (mode == L"http_concurrent" && n > 0 && n < sizeof(server)) {
    r = RunHttp(dump, std::string(server, n), true);
  }
  faultbay::FileWriter writer;
  if (!writer.Open(out, faultbay::FileWriteMode::kTruncateOrCreate)) return 1;
  // Exit code 0 says that the result was written, not that the measurement succeeded; that is in
  // `r.ok`.
  return writer.Write(&r, sizeof(r)) ? 0 : 1;
}

double MiB(uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

void Print(const char* name, const Result& r) {
  printf("%-44s %s  %7.2f s  %7.1f MiB/s in  out %7.1f MiB  peak working set %6.1f MiB  "
         "peak private %6.1f MiB\n",
         name, r.ok ? "ok    " : "FAILED", r.seconds,
         r.seconds > 0 ? MiB(r.input_bytes) / r.seconds : 0.0, MiB(r.output_bytes),
         MiB(r.peak_working_set), MiB(r.peak_private));
}

// The run with the median time; failed when any run failed.
Result MedianRun(std::vector<Result> runs) {
  // Guards the index below, which would be out of range for an empty vector.
  if (runs.empty()) return Result();
  const bool all_ok = std::all_of(runs.begin(), runs.end(), [](const Result& r) { return r.ok; });
  std::sort(runs.begin(), runs.end(),
            [](const Result& a, const Result& b) { return a.seconds < b.seconds; });
  // With an even count this is the slower of the middle two: of 4 runs, index 2, the third
  // fastest. The whole run is taken, so its time, sizes and memory peaks belong together.
  Result median = runs[runs.size() / 2];
  median.ok = all_ok;
  return median;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // The child command line is recognised before normal option parsing. The lengths given to
  // wcsncmp here and below, and the offsets added to the argument, are the prefix lengths and must
  // change with the prefixes.
  if (argc == 4 && wcsncmp(argv[1], L"--child=", 8) == 0) {
    return ChildMain(argv[1] + 8, argv[2], argv[3]);
  }
  uint64_t size_mib = 200;
  int runs = 1;
  std::wstring dir;
  for (int i = 1; i < argc; ++i) {
    if (wcsncmp(argv[i], L"--size-mib=", 11) == 0) size_mib = wcstoull(argv[i] + 11, nullptr, 10);
    // At least one round, also for 0, negative or non-numeric values, so that every vector of runs
    // that gets used has an entry.
    if (wcsncmp(argv[i], L"--runs=", 7) == 0) runs = std::max(1, _wtoi(argv[i] + 7));
    if (wcsncmp(argv[i], L"--dir=", 6) == 0) dir = argv[i] + 6;
  }
  if (dir.empty()) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // GetTempPathW returns a path that ends in a backslash, so the name is appended directly.
    dir = std::wstring(temp) + L"upload_bench";
  }
  // The result is ignored because the directory may already exist. If it could not be created,
  // writing the dump below fails and reports it.
  CreateDirectoryW(dir.c_str(), nullptr);
  const std::wstring dump = dir + L"\\report.dmp";
  printf("writing a %llu MiB dump...\n", static_cast<unsigned long long>(size_mib));
  if (!bench::WriteDumpLikeFile(dump, size_mib * 1024 * 1024)) {
    fprintf(stderr, "could not write %ls\n", dump.c_str());
    return 1;
  }

  const bool with_http = getenv("FAULTBAY_COLLECTION_SERVER") != nullptr;
  std::vector<Result> idle_runs, zlib_runs, body_runs, http_runs, concurrent_runs;
  // Index `run` denotes the same round in every vector; the per-round ratios below depend on that.
  for (int run = 0; run < runs; ++run) {
    idle_runs.push_back(RunChild(L"idle", dump, dir));
    zlib_runs.push_back(RunChild(L"zlib", dump, dir));
    body_runs.push_back(RunChild(L"body", dump, dir));
    if (with_http) http_runs.push_back(RunChild(L"http", dump, dir));
    if (with_http) concurrent_runs.push_back(RunChild(L"http_concurrent", dump, dir));
  }
  const Result idle = MedianRun(idle_runs);
  const Result zlib = MedianRun(zlib_runs);
  const Result body = MedianRun(body_runs);
  const Result http = with_http ? MedianRun(http_runs) : Result();
  const Result concurrent = with_http ? MedianRun(concurrent_runs) : Result();
  // The throughput ratio of each round (zlib's time over the body's), and their
  // median: a burst of load on a shared machine then slows both sides of one round.
  std::vector<double> round_ratios;
  for (int run = 0; run < runs; ++run) {
    // All runs read the same dump, so the ratio of times is the ratio of throughputs: zlib 9 s and
    // body 10 s give 0.9, and above 1 the body is faster. Rounds with a failure are left out.
    if (zlib_runs[run].ok && body_runs[run].ok && body_runs[run].seconds > 0) {
      round_ratios.push_back(zlib_runs[run].seconds / body_runs[run].seconds);
    }
  }
  std::sort(round_ratios.begin(), round_ratios.end());
  const double median_ratio = round_ratios.empty() ? 0.0 : round_ratios[round_ratios.size() / 2];
  if (runs > 1) printf("median of %d runs each\n", runs);

  Print("idle (dump opened, nothing read)", idle);
  Print("baseline: zlib deflate, same settings", zlib);
  Print("multipart gzip body, chunked, in-memory sink", body);
  if (with_http) {
    Print("same body through WinHTTP to local /sink", http);
    Print("same, compressed on a second thread meanwhile", concurrent);
    if (http.ok && http.output_bytes == 0) {
      printf("  (the sink answered before the body, as it must with Wine's WinHTTP, so it\n"
             "   could not report the byte count; it checked the chunk framing throughout)\n");
    }
  }
  printf("\n");
  if (zlib.ok && body.ok) {
    // This divides the times of the two median runs, which may come from different rounds, so with
    // several rounds it can differ from the median ratio printed next.
    printf("throughput ratio body / zlib: %.3f (target >= 0.9)\n", zlib.seconds / body.seconds);
    if (runs > 1) printf("  median of the rounds' ratios: %.3f\n", median_ratio);
    printf("compressed size body / zlib: %.4f\n",
           static_cast<double>(body.output_bytes) / static_cast<double>(zlib.output_bytes));
  }
  printf("peak working set above idle: zlib %+.2f MiB, body %+.2f MiB", 
         MiB(zlib.peak_working_set) - MiB(idle.peak_working_set),
         MiB(body.peak_working_set) - MiB(idle.peak_working_set));
  if (with_http) {
    printf(", http %+.2f MiB, concurrent %+.2f MiB",
           MiB(http.peak_working_set) - MiB(idle.peak_working_set),
           MiB(concurrent.peak_working_set) - MiB(idle.peak_working_set));
  }
  printf(" (target <= 4 MiB)\n");
  printf("peak private bytes above idle: zlib %+.2f MiB, body %+.2f MiB",
         MiB(zlib.peak_private) - MiB(idle.peak_private),
         MiB(body.peak_private) - MiB(idle.peak_private));
  if (with_http) {
    printf(", http %+.2f MiB, concurrent %+.2f MiB", MiB(http.peak_private) - MiB(idle.peak_private),
           MiB(concurrent.peak_private) - MiB(idle.peak_private));
  }
  printf("\n");
  auto throughput = [](const Result& r) {
    return r.seconds > 0 ? MiB(r.input_bytes) / r.seconds : 0.0;
  };
  if (zlib.ok && body.ok) {
    // The ratio passed on is the median of the rounds' ratios, not the quotient of the two
    // throughputs beside it.
    PrintBenchResult({"upload", "gzip_multipart_body_throughput", throughput(body), "MiB/s",
                      "zlib_deflate_same_settings", throughput(zlib), median_ratio, ">=0.9"});
    PrintBenchResult({"upload", "body_compressed_size", MiB(body.output_bytes), "MiB",
                      "zlib_deflate_same_settings", MiB(zlib.output_bytes),
                      static_cast<double>(body.output_bytes) / static_cast<double>(zlib.output_bytes),
                      "-"});
    // Growth is the difference between peaks of separate processes, so it can come out as zero or
    // negative; the ratio below then falls back to 0.
    const double body_growth = MiB(body.peak_working_set) - MiB(idle.peak_working_set);
    const double zlib_growth = MiB(zlib.peak_working_set) - MiB(idle.peak_working_set);
    PrintBenchResult({"upload", "body_peak_working_set_above_idle", body_growth, "MiB",
                      "zlib_deflate_same_settings", zlib_growth,
                      zlib_growth > 0 ? body_growth / zlib_growth : 0.0, "<=4_MiB"});
  }
  if (with_http && http.ok && zlib.ok) {
    PrintBenchResult({"upload", "body_through_winhttp_throughput", throughput(http), "MiB/s",
                      "zlib_deflate_same_settings", throughput(zlib), zlib.seconds / http.seconds,
                      "-"});
  }
  // No child needs the dump any more, and the figures still to be printed are already in memory.
  // The directory and the small result files stay behind.
  DeleteFileW(dump.c_str());
  if (with_http && concurrent.ok && zlib.ok) {
    PrintBenchResult({"upload", "body_through_winhttp_compressed_meanwhile_throughput",
                      throughput(concurrent), "MiB/s", "zlib_deflate_same_settings",
                      throughput(zlib), zlib.seconds / concurrent.seconds, "-"});
  }
  // The exit code tells whether the measurements worked, not whether the targets were met: a ratio
  // of 0.5 still returns 0. The HTTP runs count only when a server was configured.
  return zlib.ok && body.ok && (!with_http || (http.ok && concurrent.ok)) ? 0 : 1;
}
