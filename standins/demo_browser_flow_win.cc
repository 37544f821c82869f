// The crash demonstration's main module: the stand-in main module
// (main_module_standin_win.cc, whose entry this file's QuasarMain wraps) with the road of
// one crash built in. With KESTREL_DEMO_FLOW unset it is the plain stand-in.
//
// With KESTREL_DEMO_FLOW=crash or sandbox-crash:
// - in the browser process (no --type) it launches kestrel.exe as its crash handler
//   through the crash client (--type=faultbay-handler, --database, --metrics-dir,
//   --url and the annotations prod, ver and channel), turns upload consent on with
//   the database tool, puts the handler's pipe name
//   into QUASAR_FAULTBAY_PIPE_NAME, starts a renderer from the same executable, waits
//   for it, then waits until the renderer's report has been uploaded (or the upload
//   has been given up), and writes what it saw to KESTREL_DEMO_OUTPUT;
// - in the renderer (--type=renderer) it registers with the handler over the pipe
//   named in QUASAR_FAULTBAY_PIPE_NAME, starts a few named worker threads, and
//   crashes with an access violation in DemoRendererCrashHere.
// With sandbox-crash the browser starts the renderer through the stand-in's sandbox
// mode instead (KESTREL_STANDIN_SANDBOX_RENDERER and the variables it reads) and does
// not ask for an upload, only for a written report (two with KESTREL_STANDIN_REQUEST_DUMP:
// the requested dump, told apart by its exception code, and the crash). The sandboxed renderer's environment
// is filtered (KESTREL_DEMO_FLOW does not reach it, QUASAR_FAULTBAY_PIPE_NAME does): the
// stand-in's code runs in it, initialises the target, registers with the handler named
// in that variable and installs the crash filter, lowers its rights and does what it was
// asked (its crash request included).
//
// Environment of the browser: KESTREL_DEMO_DATABASE, KESTREL_DEMO_METRICS_DIR,
// KESTREL_DEMO_URL (Windows paths and the upload URL), KESTREL_DEMO_DATABASE_TOOL (the
// database tool, run to turn upload consent on once the handler is up) and
// KESTREL_DEMO_OUTPUT (file for the "key=value" lines). The product version comes from the executable's
// version resource, the channel from the sibling library's install details.
#include <stdint.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "faultbay/client/crash_report_database.h"
#include "faultbay/client/faultbay_client_win.h"
#include "faultbay/snapshot/minidump/process_snapshot_minidump.h"
#include "faultbay/util/file_reader_win.h"
#include "quasar/app/install_details.h"
#include "quasar/app/main_module_entry.h"
#include "standins/renderer_crash_client_win.h"
#include "standins/renderer_operations_win.h"

extern "C" int QuasarStandinMain(HINSTANCE instance, quasar::SandboxInterfaces* sandbox,
                                 int64_t entry_timestamp, int64_t pre_read_start,
                                 int64_t pre_read_end);

namespace {

constexpr DWORD kRendererTimeoutMs = 120000;
constexpr ULONGLONG kUploadTimeoutMs = 120000;

std::wstring EnvironmentValue(const wchar_t* name) {
  wchar_t buffer[4096];
  const DWORD length = GetEnvironmentVariableW(name, buffer, 4096);
  if (length == 0 || length >= 4096) return {};
  return std::wstring(buffer, length);
}

std::wstring ExecutablePath() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return {};
  return std::wstring(path, length);
}

std::string Hex(uint64_t value) {
  char text[32];
  snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// The "ProductVersion" string of the executable's version resource, first language.
std::string ProductVersion(const std::wstring& executable) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(executable.c_str(), &ignored);
  if (size == 0) return "0.0.0.0";
  std::vector<char> data(size);
  if (!GetFileVersionInfoW(executable.c_str(), 0, size, data.data())) return "0.0.0.0";
  struct Translation {
    WORD language;
    WORD code_page;
  }* translation = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(data.data(), L"\\VarFileInfo\\Translation",
                      reinterpret_cast<void**>(&translation), &length) ||
      length < sizeof(Translation)) {
    return "0.0.0.0";
  }
  wchar_t query[64];
  swprintf(query, 64, L"\\StringFileInfo\\%04hx%04hx\\ProductVersion", translation->language,
           translation->code_page);
  wchar_t* value = nullptr;
  if (!VerQueryValueW(data.data(), query, reinterpret_cast<void**>(&value), &length) ||
      length == 0) {
    return "0.0.0.0";
  }
  return WideToUTF8(std::wstring(value, wcsnlen(value, length)));
}

