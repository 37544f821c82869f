// The stand-in browser's sandbox mode: a sandboxed renderer started, resumed and
// waited for.
#include "standins/sandboxed_renderer_launch_win.h"

#include <atomic>
#include <memory>
#include <vector>

#include "base/command_line.h"
#include "base/logging.h"
#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "sandbox/win/src/target/file_refusal_seam_win.h"
#include "standins/standin_broker_delegate_win.h"

namespace standins {

namespace {

// Unset, empty and too long all come back as an empty string, so callers see one "not asked for"
// case. GetEnvironmentVariableW returns the length without the NUL on success, but the needed size
// with it when the buffer is too small. The longest value that gets through is therefore 4095
// characters, and a result of 4096 or more means the buffer holds nothing usable.
std::wstring EnvironmentValue(const wchar_t* name) {
  wchar_t buffer[4096];
  const DWORD length = GetEnvironmentVariableW(name, buffer, 4096);
  if (length == 0 || length >= 4096) return {};
  return std::wstring(buffer, length);
}

std::wstring ThisExecutable() {
  std::vector<wchar_t> path(32768);
  const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // GetModuleFileNameW cuts a path that does not fit and returns the buffer's size, so a length
  // equal to the size counts as a failure and not as a path.
  if (length == 0 || length >= path.size()) return {};
  return std::wstring(path.data(), length);
}

// What the broker's callback delivered. The callback runs on this thread (as a reply,
// or at once for a spawn that fails early); `done` is atomic all the same, so that a
// broker calling back from elsewhere is still seen.
struct SpawnState {
  // Stored after `result` is filled in and polled by the wait in RunSandboxedRenderer, so whoever
  // reads true also sees the complete result.
  std::atomic<bool> done{false};
  sandbox::SpawnResult result;
};

// `context` is the SpawnState handed to StartTarget. A null result leaves `state->result` as it
// was but still sets `done`, so the wait ends at once and does not run into its timeout.
void OnSpawned(void* context, const sandbox::SpawnResult* result) {
  auto* state = static_cast<SpawnState*>(context);
  if (result != nullptr) state->result = *result;
  state->done.store(true);
}

// Puts one "key=value" line under the common prefix: key "pid" with value "42" is reported as
// "sandboxed-renderer-pid=42".
void Line(ReportLineSink report, const std::string& key, const std::string& value) {
  report("sandboxed-renderer-" + key + "=" + value);
}

// Applies the renderer's levels and rules to `config`; false names the failed setter.
[[nodiscard]] bool ConfigureRendererPolicy(sandbox::PolicyConfig* config,
                                           const SandboxedRendererRequest& request,
                                           std::string* failure) {
  // Each setter returns 0 on success. The first one that does not ends the configuration, and
  // `failure` gets its name and code, for example "ConfigureJob 5", which the caller reports as
  // the error.
  int rc = config->SetTokenLevels(kRendererInitialTokenLevel, kRendererLockdownTokenLevel);
  if (rc != 0) {
    *failure = "SetTokenLevels " + std::to_string(rc);
    return false;
  }
  rc = config->ConfigureJob(kRendererJobLevel, 0);
  if (rc != 0) {
    *failure = "ConfigureJob " + std::to_string(rc);
    return false;
  }
  rc = config->SetIntegrity(kRendererIntegrityLevel);
  if (rc != 0) {
    *failure = "SetIntegrity " + std::to_string(rc);
    return false;
  }
  // Because the renderer's environment is filtered, its requests travel as switches, which
  // SandboxedRendererCommandLine adds.
  config->FilterEnvironment(true);
  // Without a folder the policy gets no file rule at all. With "C:\allowed" the rule's pattern is
  // "C:\allowed\*".
  if (!request.allowed_folder.empty()) {
    const std::wstring pattern = request.allowed_folder + L"\\*";
    rc = config->AddFileRule(/*semantics=any access*/ 0, pattern.c_str());
    if (rc != 0) {
      *failure = "AddFileRule " + std::to_string(rc);
      return false;
    }
  }
  return true;
}

// Writes the made refusal into the suspended renderer at the address of this process's
// copy of kestrel.exe's record (the renderer runs the same image at the same address).
[[nodiscard]] bool WriteMadeRefusal(HANDLE process, const std::wstring& marker,
                                    std::string* failure) {
  // A null module name means the executable itself, so the record has to be exported by it and not
  // by a DLL. The address is looked up here but only written to in the other process.
  void* record = reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(nullptr), kFileRefusalExport));
  if (record == nullptr) {
    *failure = std::string("the executable exports no ") + kFileRefusalExport;
    return false;
  }
  // Checked before the copy loop, which has no bound of its own. A marker of exactly
  // kFileRefusalMarkerChars characters still passes.
  if (marker.size() > sandbox::kFileRefusalMarkerChars) {
    *failure = "the refusal marker is longer than " +
               std::to_string(sandbox::kFileRefusalMarkerChars) + " characters";
    return false;
  }
  sandbox::FileRefusalForTesting refusal = {};
  // The length is carried separately, since the loop below copies no terminator; what lies beyond
  // the marker stays zero from the initialisation.
  refusal.chars = static_cast<uint32_t>(marker.size());
  for (size_t i = 0; i < marker.size(); ++i) refusal.marker[i] = marker[i];
  SIZE_T written = 0;
  // A write that succeeds but covers only part of the record is treated as a failure too.
  if (!WriteProcessMemory(process, record, &refusal, sizeof(refusal), &written) ||
      written != sizeof(refusal)) {
    PLOG(ERROR) << "WriteProcessMemory of the made refusal";
    *failure = "WriteProcessMemory " + std::to_string(GetLastError());
    return false;
  }
  return true;
}

}  // namespace

