// The stand-in renderer's operations and their outcome lines.
#include "standins/renderer_operations_win.h"

#include <stdint.h>

#include <optional>
#include <vector>

#include "base/logging.h"
#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"
#include "standins/renderer_crash_client_win.h"

namespace standins {

namespace {

// Inclusive upper bound: a request of 600000 is accepted, 600001 is reported as a bad time.
constexpr uint64_t kMaxStayAliveMs = 600000;

// Only this many leading bytes of an opened file are read and quoted, so a longer file appears cut
// in its outcome line.
constexpr size_t kMaxTextBytes = 64;

// How long a dump request waits for the handler's report, as a crashing thread does.
constexpr DWORD kDumpRequestTimeoutMs = 60000;

// What an operation is handed: the request's value (empty for an operation that always
// runs) and the renderer's target, if it is one.
struct OperationInput {
  std::wstring request;
  sandbox::SandboxTarget* target = nullptr;
  // Result of the Initialize call made at the entry, carried here only to be reported; it stays 0
  // in a process without a target.
  int initialize_result = 0;
};

// One operation: `run` returns its outcome lines without their line breaks; `after`
// (if any) runs once they are written.
struct RendererOperation {
  const char* outcome;
  // When null, `variable` is not consulted either and the request stays empty.
  const char* switch_name;  // null: always run
  const wchar_t* variable;
  // LowerRights uses the target without a null check, so its table entry must keep this set.
  bool needs_target;        // runs only in a target
  std::vector<std::string> (*run)(const OperationInput& input);
  // Called even if writing the lines failed.
  void (*after)();
};

std::vector<std::string> Started(const OperationInput&) {
  // Looked up at run time: the executable that runs this module decides whether it
  // has a sandbox at all.
  using IsSandboxedProcessFunction = BOOL(WINAPI*)();
  auto is_sandboxed = reinterpret_cast<IsSandboxedProcessFunction>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(nullptr), "IsSandboxedProcess")));
  // An executable without the export counts as not sandboxed.
  const bool sandboxed = is_sandboxed != nullptr && is_sandboxed() != FALSE;
  return {std::string("started sandboxed=") + (sandboxed ? "1" : "0")};
}

std::vector<std::string> Environment(const OperationInput&) {
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return {"environment error: GetEnvironmentStringsW failed"};
  // The names are copied out before the block they come from is freed.
  const std::wstring names = EnvironmentNames(block);
  FreeEnvironmentStringsW(block);
  return {"environment " + WideToUTF8(names)};
}

// The number in the line is the earlier Initialize result, not a result of LowerRights. The line
// is only returned after LowerRights has come back, so its presence shows that the call was
// passed.
std::vector<std::string> LowerRights(const OperationInput& input) {
  input.target->LowerRights();
  return {"lowered-rights initialize=" + std::to_string(input.initialize_result)};
}

std::string OpenOneFile(const std::wstring& path) {
  base::win::ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ,
                                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                           nullptr));
  // Read at once, because the conversions and later calls below may overwrite the thread's last
  // error.
  const DWORD open_error = file.is_valid() ? 0 : GetLastError();
  std::string line = "open-file " + WideToUTF8(path) +
                     " opened=" + (file.is_valid() ? "1" : "0") +
                     " error=" + std::to_string(open_error);
  char bytes[kMaxTextBytes];
  DWORD read = 0;
  if (file.is_valid() &&
      !ReadFile(file.get(), bytes, static_cast<DWORD>(sizeof(bytes)), &read, nullptr)) {
    line += " read-error=" + std::to_string(GetLastError());
    // A failed read is reported as zero bytes with empty text, next to its error code.
    read = 0;
  }
  std::string text(bytes, read);
  for (char& c : text) {
    // Line breaks become '?' as well, which keeps the outcome on one line. Bytes from 0x80 up are
    // caught whether char is signed (below 0x20) or unsigned (above 0x7E).
    if (c < 0x20 || c > 0x7E) c = '?';
  }
  return line + " bytes=" + std::to_string(read) + " text=" + text;
}

