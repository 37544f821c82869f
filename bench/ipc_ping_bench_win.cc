// Cost of one Ping1 round trip over the sandbox IPC channel, next to a bare event
// ping-pong between the same two processes measured in the same run.
//
// This program is the broker: it starts itself suspended as the target, sets it up as a
// broker sets up a target (system-function table, shared section, IPC server) and
// resumes it. The target measures, in alternating series, ForwardCall(Ping1) round
// trips, served on the broker's wait pool; and SignalObjectAndWait round trips on an
// event pair, answered by a broker thread that waits on one event and sets the other.
// The per-round figure of each is the best series' mean; the ratio shown is the median
// of the series' own ratios. The target is at most 1.5x the bare ping-pong.
//
// The target hands its figures back through the delegate-data area of its shared
// section, where the broker also put the event handles and the round counts.
//
//   ipc_ping_bench.exe [--series=N] [--rounds=N]
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/command_line.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "bench/bench_clock_win.h"
#include "bench/bench_result.h"
#include "sandbox/win/src/ipc/copy_variable_to_child_win.h"
#include "sandbox/win/src/ipc/ipc_router.h"
#include "sandbox/win/src/ipc/ipc_server_win.h"
#include "sandbox/win/src/ipc/shared_section_win.h"
#include "sandbox/win/src/ipc/wait_pool_win.h"
#include "sandbox/win/src/platform/system_functions_win.h"
#include "sandbox/win/src/target/ipc_client_win.h"
#include "sandbox/win/src/target/target_shared_memory_win.h"
#include "sandbox/win/src/target/target_variables_win.h"

namespace sandbox {
namespace {

constexpr int kMaxSeries = 64;

#pragma pack(push, 8)
struct BenchShared {
  uint64_t baseline_ping;  // the target's handles
  uint64_t baseline_pong;
  uint32_t series;
  uint32_t rounds;  // per series
  uint32_t failed;
  uint32_t padding;
  double ipc_us[kMaxSeries];
  double baseline_us[kMaxSeries];
};
#pragma pack(pop)

int RunTarget() {
  size_t size = 0;
  auto* shared = reinterpret_cast<BenchShared*>(const_cast<uint8_t*>(TargetDelegateData(&size)));
  void* area = TargetIpcArea();
  if (!shared || size != sizeof(BenchShared) || !area) return 2;
  HANDLE ping = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(shared->baseline_ping));
  HANDLE pong = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(shared->baseline_pong));
  const IpcArg arg = IpcArg::Uint32(21);
  auto ipc_round = [&] {
    IpcAnswer answer;
    if (ForwardCall(area, IpcTag::kPing1, &arg, 1, &answer) != kSandboxOk ||
        answer.extended[1] != 42) {
      shared->failed = 1;
    }
  };
  auto baseline_round = [&] {
    if (SignalObjectAndWait(ping, pong, INFINITE, FALSE) != WAIT_OBJECT_0) shared->failed = 1;
  };
  // Warm-up of both paths (thread-pool threads, pages).
  for (uint32_t i = 0; i < shared->rounds / 4 + 1; ++i) {
    ipc_round();
    baseline_round();
  }
  for (uint32_t s = 0; s < shared->series && !shared->failed; ++s) {
    double start = bench::NowMicros();
    for (uint32_t i = 0; i < shared->rounds; ++i) ipc_round();
    shared->ipc_us[s] = (bench::NowMicros() - start) / shared->rounds;
    start = bench::NowMicros();
    for (uint32_t i = 0; i < shared->rounds; ++i) baseline_round();
    shared->baseline_us[s] = (bench::NowMicros() - start) / shared->rounds;
  }
  return shared->failed ? 3 : 0;
}

uint64_t Duplicate(HANDLE handle, HANDLE process) {
  HANDLE out = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), handle, process, &out, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return 0;
  }
  return reinterpret_cast<uintptr_t>(out);
}

