// FallbackRequest: what a process started as "--type=fallback-handler" is asked to do,
// read from its command line. The crashed crash handler writes that command line
// (fallback_launcher_win.h):
//
//   kestrel.exe --type=fallback-handler --database=<dir> --exception-pointers=<address>
//               --process=<inherited handle> /prefetch:7 --thread=<thread id>
//
//   FallbackRequest request;
//   if (!ParseFallbackRequest(command_line, &request)) return 1;
//   // request.process now owns the inherited handle of the crashed process.
#ifndef QUASAR_APP_FALLBACK_REQUEST_WIN_H_
#define QUASAR_APP_FALLBACK_REQUEST_WIN_H_

#include <stdint.h>

#include <string>

#include "base/win/scoped_handle_win.h"

class CommandLine;

namespace quasar {

struct FallbackRequest {
  // The crashed process (switch "process"), owned once the request is parsed.
  base::win::ScopedHandle process;
  // The crashing thread (switch "thread"); 0 is accepted.
  uint32_t thread_id = 0;
  // Address, inside the crashed process, of its copy of the crash's EXCEPTION_POINTERS
  // (switch "exception-pointers"); 0 is accepted.
  uint64_t exception_pointers = 0;
  // The report database directory (switch "database").
  std::wstring database;
};

// Fills `request` from `command_line`. False, with `request` untouched, when "process"
// is missing, not a decimal number, 0 or no usable process handle (GetProcessId fails),
// when "thread" or "exception-pointers" is missing or not an unsigned decimal number
// of its width, or when "database" is empty. Only on success is the handle value taken
// into ownership; nothing is logged.
// False when a value is missing or unusable; `problem`, if given, then says which.
[[nodiscard]] bool ParseFallbackRequest(const CommandLine& command_line, FallbackRequest* request,
                                        std::string* problem = nullptr);

}  // namespace quasar

#endif  // QUASAR_APP_FALLBACK_REQUEST_WIN_H_
