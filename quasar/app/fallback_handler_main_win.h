// The fallback crash handler's process (kestrel.exe --type=fallback-handler): started
// by a crashed crash handler (fallback_exception_filter_win.h), it stores a dump of
// that handler as a report in the handler's database and then ends the handler.
//
//   return FallbackHandlerMain(*CommandLine::ForCurrentProcess(), product, version,
//                              channel);
#ifndef QUASAR_APP_FALLBACK_HANDLER_MAIN_WIN_H_
#define QUASAR_APP_FALLBACK_HANDLER_MAIN_WIN_H_

#include <stdint.h>

#include <string>

class CommandLine;

namespace quasar {

// The crashed process's termination code.
constexpr uint32_t kFallbackTerminationCode = 0xFFFF8001;

// Exit codes of the fallback process.
enum FallbackExitCode : int {
  kFallbackDumpStored = 0,        // report stored, crashed process terminated
  kFallbackBadRequest = 1,        // a switch missing or invalid, or an unusable handle
  kFallbackDumpFailed = 2,        // nothing stored; the crashed process is left alone
  kFallbackTerminateFailed = 3,   // report stored, TerminateProcess failed
};

// Parses the request, writes the dump (annotated with `product`, `version` and
// `channel`, all UTF-8, and the process type "faultbay-handler") and terminates the
// crashed process with kFallbackTerminationCode without waiting for it. Returns one of
// the exit codes above; the crashed process's handle is closed on every return.
[[nodiscard]] int FallbackHandlerMain(const CommandLine& command_line, const std::string& product,
                                      const std::string& version, const std::string& channel);

}  // namespace quasar

#endif  // QUASAR_APP_FALLBACK_HANDLER_MAIN_WIN_H_
