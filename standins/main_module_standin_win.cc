// Stand-in for the main modules quasar.dll (entry QuasarMain) and quasar_renderer.dll
// (entry QuasarRendererMain); one source, built once per module. It honours the entry
// contract and reports what the executable handed it. Behaviour comes from the
// environment:
//
//   KESTREL_STANDIN_REPORT         file to write the report to ("-": standard output)
//   KESTREL_STANDIN_EXIT_CODE      the entry's result (decimal or 0x hex), default 0
//   KESTREL_STANDIN_DETACH_MARKER  file created when the module is unloaded at process
//                                  exit (a process ended by TerminateProcess never
//                                  writes it)
//   KESTREL_STANDIN_WINDOW_TITLE   run as a running browser: a message-only window of
//                                  class "Quasar_MessageWindow" with this title, which
//                                  answers WM_COPYDATA (below)
//   KESTREL_STANDIN_REPLY          "accept" (default), "refuse", "hang:<ms>" (answer
//                                  after sleeping), "die" (exit while answering)
//   KESTREL_STANDIN_PAYLOAD_FILE   where the received WM_COPYDATA bytes are stored
//   KESTREL_STANDIN_READY_EVENT    named event set once the window exists
//   KESTREL_STANDIN_QUIT_EVENT     named event that ends the window's message loop
//   KESTREL_STANDIN_LIFETIME_MS    longest time the window lives (default 60000)
//
// Sandbox mode, in the browser process (no --type):
//
//   KESTREL_STANDIN_SANDBOX_RENDERER    "1": start `kestrel.exe --type=renderer` through
//                                       the broker services as a sandboxed renderer,
//                                       resume it, wait for it and report how it ended
//                                       (sandboxed_renderer_launch_win.h); the entry
//                                       then returns KESTREL_STANDIN_EXIT_CODE, or 92-95
//                                       when the renderer did not run to its end
//   KESTREL_STANDIN_SANDBOX_FOLDER      folder below which the renderer's file rule
//                                       allows any access
//   KESTREL_STANDIN_SANDBOX_TIMEOUT_MS  longest wait for the spawn and for the renderer's
//                                       end (default 120000)
//   KESTREL_STANDIN_OUTCOMES            passed on to the renderer (below)
//   KESTREL_STANDIN_STAY_ALIVE_MS       passed on to the renderer (below), as are
//   KESTREL_STANDIN_OPEN_FILES,         KESTREL_STANDIN_OPEN_EVENT,
//   KESTREL_STANDIN_REQUEST_DUMP        and KESTREL_STANDIN_CRASH
//   KESTREL_STANDIN_SANDBOX_REFUSE      a made refusal for the renderer: its file
//                                       interceptors refuse their own direct call for
//                                       any name holding this text (see
//                                       sandboxed_renderer_launch_win.h)
//
// The mode's lines, "sandboxed-renderer-<what>=<value>", follow the report as they are
// known (command-line, spawn-result, before-create-calls, last-error, tid (the
// renderer's main thread), pid, exit-code, error); the pid line, written before the renderer is resumed, also goes to standard
// output.
//
// In a child process (any --type), when an outcomes file is named, the module does
// what it is asked and writes one line per outcome into that file
// (renderer_operations_win.h); each request comes from a switch or, for an unfiltered
// environment, from its variable:
//
//   KESTREL_STANDIN_OUTCOMES       --standin-outcomes       the outcomes file
//   KESTREL_STANDIN_STAY_ALIVE_MS  --standin-stay-alive-ms  stay alive that long (ms)
//   KESTREL_STANDIN_OPEN_FILES     --standin-open-files     open these files ("|" between)
//   KESTREL_STANDIN_OPEN_EVENT     --standin-open-event     open this named event
//   KESTREL_STANDIN_REQUEST_DUMP   --standin-request-dump   ask the crash handler for a
//                                                           dump without a crash
//   KESTREL_STANDIN_CRASH          --standin-crash          crash at the end
//
// A sandboxed child (the record holds its SandboxTarget) calls Initialize at the entry
// and LowerRights after its start-up lines, before the requested operations. A child
// that finds the crash handler's pipe in QUASAR_FAULTBAY_PIPE_NAME registers with it
// before that (renderer_crash_client_win.h), so that its crash and a requested dump
// become reports.
//
// The entry then returns KESTREL_STANDIN_EXIT_CODE, or 96 when an outcome line could
// not be written.
//
// The report is UTF-8, one "key=value" per line.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

