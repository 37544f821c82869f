// Cost of a file open that a target's broker carries out for it, next to the same open
// made directly by the broker and one Ping1 round trip over the target's channel, all
// measured in the same run.
//
// This program is the broker: it spawns itself as a sandboxed target through its
// BrokerServicesBase, with a file rule for a folder of its own and the file refusal of
// the interceptors set for that folder (so that the target's own NtCreateFile is
// refused even where the system would grant it, file_refusal_seam_win.h). Before and
// after the target runs it times its own NtCreateFile + NtClose of the folder's file.
// The target times, in alternating series, Ping1 round trips and NtCreateFile + NtClose
// of the same file, each of which goes interceptor -> channel -> the broker's rules ->
// the broker's NtCreateFile -> the handle duplicated into the target. The figure of
// each is the best series' mean; the ratio is brokered / (direct + Ping1), target at
// most 3. The target writes its figures into a file of the same folder (through the
// broker where its token cannot).
//
//   brokered_open_bench.exe [--series=N] [--rounds=N]
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "bench/bench_clock_win.h"
#include "bench/bench_result.h"
#include "sandbox/win/src/broker/broker_delegate_win.h"
#include "sandbox/win/src/broker/broker_services_win.h"
#include "sandbox/win/src/dispatchers/filesystem_dispatcher_win.h"
#include "sandbox/win/src/ipc/copy_variable_to_child_win.h"
#include "sandbox/win/src/security/security_level.h"
#include "sandbox/win/src/target/file_refusal_seam_win.h"
#include "sandbox/win/src/target/filesystem_interceptors_win.h"
#include "sandbox/win/src/target/ipc_client_win.h"
#include "sandbox/win/src/target/target_shared_memory_win.h"
#include "sandbox/win/src/target/target_state.h"

#include <winternl.h>

