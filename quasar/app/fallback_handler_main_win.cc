// The fallback crash handler's process (see fallback_handler_main_win.h).
#include "quasar/app/fallback_handler_main_win.h"

#include "base/command_line.h"
#include "base/win/windows_include.h"
#include "quasar/app/fallback_dump_writer_win.h"
#include "quasar/app/fallback_request_win.h"

namespace quasar {

namespace {

// Runs the fallback process in strict order: parse the request, store the dump, end the crashed
// handler. The dump comes first because it needs that process still alive to be read.
constexpr char kCrashedProcessType[] = "faultbay-handler";

}  // namespace

int FallbackHandlerMain(const CommandLine& command_line, const std::string& product,
                        const std::string& version, const std::string& channel) {
  FallbackRequest request;
  if (!ParseFallbackRequest(command_line, &request)) return kFallbackBadRequest;
  if (!WriteFallbackDump(request, product, version, channel, kCrashedProcessType))
    return kFallbackDumpFailed;
  // A handle without PROCESS_TERMINATE, such as access 0x450, gets this far and returns 3.
  if (!TerminateProcess(request.process.get(), kFallbackTerminationCode))
    return kFallbackTerminateFailed;
  return kFallbackDumpStored;
}

}  // namespace quasar