#include <string>

#include "base/command_line.h"
#include "base/strings/utf_convert.h"
#include "base/time/time_win.h"
#include "base/win/handle_verifier_win.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/scoped_unverified_handle_win.h"
#include "base/win/windows_include.h"
#include "quasar/app/install_details.h"
#include "quasar/app/main_module_entry.h"
#include "standins/renderer_crash_client_win.h"
#include "standins/renderer_operations_win.h"
#include "standins/sandboxed_renderer_launch_win.h"

#ifndef KESTREL_STANDIN_ENTRY
#error "build with -DKESTREL_STANDIN_ENTRY=QuasarMain or QuasarRendererMain"
#endif
#define KESTREL_STRINGIFY2(x) #x
#define KESTREL_STRINGIFY(x) KESTREL_STRINGIFY2(x)

namespace {

HMODULE g_this_module = nullptr;

std::wstring EnvironmentValue(const wchar_t* name) {
  wchar_t buffer[4096];
  DWORD length = GetEnvironmentVariableW(name, buffer, 4096);
  if (length == 0 || length >= 4096) return {};
  return std::wstring(buffer, length);
}

std::string Hex(uint64_t value) {
  char text[32];
  snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

std::string ModulePath(HMODULE module) {
  wchar_t path[32768];
  DWORD length = GetModuleFileNameW(module, path, 32768);
  return WideToUTF8(std::wstring(path, length < 32768 ? length : 0));
}

[[nodiscard]] bool WriteAll(HANDLE file, const std::string& bytes) {
  DWORD written = 0;
  return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

void WriteReport(const std::string& report) {
  const std::wstring target = EnvironmentValue(L"KESTREL_STANDIN_REPORT");
  if (target.empty()) return;
  if (target == L"-") {
    // A lost report shows as a missing or short report where it is read.
    (void)WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), report);
    return;
  }
  base::win::ScopedHandle file(CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr,
                                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid()) return;
  (void)WriteAll(file.get(), report);  // as above
}

// Appends one line of the sandbox mode to the report; the pid line also goes to
// standard output.
void AppendSandboxLine(const std::string& line) {
  const std::string bytes = line + "\n";
  const std::wstring target = EnvironmentValue(L"KESTREL_STANDIN_REPORT");
  const bool is_pid_line = line.rfind("sandboxed-renderer-pid=", 0) == 0;
  if (is_pid_line || target == L"-") {
    // As for the report: a lost line shows where it is read.
    (void)WriteAll(GetStdHandle(STD_OUTPUT_HANDLE), bytes);
  }
  if (target.empty() || target == L"-") return;
  base::win::ScopedHandle file(CreateFileW(target.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ,
                                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid()) return;
  (void)WriteAll(file.get(), bytes);  // as above
}

// The exit code of a child whose outcome lines could not all be written.
constexpr int kOutcomeLost = 96;

void AddInstallDetails(std::string* report) {
  HMODULE elf = GetModuleHandleW(L"quasar_elf.dll");
  auto get_payload = elf ? reinterpret_cast<const void* (*)()>(reinterpret_cast<void*>(
                               GetProcAddress(elf, "GetInstallDetailsPayload")))
                         : nullptr;
  auto get_calls = elf ? reinterpret_cast<const char* (*)()>(reinterpret_cast<void*>(
                             GetProcAddress(elf, "KestrelStandinElfCalls")))
                       : nullptr;
  // Read the calls first: this module's own payload lookup below is not the
  // executable's.
  *report += "elf_calls=" + std::string(get_calls ? get_calls() : "") + "\n";
  if (get_payload == nullptr) {
    *report += "install_details=none\n";
    return;
  }
  quasar::InstallDetails details(
      static_cast<const quasar::InstallDetailsPayload*>(get_payload()));
  *report += "channel=" + WideToUTF8(details.channel()) + "\n";
  *report += "extended_stable=" + std::string(details.extended_stable() ? "1" : "0") + "\n";
  *report += "install_suffix=" + WideToUTF8(details.install_suffix()) + "\n";
}

void AddVerifier(std::string* report) {
  base::win::HandleVerifier* mine = base::win::GetVerifier();
  auto exe_export = reinterpret_cast<void* (*)()>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(nullptr), "GetHandleVerifier")));
  void* exes = exe_export ? exe_export() : nullptr;
  *report += "verifier=" + Hex(reinterpret_cast<uintptr_t>(mine)) + "\n";
  *report += "exe_verifier=" + Hex(reinterpret_cast<uintptr_t>(exes)) + "\n";
  *report += "verifier_owner_is_exe=" +
             std::string(mine && mine->OwningModule() == GetModuleHandleW(nullptr) ? "1" : "0") +
             "\n";
}

