// Launcher start-up benchmark: the time from process creation to the main module's
// entry for kestrel.exe in the browser role, against a minimal executable that loads
// the same stand-in module and calls the same entry (launcher_baseline.exe), both
// measured in the same run, interleaved.
//
//   launcher_bench.exe [iterations [kestrel arguments...]]   (default 30, none)
//
// The time is taken from just before CreateProcessW to the performance-counter value
// the stand-in module reads first thing in its entry (the counter is system-wide).
// A third series runs the baseline with --find-window: it also makes the one window
// lookup a browser start needs, which under Wine loads the display driver.
// Prints the medians and the fastest starts of both and their ratios (kestrel /
// baseline); the target is at most 1.2. On a busy machine the fastest starts are the
// steadier figure.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/win/windows_include.h"
#include "bench/bench_result.h"
#include "quasar/app/kestrel_version.h"
#include "quasar/app/test/test_install_win.h"
#include "test/child_process.h"

namespace {

// The build tree's bin\ (kestrel.exe, and the stand-ins in bin\standins\), relative to
// this program's own directory.
std::wstring BuildBinDir() {
  std::wstring dir = kestrel_test::SelfDir() + KESTREL_LAUNCHER_TEST_BIN_REL;
  wchar_t full[MAX_PATH * 4];
  DWORD n = GetFullPathNameW(dir.c_str(), MAX_PATH * 4, full, nullptr);
  return std::wstring(full, n);
}

[[nodiscard]] bool Copy(const std::wstring& from, const std::wstring& to) {
  return CopyFileW(from.c_str(), to.c_str(), FALSE) != FALSE;
}

[[nodiscard]] std::optional<int64_t> EntryCounter(const std::wstring& report_path) {
  std::optional<std::string> text = kestrel_test::ReadFileBytes(report_path);
  if (!text) return std::nullopt;
  quasar::test::Report report = quasar::test::ParseReport(*text);
  auto it = report.find("qpc_at_entry");
  if (it == report.end()) return std::nullopt;
  return std::stoll(it->second);
}

// Microseconds from CreateProcessW to the module's entry, or nullopt on failure.
[[nodiscard]] std::optional<double> TimeOneStart(const std::wstring& command_line,
                                                 const std::wstring& report_path,
                                                 const std::vector<std::wstring>& env,
                                                 int64_t frequency) {
  DeleteFileW(report_path.c_str());
  quasar::test::RunOptions options;
  options.env = env;
  LARGE_INTEGER before;
  QueryPerformanceCounter(&before);
  std::optional<kestrel_test::ChildProcess> child =
      quasar::test::StartProcess(command_line, options);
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
  const std::wstring bin = BuildBinDir();
  if (!Copy(bin + L"\\kestrel.exe", root + L"\\kestrel.exe") ||
      !Copy(bin + L"\\standins\\quasar_elf.dll", root + L"\\quasar_elf.dll") ||
      !Copy(bin + L"\\standins\\quasar.dll", version_dir + L"\\quasar.dll") ||
      !Copy(kestrel_test::SelfDir() + L"launcher_baseline.exe", root + L"\\launcher_baseline.exe")) {
    fprintf(stderr, "could not lay out the install\n");
    return 1;
  }
  const std::wstring report = root + L"\\report.txt";
  // A suffix of its own: no running browser can take the hand-off.
  const std::vector<std::wstring> env = {
      L"KESTREL_STANDIN_REPORT=" + report,
      L"KESTREL_STANDIN_INSTALL_SUFFIX=" + quasar::test::UniqueInstallSuffix(),
      L"KESTREL_STANDIN_EXIT_CODE=0"};
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);

  std::wstring kestrel = L"\"" + root + L"\\kestrel.exe\"";
  for (int i = 2; i < argc; ++i) {
    kestrel += L" ";
    for (const char* p = argv[i]; *p; ++p) kestrel += static_cast<wchar_t>(*p);
  }
  const std::wstring baseline = L"\"" + root + L"\\launcher_baseline.exe\"";
  // Warm the file cache and the system DLLs once for each.
  if (!TimeOneStart(kestrel, report, env, frequency.QuadPart) ||
      !TimeOneStart(baseline, report, env, frequency.QuadPart)) {
    fprintf(stderr, "a warm-up start failed\n");
    return 1;
  }
  const std::wstring baseline_find = baseline + L" --find-window";
  std::vector<double> kestrel_us;
  std::vector<double> baseline_us;
  std::vector<double> baseline_find_us;
  for (int i = 0; i < iterations; ++i) {
    std::optional<double> k = TimeOneStart(kestrel, report, env, frequency.QuadPart);
    std::optional<double> b = TimeOneStart(baseline, report, env, frequency.QuadPart);
    std::optional<double> f = TimeOneStart(baseline_find, report, env, frequency.QuadPart);
    if (!k || !b || !f) {
      fprintf(stderr, "start %d failed\n", i);
      return 1;
    }
    kestrel_us.push_back(*k);
    baseline_us.push_back(*b);
    baseline_find_us.push_back(*f);
  }
  const double k = Median(kestrel_us);
  const double b = Median(baseline_us);
  const double k_min = *std::min_element(kestrel_us.begin(), kestrel_us.end());
  const double b_min = *std::min_element(baseline_us.begin(), baseline_us.end());
  printf("launcher start to entry, %d starts each, interleaved:\n", iterations);
  printf("  %-34s median %9.0f us   fastest %9.0f us\n",
         argc > 2 ? "kestrel.exe (given arguments)" : "kestrel.exe (browser role)", k, k_min);
  printf("  %-34s median %9.0f us   fastest %9.0f us\n", "launcher_baseline.exe", b, b_min);
  printf("  ratio kestrel/baseline             median %9.3f      fastest %9.3f  (target <= 1.2)\n",
         k / b, k_min / b_min);
  const double f = Median(baseline_find_us);
  const double f_min = *std::min_element(baseline_find_us.begin(), baseline_find_us.end());
  printf("  %-34s median %9.0f us   fastest %9.0f us\n", "launcher_baseline.exe --find-window",
         f, f_min);
  printf("  ratio kestrel/(baseline+find)      median %9.3f      fastest %9.3f\n", k / f,
         k_min / f_min);
  // A child role makes no window lookup, so it compares with the plain baseline; the
  // browser role makes the one lookup, so it compares with the baseline that makes it.
  if (argc > 2) {
    std::string arguments;
    for (int i = 2; i < argc; ++i) arguments += std::string(i > 2 ? " " : "") + argv[i];
    PrintBenchResult({"launcher", "start_to_entry_median(" + arguments + ")", k, "us",
                      "minimal_loader_median", b, k / b, "<=1.2"});
    PrintBenchResult({"launcher", "start_to_entry_fastest(" + arguments + ")", k_min, "us",
                      "minimal_loader_fastest", b_min, k_min / b_min, "<=1.2"});
  } else {
    PrintBenchResult({"launcher", "start_to_entry_median(browser_role)", k, "us",
                      "minimal_loader+find_window_median", f, k / f, "<=1.2"});
    PrintBenchResult({"launcher", "start_to_entry_fastest(browser_role)", k_min, "us",
                      "minimal_loader+find_window_fastest", f_min, k_min / f_min, "<=1.2"});
  }
  return 0;
}
