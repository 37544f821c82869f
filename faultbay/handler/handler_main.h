// The crash handler process: its entry from the executable, its option parsing and
// the life of its server.
//
// kestrel.exe started with --type=faultbay-handler hands its command line here:
//
//   int rc = faultbay::RunAsFaultbayHandler(*CommandLine::ForCurrentProcess(),
//                                           user_data_dir, "type", "user-data-dir",
//                                           std::move(component_sources));
//
// RunAsFaultbayHandler prepares the process (main thread name, the "ptype"
// annotation of the handler's own crashes), drops the arguments that belong to the
// executable rather than to the handler, and calls HandlerMain with the rest and the
// user stream sources (its own stability stream and those the executable passes).
// HandlerMain parses the handler's options (see --help), opens the report database,
// starts the upload and pruning threads, builds the capture delegate and runs the
// exception handler server on the calling thread until it ends: when its last client
// has gone (started with --initial-client-data), or never (started with --pipe-name).
//
// Exit codes: 0 after --help, --version or a server that ended; 1 for a bad command
// line (with a message on standard error) or a database that cannot be opened.
//
// The handler counts how it ended in "Faultbay.HandlerLifetimeMilestone": Started
// once the server is set up, then exactly one exit milestone per process (the first
// of ExitedNormally, ExitedEarly, Failed, Terminated, Crashed to happen).
//
// Test-only option: --test-crash-after-start makes the handler fault (an access
// violation on its main thread) right after it has recorded Started and registered
// its initial client, so that tests can watch its own crash path (--monitor-self, the
// Crashed milestone). Nothing else passes it.
#ifndef FAULTBAY_HANDLER_HANDLER_MAIN_H_
#define FAULTBAY_HANDLER_HANDLER_MAIN_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "faultbay/handler/handler_metrics.h"
#include "faultbay/handler/user_stream_data_source.h"

class CommandLine;

namespace faultbay {

// The capture delegate's extra minidump stream sources, in the order they run.
using UserStreamDataSources = std::vector<std::unique_ptr<UserStreamDataSource>>;

// The crash-handler role of the executable. `command_line` is the process's parsed
// command line; `user_data_dir` is not used. `process_type_switch` and
// `user_data_dir_switch` name the executable's own switches ("type",
// "user-data-dir"): arguments "--<name>=..." of those two, and every argument that
// starts with '/', are not passed on to HandlerMain. Every dump gets the handler's own
// stability stream first, then the streams of `extra_user_stream_sources` in their
// order (the executable's glue supplies those of the components it links). Returns
// the process exit code.
[[nodiscard]] int RunAsFaultbayHandler(const CommandLine& command_line,
                                       const std::wstring& user_data_dir,
                                       std::string_view process_type_switch,
                                       std::string_view user_data_dir_switch,
                                       UserStreamDataSources extra_user_stream_sources);

// The handler proper. `argv` holds `argc` UTF-8 strings followed by a null; argv[0]
// is the program, whose base name prefixes the messages on standard error.
// `user_stream_sources` (may be null for none) must outlive the call. Returns the
// process exit code. Runs once per process.
[[nodiscard]] int HandlerMain(int argc, char* argv[],
                              const UserStreamDataSources* user_stream_sources);

// Records `milestone` once per process: of the exit milestones only the first to
// happen is recorded (Started is not an exit milestone and is recorded by
// HandlerMain itself).
void RecordHandlerExit(LifetimeMilestone milestone);

}  // namespace faultbay

#endif  // FAULTBAY_HANDLER_HANDLER_MAIN_H_
