// Cost of the report database's whole-file metadata rewrite.
//
// For databases holding 10, 100 and 1000 reports (1 KiB dumps), measures the time of
// one FinishedWritingCrashReport (lock, load, append, rewrite the whole metadata file)
// and of one ListPendingReports (lock, load, check every dump file), next to the
// baseline of simply writing a file as large as the metadata file, in the same run
// and on the same disk.
//
//   database_bench [--reps=N]
#include <stdio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/logging.h"
#include "base/time/time_win.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "bench/bench_result.h"
#include "faultbay/client/crash_report_database.h"
#include "faultbay/util/file_io_win.h"
#include "faultbay/util/file_writer_win.h"
#include "faultbay/util/filesystem_win.h"

namespace faultbay {
namespace {

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

[[nodiscard]] bool CommitOne(CrashReportDatabase* db, double* micros, UUID* committed = nullptr) {
  std::unique_ptr<ReportDraft> draft;
  if (db->PrepareNewCrashReport(&draft) != DatabaseStatus::kOk) return false;
  static const std::string dump(1024, 'd');
  if (!draft->DumpWriter()->Write(dump.data(), dump.size())) return false;
  UUID uuid;
  int64_t start = base::NowMicros();
  DatabaseStatus status = db->FinishedWritingCrashReport(std::move(draft), &uuid);
  *micros = static_cast<double>(base::NowMicros() - start);
  if (committed) *committed = uuid;
  return status == DatabaseStatus::kOk;
}

// The baseline: create or truncate a file and write `bytes` bytes into it, as the
// metadata rewrite does, without the database around it.
double WriteFileOfSize(const std::wstring& path, size_t bytes) {
  std::string data(bytes, 'x');
  int64_t start = base::NowMicros();
  base::win::ScopedHandle file = OpenFileForReadAndWrite(path, FileWriteMode::kTruncateOrCreate);
  CHECK(file.is_valid());
  CHECK(WriteFileHandle(file.get(), data.data(), data.size()));
  file.Close();
  return static_cast<double>(base::NowMicros() - start);
}

int Main() {
  const CommandLine& command_line = *CommandLine::ForCurrentProcess();
  int reps = 21;
  if (auto v = CommandLine::ParseUnsignedDecimal(command_line.SwitchValueNative("reps"))) {
    reps = std::max<int>(1, static_cast<int>(*v));
  }

  wchar_t temp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, temp);
  CHECK(n > 0);
  std::wstring root = std::wstring(temp, n) + L"faultbay_database_bench_" +
                      std::to_wstring(GetCurrentProcessId());
  std::wstring base = root + L"\\db";
  CHECK(CreateDirectoryW(root.c_str(), nullptr));
  std::unique_ptr<CrashReportDatabase> db = CrashReportDatabase::Create(base, true);
  CHECK(db);

  printf("Report database: whole-file metadata rewrite (median of %d runs, microseconds)\n",
         reps);
  printf("baseline = create/truncate + write of a file as large as the metadata file\n");
  printf("load = lock and load only (FindReport of an absent UUID)\n\n");
  printf("%8s %10s %10s %10s %10s %10s %9s %9s %9s\n", "reports", "metadata", "commit",
         "list", "load", "baseline", "commit/b", "list/b", "load/b");

  std::vector<BenchResult> results;
  int committed = 0;
  for (int target : {10, 100, 1000}) {
    double ignored;
    while (committed < target) {
      CHECK(CommitOne(db.get(), &ignored));
      ++committed;
    }
    // Each measured commit is taken back (untimed) so that every one of them runs on a
    // database of exactly `target` reports.
    std::vector<double> commits;
    for (int i = 0; i < reps; ++i) {
      double micros = 0;
      UUID uuid;
      CHECK(CommitOne(db.get(), &micros, &uuid));
      commits.push_back(micros);
      CHECK(db->RemoveReport(uuid) == DatabaseStatus::kOk);
    }
    std::vector<double> lists;
    std::vector<ReportRecord> pending;
    for (int i = 0; i < reps; ++i) {
      int64_t start = base::NowMicros();
      CHECK(db->ListPendingReports(&pending) == DatabaseStatus::kOk);
      lists.push_back(static_cast<double>(base::NowMicros() - start));
    }
    CHECK(static_cast<int>(pending.size()) == committed);
    // Lock and load alone: a lookup of a UUID that is not there stats no file.
    std::vector<double> loads;
    UUID absent;
    absent.InitializeWithNew();
    for (int i = 0; i < reps; ++i) {
      ReportRecord record;
      int64_t start = base::NowMicros();
      CHECK(db->FindReport(absent, &record) == DatabaseStatus::kNotFound);
      loads.push_back(static_cast<double>(base::NowMicros() - start));
    }
    size_t metadata_size = static_cast<size_t>(GetFileSize(base + L"\\metadata").value_or(0));
    std::vector<double> baselines;
    for (int i = 0; i < reps; ++i) {
      baselines.push_back(WriteFileOfSize(root + L"\\baseline.bin", metadata_size));
    }
    double commit = Median(commits), list = Median(lists), load = Median(loads),
           baseline = Median(baselines);
    printf("%8d %10zu %10.0f %10.0f %10.0f %10.0f %9.1f %9.1f %9.1f\n", committed,
           metadata_size, commit, list, load, baseline, commit / baseline, list / baseline,
           load / baseline);
    results.push_back({"database", "commit(" + std::to_string(committed) + "_reports)", commit,
                       "us", "file_write_same_size", baseline, commit / baseline, "-"});
    results.push_back({"database", "list(" + std::to_string(committed) + "_reports)", list, "us",
                       "file_write_same_size", baseline, list / baseline, "-"});
  }
  for (const BenchResult& result : results) PrintBenchResult(result);

  db.reset();
  (void)RemoveDirectoryTree(root);
  return 0;
}

}  // namespace
}  // namespace faultbay

int main() {
  CHECK(CommandLine::InitFromProcess());
  logging::LoggingSettings settings;
  settings.destinations = logging::LOG_TO_STDERR;
  (void)logging::ConfigureLogging(settings);
  return faultbay::Main();
}