// The running-browser mode.
std::wstring g_payload_file;
std::wstring g_reply;
bool g_received = false;

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message != WM_COPYDATA) return DefWindowProcW(window, message, wparam, lparam);
  const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
  if (!g_payload_file.empty() && data != nullptr) {
    base::win::ScopedHandle file(CreateFileW(g_payload_file.c_str(), GENERIC_WRITE, 0, nullptr,
                                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.is_valid()) {
      std::string header = "dwData=" + Hex(data->dwData) + "\n";
      // A short payload file shows in the test that reads it.
      (void)WriteAll(file.get(), header);
      (void)WriteAll(file.get(), std::string(static_cast<const char*>(data->lpData), data->cbData));
    }
  }
  g_received = true;
  if (g_reply == L"refuse") return FALSE;
  if (g_reply == L"die") ExitProcess(33);
  if (g_reply.rfind(L"hang:", 0) == 0) Sleep(static_cast<DWORD>(wcstoul(g_reply.c_str() + 5, nullptr, 10)));
  return TRUE;
}

[[nodiscard]] int RunMessageWindow(const std::wstring& title, int exit_code) {
  g_payload_file = EnvironmentValue(L"KESTREL_STANDIN_PAYLOAD_FILE");
  g_reply = EnvironmentValue(L"KESTREL_STANDIN_REPLY");
  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = &WindowProc;
  window_class.hInstance = g_this_module;
  window_class.lpszClassName = L"Quasar_MessageWindow";
  if (!RegisterClassExW(&window_class)) return 90;
  HWND window = CreateWindowExW(0, L"Quasar_MessageWindow", title.c_str(), 0, 0, 0, 0, 0,
                                HWND_MESSAGE, nullptr, g_this_module, nullptr);
  if (window == nullptr) return 91;

  base::win::ScopedHandle quit_event;
  const std::wstring quit_name = EnvironmentValue(L"KESTREL_STANDIN_QUIT_EVENT");
  if (!quit_name.empty()) quit_event.Set(CreateEventW(nullptr, TRUE, FALSE, quit_name.c_str()));
  HANDLE quit = quit_event.get();
  const std::wstring ready_name = EnvironmentValue(L"KESTREL_STANDIN_READY_EVENT");
  if (!ready_name.empty()) {
    base::win::ScopedHandle ready(CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str()));
    if (ready.is_valid()) SetEvent(ready.get());
  }
  const std::wstring lifetime_text = EnvironmentValue(L"KESTREL_STANDIN_LIFETIME_MS");
  const ULONGLONG lifetime = lifetime_text.empty() ? 60000 : wcstoull(lifetime_text.c_str(), nullptr, 10);
  const ULONGLONG deadline = GetTickCount64() + lifetime;
  while (true) {
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline) break;
    const DWORD wait = MsgWaitForMultipleObjects(quit ? 1 : 0, quit ? &quit : nullptr, FALSE,
                                                 static_cast<DWORD>(deadline - now), QS_ALLINPUT);
    if (quit != nullptr && wait == WAIT_OBJECT_0) break;
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
  }
  DestroyWindow(window);
  return exit_code;
}

}  // namespace