// Splits the request at '|' and skips empty pieces. For "a||b" the pieces start at 0, 2 and 3; the
// one at 2 is empty, so only a and b are opened, and start then becomes 5, past the size of 4,
// which ends the loop.
std::vector<std::string> OpenFiles(const OperationInput& input) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= input.request.size()) {
    size_t end = input.request.find(L'|', start);
    if (end == std::wstring::npos) end = input.request.size();
    if (end > start) lines.push_back(OpenOneFile(input.request.substr(start, end - start)));
    start = end + 1;
  }
  // Reached for an empty request, such as a switch without a value, or one made of separators
  // only.
  if (lines.empty()) lines.push_back("open-file error: no path");
  return lines;
}

std::vector<std::string> OpenNamedEvent(const OperationInput& input) {
  base::win::ScopedHandle event(OpenEventW(SYNCHRONIZE, FALSE, input.request.c_str()));
  const DWORD error = event.is_valid() ? 0 : GetLastError();
  return {"open-event " + WideToUTF8(input.request) +
          " opened=" + (event.is_valid() ? "1" : "0") + " error=" + std::to_string(error)};
}

// Depends on the registration done at the entry; this operation never registers by itself, since
// it runs after a target has lowered its rights.
std::vector<std::string> RequestedDump(const OperationInput&) {
  faultbay::HandlerTestClient* client = RendererCrashClient();
  if (client == nullptr) {
    return {"requested-dump error: no crash handler (QUASAR_FAULTBAY_PIPE_NAME not set, or "
            "the registration failed)"};
  }
  const faultbay::DumpRequestResult result =
      client->RequestDump(kRequestedDumpExceptionCode, kDumpRequestTimeoutMs);
  return {std::string("requested-dump result=") + faultbay::DumpRequestResultName(result) +
          " thread=" + std::to_string(GetCurrentThreadId())};
}

// Does nothing but announce the crash. The fault itself is in CrashNow, which runs as the `after`
// step, so this line is already in the file when the process dies.
std::vector<std::string> Crashing(const OperationInput&) { return {"crashing"}; }

__attribute__((noinline)) void CrashNow() {
  // Through a volatile pointer, so that the compiler keeps an ordinary faulting store.
  volatile int* volatile address = nullptr;
  *address = 1;
}

std::optional<uint64_t> ParseMilliseconds(const std::wstring& text) {
  // Nine digits at most, so the sum below cannot overflow. Leading zeros count towards the length.
  if (text.empty() || text.size() > 9) return std::nullopt;
  uint64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - L'0');
  }
  if (value > kMaxStayAliveMs) return std::nullopt;
  return value;
}

std::vector<std::string> StayAlive(const OperationInput& input) {
  const std::optional<uint64_t> ms = ParseMilliseconds(input.request);
  if (!ms) return {"stayed-alive error: bad time \"" + WideToUTF8(input.request) + "\""};
  // Staying alive is what was asked for: the process is inspected from outside
  // meanwhile, nothing here waits for anything else.
  const ULONGLONG deadline = GetTickCount64() + *ms;
  // Sleep may return slightly before the tick count reaches the deadline, so the clock is checked
  // again and the rest slept. A time of 0 skips the loop.
  for (ULONGLONG now = GetTickCount64(); now < deadline; now = GetTickCount64()) {
    Sleep(static_cast<DWORD>(deadline - now));
  }
  return {"stayed-alive " + std::to_string(*ms)};
}

// Operations run in this order. The first two lines describe the process before its rights are
// lowered, the opens after that show what the lowered process can reach, and the crash comes last
// because nothing after it would run.
constexpr RendererOperation kRendererOperations[] = {
    {"started", nullptr, nullptr, false, &Started, nullptr},
    {"environment", nullptr, nullptr, false, &Environment, nullptr},
    {"lowered-rights", nullptr, nullptr, true, &LowerRights, nullptr},
    {"open-file", "standin-open-files", L"KESTREL_STANDIN_OPEN_FILES", false, &OpenFiles,
     nullptr},
    {"open-event", "standin-open-event", L"KESTREL_STANDIN_OPEN_EVENT", false, &OpenNamedEvent,
     nullptr},
    {"requested-dump", "standin-request-dump", L"KESTREL_STANDIN_REQUEST_DUMP", false,
     &RequestedDump, nullptr},
    {"stayed-alive", "standin-stay-alive-ms", L"KESTREL_STANDIN_STAY_ALIVE_MS", false,
     &StayAlive, nullptr},
    {"crashing", "standin-crash", L"KESTREL_STANDIN_CRASH", false, &Crashing, &CrashNow},
};