// The channel of the install, as the sibling library hands it over.
std::string Channel() {
  HMODULE elf = GetModuleHandleW(L"quasar_elf.dll");
  auto get_payload = elf ? reinterpret_cast<const void* (*)()>(reinterpret_cast<void*>(
                               GetProcAddress(elf, "GetInstallDetailsPayload")))
                         : nullptr;
  if (!get_payload) return std::string();
  quasar::InstallDetails details(
      static_cast<const quasar::InstallDetailsPayload*>(get_payload()));
  return WideToUTF8(details.channel());
}

class Output {
 public:
  void Add(const std::string& key, const std::string& value) {
    text_ += key + "=" + value + "\n";
  }
  void Write() const {
    const std::wstring path = EnvironmentValue(L"KESTREL_DEMO_OUTPUT");
    if (path.empty()) return;
    base::win::ScopedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                             nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                             nullptr));
    if (!file.is_valid()) return;
    DWORD written = 0;
    WriteFile(file.get(), text_.data(), static_cast<DWORD>(text_.size()), &written, nullptr);
  }

 private:
  std::string text_;
};

// Waits for the report of the crash to leave the pending state: uploaded, or
// completed without an upload. Returns the report, or false after the time-out.
[[nodiscard]] bool WaitForFinishedReport(const std::wstring& database_path,
                                         faultbay::ReportRecord* report, bool* uploaded) {
  const ULONGLONG deadline = GetTickCount64() + kUploadTimeoutMs;
  while (GetTickCount64() < deadline) {
    std::unique_ptr<faultbay::CrashReportDatabase> database =
        faultbay::CrashReportDatabase::Create(database_path, /*may_create=*/false);
    std::vector<faultbay::ReportRecord> completed;
    if (database && database->ListCompletedReports(&completed) == faultbay::DatabaseStatus::kOk &&
        !completed.empty()) {
      *report = completed.front();
      *uploaded = report->uploaded;
      return true;
    }
    Sleep(200);
  }
  return false;
}

// Waits until `count` reports have been written: pending (no upload was asked for) or
// already completed. Returns them, or false after the time-out.
[[nodiscard]] bool WaitForWrittenReports(const std::wstring& database_path, size_t count,
                                         std::vector<faultbay::ReportRecord>* reports) {
  const ULONGLONG deadline = GetTickCount64() + kUploadTimeoutMs;
  while (GetTickCount64() < deadline) {
    std::unique_ptr<faultbay::CrashReportDatabase> database =
        faultbay::CrashReportDatabase::Create(database_path, /*may_create=*/false);
    std::vector<faultbay::ReportRecord> pending, completed;
    if (database && database->ListPendingReports(&pending) == faultbay::DatabaseStatus::kOk &&
        database->ListCompletedReports(&completed) == faultbay::DatabaseStatus::kOk &&
        pending.size() + completed.size() >= count) {
      *reports = std::move(pending);
      reports->insert(reports->end(), completed.begin(), completed.end());
      return true;
    }
    Sleep(200);
  }
  return false;
}

// The exception of a report's dump, read back as the upload reads it; nullopt (logged)
// when the dump cannot be read or has no exception stream.
std::optional<faultbay::MinidumpExceptionStream> DumpException(const std::wstring& path) {
  faultbay::FileReader reader;
  if (!reader.Open(path)) return std::nullopt;
  faultbay::MinidumpProcessReader dump;
  if (!dump.Initialize(&reader)) return std::nullopt;
  return dump.Exception();
}

// Runs `command_line` to its end; its exit code, or STILL_ACTIVE when it could not be
// started or did not end within a minute.
[[nodiscard]] DWORD RunAndWait(std::wstring command_line) {
  STARTUPINFOW startup = {sizeof(startup)};
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    return STILL_ACTIVE;
  }
  base::win::ScopedHandle owned_process(process.hProcess), owned_thread(process.hThread);
  DWORD exit_code = STILL_ACTIVE;
  if (WaitForSingleObject(owned_process.get(), 60000) == WAIT_OBJECT_0)
    GetExitCodeProcess(owned_process.get(), &exit_code);
  return exit_code;
}

