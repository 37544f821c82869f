// The stand-in renderer's operations and their outcome lines.
#include "standins/renderer_operations_win.h"

#include <stdint.h>

#include <optional>

#include "base/logging.h"
#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"
#include "base/win/windows_include.h"

namespace standins {

namespace {

constexpr uint64_t kMaxStayAliveMs = 600000;

// One operation: `run` gets the request's value (empty for an operation that always
// runs) and returns the outcome line without its line break.
struct RendererOperation {
  const char* outcome;
  const char* switch_name;  // null: always run
  const wchar_t* variable;
  std::string (*run)(const std::wstring& request);
};

std::string Started(const std::wstring&) {
  // Looked up at run time: the executable that runs this module decides whether it
  // has a sandbox at all.
  using IsSandboxedProcessFunction = BOOL(WINAPI*)();
  auto is_sandboxed = reinterpret_cast<IsSandboxedProcessFunction>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(nullptr), "IsSandboxedProcess")));
  const bool sandboxed = is_sandboxed != nullptr && is_sandboxed() != FALSE;
  return std::string("started sandboxed=") + (sandboxed ? "1" : "0");
}

std::string Environment(const std::wstring&) {
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return "environment error: GetEnvironmentStringsW failed";
  const std::wstring names = EnvironmentNames(block);
  FreeEnvironmentStringsW(block);
  return "environment " + WideToUTF8(names);
}

std::optional<uint64_t> ParseMilliseconds(const std::wstring& text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  uint64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - L'0');
  }
  if (value > kMaxStayAliveMs) return std::nullopt;
  return value;
}

std::string StayAlive(const std::wstring& request) {
  const std::optional<uint64_t> ms = ParseMilliseconds(request);
  if (!ms) return "stayed-alive error: bad time \"" + WideToUTF8(request) + "\"";
  // Staying alive is what was asked for: the process is inspected from outside
  // meanwhile, nothing here waits for anything else.
  const ULONGLONG deadline = GetTickCount64() + *ms;
  for (ULONGLONG now = GetTickCount64(); now < deadline; now = GetTickCount64()) {
    Sleep(static_cast<DWORD>(deadline - now));
  }
  return "stayed-alive " + std::to_string(*ms);
}

constexpr RendererOperation kRendererOperations[] = {
    {"started", nullptr, nullptr, &Started},
    {"environment", nullptr, nullptr, &Environment},
    {"stayed-alive", "standin-stay-alive-ms", L"KESTREL_STANDIN_STAY_ALIVE_MS", &StayAlive},
};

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
  if (length == 0 || length >= 4096) return {};
  return std::wstring(buffer, length);
}

}  // namespace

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

bool RunRendererOperations(const CommandLine& command_line, const std::wstring& outcomes_path) {
  bool all_written = true;
  for (const RendererOperation& operation : kRendererOperations) {
    std::wstring request;
    if (operation.switch_name != nullptr) {
      const bool asked = command_line.ContainsSwitch(operation.switch_name) ||
                         !EnvironmentValue(operation.variable).empty();
      if (!asked) continue;
      request = RendererRequest(command_line, operation.switch_name, operation.variable);
    }
    const std::string line = operation.run(request);
    if (!AppendLine(outcomes_path, line)) {
      LOG(ERROR) << "outcome of " << operation.outcome << " lost: " << line;
      all_written = false;
    }
  }
  return all_written;
}

std::wstring EnvironmentNames(const wchar_t* block) {
  std::wstring names;
  for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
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