int RunBroker(int series, int rounds) {
  if (!ResolveSystemFunctions()) return 1;
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(self) + L"\" --ipc-target";
  STARTUPINFOW si = {sizeof(si)};
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                      nullptr, nullptr, &si, &pi)) {
    fprintf(stderr, "CreateProcessW failed: %lu\n", GetLastError());
    return 1;
  }
  base::win::ScopedHandle process(pi.hProcess);
  base::win::ScopedHandle thread(pi.hThread);
  base::win::ScopedHandle ping(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  base::win::ScopedHandle pong(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  BenchShared init = {};
  init.baseline_ping = Duplicate(ping.get(), process.get());
  init.baseline_pong = Duplicate(pong.get(), process.get());
  init.series = static_cast<uint32_t>(series);
  init.rounds = static_cast<uint32_t>(rounds);

  WaitPool pool;
  IpcRouter router;
  IpcServer server(&pool, &router, process.get(), pi.dwProcessId);
  SharedSection section;
  if (!init.baseline_ping || !init.baseline_pong ||
      CopyVariableToChild(process.get(), &g_system_functions, &g_system_functions,
                          sizeof(g_system_functions)) != kSandboxOk ||
      SetUpSharedSection(process.get(), nullptr, reinterpret_cast<const uint8_t*>(&init),
                         sizeof(init), &section) != kSandboxOk ||
      server.Start(std::move(section.view), kIpcAreaSize, kIpcChannelSize) != kSandboxOk) {
    fprintf(stderr, "setting up the target failed\n");
    TerminateProcess(process.get(), 1);
    return 1;
  }
  const auto* shared =
      reinterpret_cast<const volatile BenchShared*>(server.ipc_area() + kIpcAreaSize);

  // The bare ping-pong's other half: answer each ping until the target has ended.
  std::thread responder([&] {
    HANDLE waits[] = {ping.get(), process.get()};
    while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0) {
      SetEvent(pong.get());
    }
  });
  ResumeThread(thread.get());
  WaitForSingleObject(process.get(), INFINITE);
  responder.join();
  DWORD code = 1;
  GetExitCodeProcess(process.get(), &code);
  if (code != 0 || shared->failed) {
    fprintf(stderr, "the target failed (exit code %lu)\n", code);
    return 1;
  }

  double best_ipc = 1e300, best_base = 1e300;
  std::vector<double> ratios;
  for (int s = 0; s < series; ++s) {
    const double ipc = shared->ipc_us[s];
    const double base = shared->baseline_us[s];
    best_ipc = std::min(best_ipc, ipc);
    best_base = std::min(best_base, base);
    ratios.push_back(ipc / base);
  }
  std::sort(ratios.begin(), ratios.end());
  const double median = ratios[ratios.size() / 2];
  printf("IPC Ping1 round trip: %.2f us (best series of %d x %d rounds)\n", best_ipc, series,
         rounds);
  printf("bare SignalObjectAndWait ping-pong:  %.2f us\n", best_base);
  printf("ratio of the best series: %.3f, median of the series' ratios: %.3f (target <= 1.5)\n",
         best_ipc / best_base, median);
  PrintBenchResult({"ipc_ping", "ping1_round_trip", best_ipc, "us",
                    "signal_object_and_wait_ping_pong", best_base, median, "<=1.5"});
  return 0;
}

}  // namespace
}  // namespace sandbox

int wmain() {
  const CommandLine command_line = CommandLine::FromRawText(GetCommandLineW());
  if (command_line.ContainsSwitch("ipc-target")) return sandbox::RunTarget();
  const std::wstring series_text = command_line.SwitchValueNative("series");
  const std::wstring rounds_text = command_line.SwitchValueNative("rounds");
  const int series =
      std::clamp(series_text.empty() ? 15 : _wtoi(series_text.c_str()), 1, sandbox::kMaxSeries);
  const int rounds = std::max(10, rounds_text.empty() ? 2000 : _wtoi(rounds_text.c_str()));
  return sandbox::RunBroker(series, rounds);
}