// The entry's arguments, handed on to the stand-in's sandbox mode, which starts the
// sandboxed renderer and waits for it.
struct StandinCall {
  HINSTANCE instance;
  quasar::SandboxInterfaces* sandbox;
  int64_t entry_timestamp, pre_read_start, pre_read_end;
};

[[nodiscard]] int RunDemoBrowser(const StandinCall* sandboxed) {
  Output output;
  const std::wstring executable = ExecutablePath();
  const std::wstring database = EnvironmentValue(L"KESTREL_DEMO_DATABASE");
  const std::wstring metrics_dir = EnvironmentValue(L"KESTREL_DEMO_METRICS_DIR");
  const std::string url = WideToUTF8(EnvironmentValue(L"KESTREL_DEMO_URL"));
  if (executable.empty() || database.empty()) {
    output.Add("error", "KESTREL_DEMO_DATABASE is not set");
    output.Write();
    return 2;
  }
  const std::map<std::string, std::string> annotations = {
      {"prod", "Kestrel"}, {"ver", ProductVersion(executable)}, {"channel", Channel()}};
  for (const auto& [key, value] : annotations) output.Add("annotation." + key, value);

  faultbay::FaultbayClient client;
  if (!client.LaunchHandler(executable, database, metrics_dir, url, annotations,
                            {"--type=faultbay-handler"}, /*asynchronous_start=*/false,
                            /*attachments=*/{}, /*inherited_handles=*/{})) {
    output.Add("error", "the crash handler did not start");
    output.Write();
    return 3;
  }
  output.Add("handler_pipe", WideToUTF8(client.pipe_name()));

  // The handler has opened (and created) the database by the time it answers its
  // first ping; now the user says yes to uploads.
  const std::wstring database_tool = EnvironmentValue(L"KESTREL_DEMO_DATABASE_TOOL");
  if (!database_tool.empty()) {
    const DWORD tool_exit = RunAndWait(CommandLine::QuoteArgument(database_tool) + L" " +
                                       CommandLine::QuoteArgument(L"--database=" + database) +
                                       L" consent on");
    output.Add("consent_tool_exit_code", std::to_string(tool_exit));
    if (tool_exit != 0) {
      output.Add("error", "the database tool did not turn consent on");
      output.Write();
      return 8;
    }
  }
  // Child processes find the handler through their environment.
  SetEnvironmentVariableW(L"QUASAR_FAULTBAY_PIPE_NAME", client.pipe_name().c_str());

  if (sandboxed != nullptr) {
    const int mode_result =
        QuasarStandinMain(sandboxed->instance, sandboxed->sandbox, sandboxed->entry_timestamp,
                          sandboxed->pre_read_start, sandboxed->pre_read_end);
    output.Add("sandbox_mode_result", std::to_string(mode_result));
    if (mode_result != 0) {
      output.Add("error", "the sandboxed renderer did not run to its end");
      output.Write();
      return 9;
    }
    // A renderer asked for a dump leaves two reports, the requested dump and the crash;
    // the exception code each dump carries tells them apart.
    const bool dump_requested = !EnvironmentValue(L"KESTREL_STANDIN_REQUEST_DUMP").empty();
    std::vector<faultbay::ReportRecord> reports;
    if (!WaitForWrittenReports(database, dump_requested ? 2 : 1, &reports)) {
      output.Add("error", "no report within the time-out");
      output.Write();
      return 6;
    }
    bool crash_seen = false;
    for (const faultbay::ReportRecord& report : reports) {
      const std::optional<faultbay::MinidumpExceptionStream> exception =
          DumpException(report.file_path);
      const bool requested =
          exception && exception->ExceptionRecord.ExceptionCode ==
                           standins::kRequestedDumpExceptionCode;
      const std::string prefix = requested ? "requested_dump" : "report";
      if (!requested) crash_seen = true;
      output.Add(prefix + "_uuid", report.uuid.ToString());
      output.Add(prefix + "_dump", WideToUTF8(report.file_path));
      if (exception) {
        output.Add(prefix + "_exception_code", Hex(exception->ExceptionRecord.ExceptionCode));
        output.Add(prefix + "_exception_thread", std::to_string(exception->ThreadId));
      }
    }
    if (!crash_seen) {
      output.Add("error", "no report of the crash");
      output.Write();
      return 6;
    }
    output.Write();
    return 0;
  }

  std::wstring command_line = CommandLine::QuoteArgument(executable) + L" --type=renderer";
  STARTUPINFOW startup = {sizeof(startup)};
  PROCESS_INFORMATION process = {};
  if (!CreateProcessW(executable.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, nullptr, &startup, &process)) {
    output.Add("error", "the renderer did not start: " + std::to_string(GetLastError()));
    output.Write();
    return 4;
  }
  base::win::ScopedHandle renderer(process.hProcess), renderer_thread(process.hThread);
  output.Add("renderer_pid", std::to_string(process.dwProcessId));
  const DWORD wait = WaitForSingleObject(renderer.get(), kRendererTimeoutMs);
  DWORD exit_code = STILL_ACTIVE;
  if (wait == WAIT_OBJECT_0) GetExitCodeProcess(renderer.get(), &exit_code);
  renderer.Close();
  if (wait != WAIT_OBJECT_0) {
    output.Add("error", "the renderer did not end");
    output.Write();
    return 5;
  }
  output.Add("renderer_exit_code", Hex(exit_code));

  faultbay::ReportRecord report;
  bool uploaded = false;
  if (!WaitForFinishedReport(database, &report, &uploaded)) {
    output.Add("error", "no finished report within the time-out");
    output.Write();
    return 6;
  }
  output.Add("report_uuid", report.uuid.ToString());
  output.Add("report_uploaded", uploaded ? "1" : "0");
  output.Add("report_server_id", report.server_id);
  output.Add("report_dump", WideToUTF8(report.file_path));
  output.Write();
  return uploaded ? 0 : 7;
}

