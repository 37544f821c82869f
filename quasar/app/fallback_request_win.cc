// Parsing of the fallback handler's command line (see fallback_request_win.h).
#include "quasar/app/fallback_request_win.h"

#include <optional>
#include <string>
#include <utility>

#include "base/command_line.h"
#include "base/win/windows_include.h"
#include "quasar/app/unsigned_decimal_text.h"

namespace quasar {

namespace {

// The ASCII value of `name` as wide text: the number rule applies to the ASCII value,
// so a value with other characters reads as empty and is refused.
std::wstring AsciiValue(const CommandLine& command_line, const char* name) {
  const std::string value = command_line.SwitchValueAscii(name);
  return std::wstring(value.begin(), value.end());
}

}  // namespace

bool ParseFallbackRequest(const CommandLine& command_line, FallbackRequest* request,
                          std::string* problem) {
  auto refuse = [problem](const char* text) {
    if (problem) *problem = text;
    return false;
  };
  const std::optional<uint32_t> process =
      CommandLine::ParseUnsignedDecimal(AsciiValue(command_line, "process"));
  if (!process || *process == 0) return refuse("--process must be a handle value in decimal");
  // Handle values travel as their low 32 bits; kernel handles fit in them.
  const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(*process));
  if (GetProcessId(handle) == 0) return refuse("--process names no process handle");

  const std::optional<uint32_t> thread_id =
      CommandLine::ParseUnsignedDecimal(AsciiValue(command_line, "thread"));
  if (!thread_id) return refuse("--thread must be a thread id in decimal");
  const std::optional<uint64_t> exception_pointers =
      ParseUnsignedDecimal64(AsciiValue(command_line, "exception-pointers"));
  if (!exception_pointers) return refuse("--exception-pointers must be an address in decimal");
  std::wstring database = command_line.SwitchValuePath("database");
  if (database.empty()) return refuse("--database is required");

  request->process.Set(handle);
  request->thread_id = *thread_id;
  request->exception_pointers = *exception_pointers;
  request->database = std::move(database);
  return true;
}

}  // namespace quasar
