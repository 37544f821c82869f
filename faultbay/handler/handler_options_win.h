// HandlerOptions: what the crash handler's command line asks for, and the reading of
// it.
//
//   HandlerOptions options;
//   HandlerOptionsStatus status = ParseHandlerOptions(args, program_name, &options);
//   if (status == HandlerOptionsStatus::kFailed) return 1;   // already reported
//
// Parsing prints what a person at a console needs to standard error (usage, version,
// the reason a command line is refused) and logs the rest (annotation problems); the
// caller records the lifetime milestones.
#ifndef FAULTBAY_HANDLER_HANDLER_OPTIONS_WIN_H_
#define FAULTBAY_HANDLER_HANDLER_OPTIONS_WIN_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "faultbay/util/win/initial_client_data_win.h"

namespace faultbay {

struct HandlerOptions {
  // Key -> value, first value of a key kept.
  std::map<std::string, std::string> annotations;
  std::map<std::string, std::string> monitor_self_annotations;
  std::string url;
  std::wstring database;
  std::wstring metrics_dir;
  std::vector<std::string> monitor_self_arguments;
  std::string pipe_name;
  InitialClientData initial_client_data;
  std::vector<std::wstring> attachments;
  bool identify_client_via_url = true;
  bool monitor_self = false;
  bool periodic_tasks = true;
  bool rate_limit = true;
  bool upload_gzip = true;
  // Test only: fault on purpose once the server is set up (--test-crash-after-start).
  bool crash_after_start_for_testing = false;
  // Test only: the same, while another thread holds the process heap's lock
  // (--test-crash-with-heap-locked).
  bool crash_with_heap_locked_for_testing = false;
};

enum class [[nodiscard]] HandlerOptionsStatus {
  kRun,        // the options are complete and consistent
  kExitEarly,  // --help or --version was printed; exit with 0
  kFailed,     // refused, and the reason printed or logged; exit with 1
};

// Reads `args` (the UTF-8 arguments after the program) in order into *options and
// checks them. `program_name` (UTF-8) prefixes every message on standard error.
[[nodiscard]] HandlerOptionsStatus ParseHandlerOptions(const std::vector<std::string>& args,
                                                       const std::string& program_name,
                                                       HandlerOptions* options);

// The usage text of --help (with its tail) and the text of --version, for
// `program_name`.
std::string HandlerUsageText(const std::string& program_name);
std::string HandlerVersionText(const std::string& program_name);

// The arguments that --monitor-self adds for the second handler (before the
// database, URL, annotations and initial client data that the launch itself adds):
// "--type=faultbay-handler" (the second handler's role; a --monitor-self-argument
// naming a --type is left out, with a warning unless it names this one), the other
// --monitor-self-argument values in order, then "--no-identify-client-via-url",
// "--no-periodic-tasks" (always), "--no-rate-limit", "--no-upload-gzip" as the
// options say, and one "--monitor-self-annotation=KEY=VALUE" per monitor-self
// annotation.
std::vector<std::string> MonitorSelfArguments(const HandlerOptions& options);

// "PROGRAM: MESSAGE" and the usage hint, on standard error: how the handler reports
// an option it cannot use.
void PrintHandlerOptionError(const std::string& program_name, std::string_view message);

// The longest pipe name the system takes, prefix included.
inline constexpr size_t kMaxPipeNameCharacters = 256;
// Whether `name` (UTF-8) can name a pipe this handler creates: "\\.\pipe\" (in any
// case) and a name without backslashes, at most kMaxPipeNameCharacters in all.
[[nodiscard]] bool IsUsablePipeName(const std::string& name);

}  // namespace faultbay

#endif  // FAULTBAY_HANDLER_HANDLER_OPTIONS_WIN_H_