// Opens and closes the file for each line, so lines written before a crash are kept. Existing
// content is preserved and a missing file is created. A target opens the path again after lowering
// its rights, so it must still be reachable then.
[[nodiscard]] bool AppendLine(const std::wstring& path, const std::string& line) {
  base::win::ScopedHandle file(CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ,
                                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.is_valid()) {
    PLOG(ERROR) << "CreateFileW " << WideToUTF8(path);
    return false;
  }
  const std::string bytes = line + "\n";
  DWORD written = 0;
  if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                 nullptr) ||
      written != bytes.size()) {
    PLOG(ERROR) << "WriteFile " << WideToUTF8(path);
    return false;
  }
  return true;
}

std::wstring EnvironmentValue(const wchar_t* name) {
  wchar_t buffer[4096];
  const DWORD length = GetEnvironmentVariableW(name, buffer, 4096);
  // Unset, empty and too long (4096 characters or more) all give an empty string.
  if (length == 0 || length >= 4096) return {};
  return std::wstring(buffer, length);
}

}  // namespace

// A switch that is present wins even with an empty value; the variable is then not used as a
// fallback.
std::wstring RendererRequest(const CommandLine& command_line, const char* switch_name,
                             const wchar_t* variable) {
  if (switch_name != nullptr && command_line.ContainsSwitch(switch_name)) {
    return command_line.SwitchValueNative(switch_name);
  }
  return variable != nullptr ? EnvironmentValue(variable) : std::wstring();
}

std::wstring RendererOutcomesPath(const CommandLine& command_line) {
  return RendererRequest(command_line, "standin-outcomes", L"KESTREL_STANDIN_OUTCOMES");
}

bool RunRendererOperations(const CommandLine& command_line, const std::wstring& outcomes_path,
                           sandbox::SandboxTarget* target, int initialize_result) {
  bool all_written = true;
  for (const RendererOperation& operation : kRendererOperations) {
    if (operation.needs_target && target == nullptr) continue;
    OperationInput input;
    input.target = target;
    input.initialize_result = initialize_result;
    if (operation.switch_name != nullptr) {
      // A bare switch is enough to ask for an operation, while a variable must be non-empty.
      const bool asked = command_line.ContainsSwitch(operation.switch_name) ||
                         !EnvironmentValue(operation.variable).empty();
      if (!asked) continue;
      input.request = RendererRequest(command_line, operation.switch_name, operation.variable);
    }
    for (const std::string& line : operation.run(input)) {
      if (!AppendLine(outcomes_path, line)) {
        LOG(ERROR) << "outcome of " << operation.outcome << " lost: " << line;
        // A lost line does not stop the remaining lines or operations; it only turns the final
        // result to false.
        all_written = false;
      }
    }
    if (operation.after != nullptr) operation.after();
  }
  return all_written;
}

std::wstring EnvironmentNames(const wchar_t* block) {
  std::wstring names;
  // Entries end in a null and an empty entry ends the block: "A=1", "B=2" and the empty entry give
  // "A B".
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
    // Windows keeps per-drive current directories in entries such as "=C:=C:\dir", which have no
    // ordinary name.
    if (entry[0] == L'=') continue;
    const wchar_t* equals = wcschr(entry, L'=');
    const size_t length = equals ? static_cast<size_t>(equals - entry) : wcslen(entry);
    if (length == 0) continue;
    if (!names.empty()) names += L' ';
    names.append(entry, length);
  }
  return names;
}

}  // namespace standins