SandboxedRendererRequest SandboxedRendererRequestFromEnvironment() {
  SandboxedRendererRequest request;
  request.executable = ThisExecutable();
  request.allowed_folder = EnvironmentValue(L"KESTREL_STANDIN_SANDBOX_FOLDER");
  request.outcomes = EnvironmentValue(L"KESTREL_STANDIN_OUTCOMES");
  request.stay_alive_ms = EnvironmentValue(L"KESTREL_STANDIN_STAY_ALIVE_MS");
  request.open_files = EnvironmentValue(L"KESTREL_STANDIN_OPEN_FILES");
  request.open_event = EnvironmentValue(L"KESTREL_STANDIN_OPEN_EVENT");
  request.request_dump = EnvironmentValue(L"KESTREL_STANDIN_REQUEST_DUMP");
  request.crash = EnvironmentValue(L"KESTREL_STANDIN_CRASH");
  request.refusal_marker = EnvironmentValue(L"KESTREL_STANDIN_SANDBOX_REFUSE");
  const std::wstring timeout = EnvironmentValue(L"KESTREL_STANDIN_SANDBOX_TIMEOUT_MS");
  // A value that does not parse as an unsigned decimal, an unset one included, leaves `timeout_ms`
  // at the request's own default.
  if (std::optional<uint32_t> ms = CommandLine::ParseUnsignedDecimal(timeout)) {
    request.timeout_ms = *ms;
  }
  return request;
}

// Only what the renderer itself acts on becomes a switch, and an empty field adds none. The
// allowed folder, the refusal marker and the timeout stay with the launching process.
std::wstring SandboxedRendererCommandLine(const SandboxedRendererRequest& request) {
  CommandLine command_line(std::vector<std::wstring>{request.executable});
  command_line.AddSwitchAscii("type", "renderer");
  if (!request.outcomes.empty()) command_line.AddSwitch("standin-outcomes", request.outcomes);
  if (!request.stay_alive_ms.empty()) {
    command_line.AddSwitch("standin-stay-alive-ms", request.stay_alive_ms);
  }
  if (!request.open_files.empty()) command_line.AddSwitch("standin-open-files", request.open_files);
  if (!request.open_event.empty()) command_line.AddSwitch("standin-open-event", request.open_event);
  if (!request.request_dump.empty()) {
    command_line.AddSwitch("standin-request-dump", request.request_dump);
  }
  if (!request.crash.empty()) command_line.AddSwitch("standin-crash", request.crash);
  return command_line.ToString();
}