namespace sandbox {
namespace {

constexpr int kMaxSeries = 64;
constexpr ULONG kFileOpen = 1;
constexpr ULONG kSynchronousIo = 0x20;
constexpr ULONG kNonDirectoryFile = 0x40;

#pragma pack(push, 8)
struct TargetFigures {
  uint32_t series;
  uint32_t failed;
  double ping_us[kMaxSeries];
  double open_us[kMaxSeries];
};
#pragma pack(pop)

NtCreateFileFunction ExportedNtCreateFile() {
  return reinterpret_cast<NtCreateFileFunction>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtCreateFile")));
}

// One NtCreateFile + close of `nt_name` for reading; false when the open failed.
bool OpenAndClose(NtCreateFileFunction create, const std::wstring& nt_name) {
  UNICODE_STRING name;
  name.Buffer = const_cast<wchar_t*>(nt_name.data());
  name.Length = name.MaximumLength = static_cast<USHORT>(nt_name.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE file = nullptr;
  IO_STATUS_BLOCK io_status = {};
  const NTSTATUS status =
      create(&file, FILE_GENERIC_READ, &attributes, &io_status, nullptr, 0, FILE_SHARE_READ,
             kFileOpen, kSynchronousIo | kNonDirectoryFile, nullptr, 0);
  if (status < 0) return false;
  base::win::ScopedHandle owned(file);
  return true;
}

// --- The target -----------------------------------------------------------------

int RunTarget(const CommandLine& command_line) {
  RaiseTargetState(1);
  const std::wstring nt_name = command_line.SwitchValueNative("file");
  const std::wstring results = command_line.SwitchValueNative("results");
  const int series = std::clamp(_wtoi(command_line.SwitchValueNative("series").c_str()), 1,
                                kMaxSeries);
  const int rounds = std::max(10, _wtoi(command_line.SwitchValueNative("rounds").c_str()));
  void* area = TargetIpcArea();
  if (!area || nt_name.empty() || results.empty()) return 2;
  const NtCreateFileFunction create = ExportedNtCreateFile();
  TargetFigures figures = {};
  figures.series = static_cast<uint32_t>(series);
  const IpcArg arg = IpcArg::Uint32(21);
  auto ping = [&] {
    IpcAnswer answer;
    if (ForwardCall(area, IpcTag::kPing1, &arg, 1, &answer) != kSandboxOk ||
        answer.extended[1] != 42) {
      figures.failed = 1;
    }
  };
  auto open = [&] {
    if (!OpenAndClose(create, nt_name)) figures.failed = 1;
  };
  for (int i = 0; i < rounds / 4 + 1; ++i) {
    ping();
    open();
  }
  for (int s = 0; s < series && !figures.failed; ++s) {
    double start = bench::NowMicros();
    for (int i = 0; i < rounds; ++i) ping();
    figures.ping_us[s] = (bench::NowMicros() - start) / rounds;
    start = bench::NowMicros();
    for (int i = 0; i < rounds; ++i) open();
    figures.open_us[s] = (bench::NowMicros() - start) / rounds;
  }
  base::win::ScopedHandle out(CreateFileW(results.c_str(), GENERIC_WRITE, 0, nullptr,
                                          CREATE_ALWAYS, 0, nullptr));
  DWORD written = 0;
  if (!out.is_valid() || !WriteFile(out.get(), &figures, sizeof(figures), &written, nullptr) ||
      written != sizeof(figures)) {
    return 4;
  }
  return figures.failed ? 3 : 0;
}

// --- The broker -----------------------------------------------------------------

struct SpawnOutcome {
  int calls = 0;
  SpawnResult result;
};

void OnSpawned(void* context, const SpawnResult* result) {
  auto* outcome = static_cast<SpawnOutcome*>(context);
  ++outcome->calls;
  outcome->result = *result;
}

// The best mean of `series` series of `rounds` direct opens.
double DirectOpenUs(const std::wstring& nt_name, int series, int rounds) {
  const NtCreateFileFunction create = ExportedNtCreateFile();
  double best = 1e300;
  for (int s = 0; s < series; ++s) {
    const double start = bench::NowMicros();
    for (int i = 0; i < rounds; ++i) {
      if (!OpenAndClose(create, nt_name)) return -1;
    }
    best = std::min(best, (bench::NowMicros() - start) / rounds);
  }
  return best;
}

int RunBroker(int series, int rounds) {
  wchar_t temp[MAX_PATH];
  if (!GetTempPathW(MAX_PATH, temp)) return 1;
  const std::wstring leaf = L"kestrel-brokered-open-" + std::to_wstring(GetCurrentProcessId());
  const std::wstring folder = std::wstring(temp) + leaf;
  const std::wstring file = folder + L"\\data.bin";
  const std::wstring results = folder + L"\\figures.bin";
  const std::wstring nt_file = L"\\??\\" + file;
  if (!CreateDirectoryW(folder.c_str(), nullptr)) {
    fprintf(stderr, "CreateDirectoryW failed: %lu\n", GetLastError());
    return 1;
  }
  {
    base::win::ScopedHandle data(
        CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    DWORD written = 0;
    if (!data.is_valid() || !WriteFile(data.get(), "benchmark", 9, &written, nullptr)) return 1;
  }
  auto clean_up = [&] {
    DeleteFileW(results.c_str());
    DeleteFileW(file.c_str());
    RemoveDirectoryW(folder.c_str());
  };

  const double direct_before = DirectOpenUs(nt_file, series, rounds);

  GetProcessWindowStation();  // user32 before any job (see the broker's tests)
  BrokerServicesBase broker;
  auto* delegate = new ThreadBrokerDelegate();
  if (broker.Initialize(delegate) != 0) return 1;
  SandboxPolicy* policy = broker.NewPolicy();
  PolicyConfig* config = policy->Config();
  if (config->SetTokenLevels(kTokenRestrictedSameAccess, kTokenLockdown) != 0 ||
      config->ConfigureJob(kJobLockdown, 0) != 0 ||
      config->AddFileRule(0, (folder + L"\\*").c_str()) != 0) {
    fprintf(stderr, "the policy could not be made\n");
    return 1;
  }
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring command = CommandLine::QuoteArgument(self) + L" --brokered-open-target" +
                               L" --file=" + CommandLine::QuoteArgument(nt_file) +
                               L" --results=" + CommandLine::QuoteArgument(results) +
                               L" --series=" + std::to_wstring(series) +
                               L" --rounds=" + std::to_wstring(rounds);
  SpawnOutcome outcome;
  broker.StartTarget(command.c_str(), policy, OnSpawned, &outcome);
  const ULONGLONG deadline = GetTickCount64() + 30000;
  while (outcome.calls == 0 && GetTickCount64() < deadline) delegate->RunReplies(500);
  if (outcome.calls == 0 || outcome.result.result != 0) {
    fprintf(stderr, "the target could not be spawned: %d\n", outcome.result.result);
    clean_up();
    return 1;
  }
  base::win::ScopedHandle process(outcome.result.process);
  base::win::ScopedHandle thread(outcome.result.thread);
  const FileRefusalForTesting refusal = MakeFileRefusal((L"\\" + leaf + L"\\").c_str());
  if (CopyVariableToChild(process.get(), &g_file_refusal_for_testing, &refusal,
                          sizeof(refusal)) != kSandboxOk) {
    fprintf(stderr, "the file refusal could not be written\n");
    clean_up();
    return 1;
  }
  ResumeThread(thread.get());
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.get(), &code);

  const double direct_after = DirectOpenUs(nt_file, series, rounds);
  TargetFigures figures = {};
  {
    base::win::ScopedHandle in(CreateFileW(results.c_str(), GENERIC_READ, 0, nullptr,
                                           OPEN_EXISTING, 0, nullptr));
    DWORD read = 0;
    if (!in.is_valid() || !ReadFile(in.get(), &figures, sizeof(figures), &read, nullptr) ||
        read != sizeof(figures)) {
      figures.failed = 1;
    }
  }
  clean_up();
  const uint64_t performed = FilesystemDispatcher::PerformedCount(IpcTag::kNtCreateFile);
  if (code != 0 || figures.failed || direct_before < 0 || direct_after < 0 ||
      performed < static_cast<uint64_t>(series) * rounds) {
    fprintf(stderr, "the target failed (exit code %lu, %llu opens by the broker)\n", code,
            static_cast<unsigned long long>(performed));
    return 1;
  }

  double best_ping = 1e300, best_open = 1e300;
  for (uint32_t s = 0; s < figures.series; ++s) {
    best_ping = std::min(best_ping, figures.ping_us[s]);
    best_open = std::min(best_open, figures.open_us[s]);
  }
  const double direct = std::min(direct_before, direct_after);
  const double baseline = direct + best_ping;
  printf("brokered NtCreateFile + NtClose in the target: %.2f us (best series of %d x %d)\n",
         best_open, series, rounds);
  printf("direct NtCreateFile + NtClose in the broker:   %.2f us (before %.2f, after %.2f)\n",
         direct, direct_before, direct_after);
  printf("Ping1 round trip:                              %.2f us\n", best_ping);
  printf("ratio brokered / (direct + Ping1): %.3f (target <= 3)\n", best_open / baseline);
  PrintBenchResult({"brokered_open", "brokered_nt_create_file", best_open, "us",
                    "direct_nt_create_file+ping1", baseline, best_open / baseline, "<=3"});
  return 0;
}

}  // namespace
}  // namespace sandbox

int wmain() {
  const CommandLine command_line = CommandLine::FromRawText(GetCommandLineW());
  if (command_line.ContainsSwitch("brokered-open-target")) {
    return sandbox::RunTarget(command_line);
  }
  const std::wstring series_text = command_line.SwitchValueNative("series");
  const std::wstring rounds_text = command_line.SwitchValueNative("rounds");
  const int series =
      std::clamp(series_text.empty() ? 9 : _wtoi(series_text.c_str()), 1, sandbox::kMaxSeries);
  const int rounds = std::max(10, rounds_text.empty() ? 500 : _wtoi(rounds_text.c_str()));
  return sandbox::RunBroker(series, rounds);
}
