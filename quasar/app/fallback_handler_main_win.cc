// The fallback crash handler's process (see fallback_handler_main_win.h).
#include "quasar/app/fallback_handler_main_win.h"

#include <string>

#include "base/command_line.h"
#include "base/strings/utf_convert.h"
#include "base/win/windows_include.h"
#include "quasar/app/fallback_dump_writer_win.h"
#include "quasar/app/fallback_request_win.h"

namespace quasar {

namespace {

// Runs the fallback process in strict order: parse the request, store the dump, end the crashed
// handler. The dump comes first because it needs that process still alive to be read.
constexpr char kCrashedProcessType[] = "faultbay-handler";

// "kestrel.exe --type=fallback-handler: PROBLEM" on standard error, for whoever
// started this process by hand; the crashed handler that normally does reads only the
// exit code.
void ReportBadRequest(const CommandLine& command_line, const std::string& problem) {
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  std::wstring program = command_line.GetProgram();
  const size_t slash = program.find_last_of(L"\\/");
  if (slash != std::wstring::npos) program.erase(0, slash + 1);
  std::string text = WideToUTF8(program);
  text += " --type=fallback-handler: " + problem + "\n";
  DWORD written = 0;
  (void)WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

int FallbackHandlerMain(const CommandLine& command_line, const std::string& product,
                        const std::string& version, const std::string& channel) {
  FallbackRequest request;
  std::string problem;
  if (!ParseFallbackRequest(command_line, &request, &problem)) {
    ReportBadRequest(command_line, problem);
    return kFallbackBadRequest;
  }
  if (!WriteFallbackDump(request, product, version, channel, kCrashedProcessType))
    return kFallbackDumpFailed;
  if (!TerminateProcess(request.process.get(), kFallbackTerminationCode))
    return kFallbackTerminateFailed;
  return kFallbackDumpStored;
}

}  // namespace quasar