// Worker threads with names, so that the dump shows more than the crashing thread.
DWORD WINAPI DemoRendererWorker(void* parameter) {
  Sleep(INFINITE);
  return 0;
}

__attribute__((noinline)) void DemoRendererCrashHere(int depth) {
  // Through volatile pointers, so that the compiler keeps an ordinary faulting store.
  volatile int* volatile address = nullptr;
  *address = depth;
}

__attribute__((noinline)) void DemoRendererPaint(int depth) {
  DemoRendererCrashHere(depth + 1);
  // A use after the call keeps this frame on the stack (no tail call).
  Sleep(static_cast<DWORD>(depth));
}

[[nodiscard]] int RunDemoRenderer() {
  if (EnvironmentValue(L"QUASAR_FAULTBAY_PIPE_NAME").empty()) return 20;
  if (standins::RegisterRendererCrashClient() == nullptr) return 21;
  const wchar_t* names[] = {L"DemoCompositor", L"DemoIOThread", L"DemoMediaThread"};
  for (const wchar_t* name : names) {
    base::win::ScopedHandle thread(
        CreateThread(nullptr, 0, &DemoRendererWorker, nullptr, 0, nullptr));
    if (!thread.is_valid()) continue;
    using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    auto set_description = reinterpret_cast<SetThreadDescriptionFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"),
                                               "SetThreadDescription")));
    if (set_description) set_description(thread.get(), name);
  }
  DemoRendererPaint(1);
  return 22;
}

}  // namespace

extern "C" __declspec(dllexport) int QuasarMain(HINSTANCE instance,
                                                quasar::SandboxInterfaces* sandbox,
                                                int64_t entry_timestamp, int64_t pre_read_start,
                                                int64_t pre_read_end) {
  static_assert(std::is_same_v<decltype(&QuasarMain), quasar::MainModuleEntry>);
  const std::wstring flow = EnvironmentValue(L"KESTREL_DEMO_FLOW");
  const CommandLine command_line = CommandLine::FromRawText(GetCommandLineW());
  const std::string type = command_line.SwitchValueAscii("type");
  if (flow == L"crash") {
    if (type.empty()) return RunDemoBrowser(nullptr);
    if (type == "renderer") return RunDemoRenderer();
  }
  if (flow == L"sandbox-crash" && type.empty()) {
    const StandinCall call = {instance, sandbox, entry_timestamp, pre_read_start, pre_read_end};
    return RunDemoBrowser(&call);
  }
  return QuasarStandinMain(instance, sandbox, entry_timestamp, pre_read_start, pre_read_end);
}