// Returns `exit_code` only once the renderer has run and ended; every earlier stop reports an
// "error" line and returns the constant for its stage. The renderer's own exit code is reported,
// not returned.
int RunSandboxedRenderer(sandbox::BrokerServices* broker,
                         const SandboxedRendererRequest& request, ReportLineSink report,
                         int exit_code) {
  if (broker == nullptr) {
    Line(report, "error", "no broker services");
    return kNoBrokerExitCode;
  }
  std::unique_ptr<StandinBrokerDelegate> delegate = StandinBrokerDelegate::Create();
  if (!delegate) {
    Line(report, "error", "no creation thread");
    return kBrokerInitializeFailedExitCode;
  }
  // The broker owns the delegate from here on and keeps it until the process ends.
  StandinBrokerDelegate* replies = delegate.get();
  // `replies` is taken before this call because release() empties the unique_ptr, and the delegate
  // is still needed to run the replies below.
  const int initialized = broker->Initialize(delegate.release());
  if (initialized != 0) {
    Line(report, "error", "Initialize " + std::to_string(initialized));
    return kBrokerInitializeFailedExitCode;
  }

  sandbox::SandboxPolicy* policy = broker->NewPolicy(kRendererPolicyTag);
  if (policy == nullptr) {
    Line(report, "error", "NewPolicy returned null");
    return kSpawnFailedExitCode;
  }
  std::string failure;
  if (!ConfigureRendererPolicy(policy->Config(), request, &failure)) {
    delete policy;  // still ours: it never reached StartTarget
    Line(report, "error", failure);
    return kSpawnFailedExitCode;
  }

  const std::wstring command_line = SandboxedRendererCommandLine(request);
  Line(report, "command-line", WideToUTF8(command_line));
  SpawnState state;
  broker->StartTarget(command_line.c_str(), policy, &OnSpawned, &state);
  // The callback may already have run inside StartTarget, in which case the condition holds from
  // the start. `timeout_ms` limits this wait and the later wait for the process separately, so
  // 30000 allows about 60 seconds in total.
  if (!replies->RunRepliesUntil([&state] { return state.done.load(); }, request.timeout_ms)) {
    Line(report, "error", "no spawn result in time");
    return kSpawnFailedExitCode;
  }
  // From here both handles are closed on every return. Closing them does not end the renderer,
  // which is why the failure paths below terminate it explicitly.
  base::win::ScopedHandle process(state.result.process);
  base::win::ScopedHandle thread(state.result.thread);
  Line(report, "spawn-result", std::to_string(state.result.result));
  Line(report, "before-create-calls", std::to_string(replies->before_create_calls()));
  if (state.result.result != 0 || !process.is_valid() || !thread.is_valid()) {
    Line(report, "last-error", std::to_string(state.result.last_error));
    Line(report, "error", "StartTarget failed");
    return kSpawnFailedExitCode;
  }

  // Has to come before ResumeThread, so that the record is in place before the renderer's code can
  // look at it. If the write fails, the renderer is ended, as it would otherwise stay suspended.
  if (!request.refusal_marker.empty()) {
    if (!WriteMadeRefusal(process.get(), request.refusal_marker, &failure)) {
      Line(report, "error", failure);
      (void)TerminateProcess(process.get(), 1);
      return kSpawnFailedExitCode;
    }
    Line(report, "made-refusal", WideToUTF8(request.refusal_marker));
  }

  // Told before the renderer runs, so that it can be watched from its first
  // instruction.
  Line(report, "tid", std::to_string(state.result.thread_id));
  Line(report, "pid", std::to_string(state.result.process_id));
  // ResumeThread returns the previous suspend count, so only the value -1 means failure.
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    PLOG(ERROR) << "ResumeThread";
    Line(report, "error", "ResumeThread " + std::to_string(GetLastError()));
    (void)TerminateProcess(process.get(), 1);
    return kRendererDidNotEndExitCode;
  }
  if (WaitForSingleObject(process.get(), request.timeout_ms) != WAIT_OBJECT_0) {
    Line(report, "error", "the renderer did not end in time");
    (void)TerminateProcess(process.get(), 1);
    return kRendererDidNotEndExitCode;
  }
  DWORD renderer_exit = 0;
  if (!GetExitCodeProcess(process.get(), &renderer_exit)) {
    PLOG(ERROR) << "GetExitCodeProcess";
    Line(report, "error", "GetExitCodeProcess " + std::to_string(GetLastError()));
    return kRendererDidNotEndExitCode;
  }
  // Printed as an unsigned decimal: a renderer that crashed with 0xC0000005 shows as 3221225477,
  // and this function still returns `exit_code`.
  Line(report, "exit-code", std::to_string(renderer_exit));
  return exit_code;
}

}  // namespace standins