extern "C" __declspec(dllexport) int KESTREL_STANDIN_ENTRY(HINSTANCE instance,
                                                          quasar::SandboxInterfaces* sandbox,
                                                          int64_t entry_timestamp,
                                                          int64_t pre_read_start,
                                                          int64_t pre_read_end) {
  LARGE_INTEGER qpc;
  QueryPerformanceCounter(&qpc);
  const int64_t now = base::NowMicros();
  // A sandboxed child starts forwarding to its broker before it does anything else;
  // it lowers its rights once start-up is over (the "lowered-rights" operation).
  sandbox::SandboxTarget* target = sandbox ? sandbox->target_services : nullptr;
  const int initialize_result = target ? target->Initialize() : 0;
  FILETIME entered_at;
  GetSystemTimePreciseAsFileTime(&entered_at);

  // The entry must match the contract the executable calls through.
  static_assert(
      std::is_same_v<decltype(&KESTREL_STANDIN_ENTRY), quasar::MainModuleEntry>);

  const std::wstring exit_code_text = EnvironmentValue(L"KESTREL_STANDIN_EXIT_CODE");
  const int exit_code =
      exit_code_text.empty() ? 0 : static_cast<int>(wcstoul(exit_code_text.c_str(), nullptr, 0));

  wchar_t directory[32768];
  DWORD directory_length = GetCurrentDirectoryW(32768, directory);

  std::string report;
  report += "entry=" KESTREL_STRINGIFY(KESTREL_STANDIN_ENTRY) "\n";
  report += "module_path=" + ModulePath(g_this_module) + "\n";
  report += "exe_path=" + ModulePath(nullptr) + "\n";
  report += "instance_is_exe=" +
            std::string(instance == GetModuleHandleW(nullptr) ? "1" : "0") + "\n";
  report += "sandbox_record=" + Hex(reinterpret_cast<uintptr_t>(sandbox)) + "\n";
  report += "sandbox_broker=" +
            Hex(sandbox ? reinterpret_cast<uintptr_t>(sandbox->broker_services) : 0) + "\n";
  report += "sandbox_target=" +
            Hex(sandbox ? reinterpret_cast<uintptr_t>(sandbox->target_services) : 0) + "\n";
  report += "entry_timestamp=" + std::to_string(entry_timestamp) + "\n";
  report += "pre_read_start=" + std::to_string(pre_read_start) + "\n";
  report += "pre_read_end=" + std::to_string(pre_read_end) + "\n";
  report += "now=" + std::to_string(now) + "\n";
  report += "qpc_at_entry=" + std::to_string(qpc.QuadPart) + "\n";
  report += "filetime_at_entry=" +
            std::to_string((static_cast<uint64_t>(entered_at.dwHighDateTime) << 32) |
                           entered_at.dwLowDateTime) +
            "\n";
  report += "process_id=" + std::to_string(GetCurrentProcessId()) + "\n";
  report += "current_directory=" +
            WideToUTF8(std::wstring(directory, directory_length < 32768 ? directory_length : 0)) +
            "\n";
  report += "command_line=" + WideToUTF8(GetCommandLineW()) + "\n";
  AddInstallDetails(&report);
  AddVerifier(&report);
  report += "exit_code=" + std::to_string(exit_code) + "\n";
  WriteReport(report);

  const CommandLine command_line = CommandLine::FromRawText(GetCommandLineW());
  const bool is_browser = command_line.SwitchValueAscii("type").empty();
  if (is_browser && EnvironmentValue(L"KESTREL_STANDIN_SANDBOX_RENDERER") == L"1") {
    return standins::RunSandboxedRenderer(
        sandbox ? sandbox->broker_services : nullptr,
        standins::SandboxedRendererRequestFromEnvironment(), &AppendSandboxLine, exit_code);
  }
  if (!is_browser) {
    // Before the operations: a target lowers its rights in the first of them.
    standins::RegisterRendererCrashClient();
    const std::wstring outcomes = standins::RendererOutcomesPath(command_line);
    if (!outcomes.empty()) {
      return standins::RunRendererOperations(command_line, outcomes, target, initialize_result)
                 ? exit_code
                 : kOutcomeLost;
    }
  }

  const std::wstring title = EnvironmentValue(L"KESTREL_STANDIN_WINDOW_TITLE");
  if (!title.empty()) return RunMessageWindow(title, exit_code);
  return exit_code;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void* reserved) {
  if (reason == DLL_PROCESS_ATTACH) g_this_module = instance;
  if (reason == DLL_PROCESS_DETACH) {
    const std::wstring marker = EnvironmentValue(L"KESTREL_STANDIN_DETACH_MARKER");
    if (!marker.empty()) {
      // No lock may be taken here, so not through the handle verifier.
      base::win::ScopedUnverifiedHandle file(CreateFileW(marker.c_str(), GENERIC_WRITE, 0,
                                                         nullptr, CREATE_ALWAYS,
                                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    }
  }
  return TRUE;
}
