// Launcher start-up benchmark: the time from process creation to the main module's
// entry for kestrel.exe in the browser role, against a minimal executable that loads
// the same stand-in module and calls the same entry (launcher_baseline.exe), both
// measured in the same run, interleaved.
//
//   launcher_bench.exe [iterations]      (default 30)
//
// The time is taken from just before CreateProcessW to the performance-counter value
// the stand-in module reads first thing in its entry (the counter is system-wide).
// Prints both medians and their ratio (kestrel / baseline); the target is at most 1.2.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/win/windows_include.h"
#include "quasar/app/kestrel_version.h"
#include "quasar/app/test_install_win.h"
#include "test/child_process.h"

namespace {

bool Copy(const std::wstring& from, const std::wstring& to) {
  return CopyFileW(from.c_str(), to.c_str(), FALSE) != FALSE;
}

std::optional<int64_t> EntryCounter(const std::wstring& report_path) {
  std::optional<std::string> text = kestrel_test::ReadFileBytes(report_path);
  if (!text) return std::nullopt;
  quasar_test::Report report = quasar_test::ParseReport(*text);
  auto it = report.find("qpc_at_entry");
  if (it == report.end()) return std::nullopt;
  return std::stoll(it->second);
}

// Microseconds from CreateProcessW to the module's entry, or nullopt on failure.
std::optional<double> TimeOneStart(const std::wstring& exe, const std::wstring& report_path,
                                   const std::vector<std::wstring>& env, int64_t frequency) {
  DeleteFileW(report_path.c_str());
  quasar_test::RunOptions options;
  options.env = env;
  LARGE_INTEGER before;
  QueryPerformanceCounter(&before);
  std::optional<kestrel_test::ChildProcess> child =
      quasar_test::StartProcess(L"\"" + exe + L"\"", options);
  if (!child) return std::nullopt;
  std::optional<uint32_t> code = child->WaitForExit(30000);
  if (!code || *code != 0) return std::nullopt;
  std::optional<int64_t> entry = EntryCounter(report_path);
  if (!entry) return std::nullopt;
  return static_cast<double>(*entry - before.QuadPart) * 1e6 / static_cast<double>(frequency);
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, atoi(argv[1])) : 30;
  kestrel_test::ScopedTempDir dir;
  if (!dir.ok()) return 1;
  const std::wstring root = dir.path();
  const std::wstring version_dir = root + L"\\" KESTREL_VERSION_WSTRING;
  CreateDirectoryW(version_dir.c_str(), nullptr);
  const std::wstring bin = quasar_test::BuildBinDir();
  if (!Copy(bin + L"\\kestrel.exe", root + L"\\kestrel.exe") ||
      !Copy(quasar_test::StandinPath(L"quasar_elf.dll"), root + L"\\quasar_elf.dll") ||
      !Copy(quasar_test::StandinPath(L"quasar.dll"), version_dir + L"\\quasar.dll") ||
      !Copy(kestrel_test::SelfDir() + L"launcher_baseline.exe", root + L"\\launcher_baseline.exe")) {
    fprintf(stderr, "could not lay out the install\n");
    return 1;
  }
  const std::wstring report = root + L"\\report.txt";
  // A suffix of its own: no running browser can take the hand-off.
  const std::vector<std::wstring> env = {
      L"KESTREL_STANDIN_REPORT=" + report,
      L"KESTREL_STANDIN_INSTALL_SUFFIX=" + quasar_test::UniqueInstallSuffix(),
      L"KESTREL_STANDIN_EXIT_CODE=0"};
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);

  const std::wstring kestrel = root + L"\\kestrel.exe";
  const std::wstring baseline = root + L"\\launcher_baseline.exe";
  // Warm the file cache and the system DLLs once for each.
  if (!TimeOneStart(kestrel, report, env, frequency.QuadPart) ||
      !TimeOneStart(baseline, report, env, frequency.QuadPart)) {
    fprintf(stderr, "a warm-up start failed\n");
    return 1;
  }
  std::vector<double> kestrel_us;
  std::vector<double> baseline_us;
  for (int i = 0; i < iterations; ++i) {
    std::optional<double> k = TimeOneStart(kestrel, report, env, frequency.QuadPart);
    std::optional<double> b = TimeOneStart(baseline, report, env, frequency.QuadPart);
    if (!k || !b) {
      fprintf(stderr, "start %d failed\n", i);
      return 1;
    }
    kestrel_us.push_back(*k);
    baseline_us.push_back(*b);
  }
  const double k = Median(kestrel_us);
  const double b = Median(baseline_us);
  printf("launcher start to entry, %d starts each (median):\n", iterations);
  printf("  kestrel.exe (browser role)  %10.0f us\n", k);
  printf("  launcher_baseline.exe       %10.0f us\n", b);
  printf("  ratio kestrel/baseline      %10.3f  (target <= 1.2)\n", k / b);
  return 0;
}
